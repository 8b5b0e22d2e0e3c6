/*
 * Checks the JSON writer against exact expected text: string escaping, shortest-form floats, and a
 * chained Writer that builds nested values. The helpers json_string and float_text wrap
 * append_string and append_float into fresh strings. Each string case also checks that string_size
 * predicts the written length exactly. Written strings and floats are read back through read<T>
 * from the reader, so writer and reader must agree. Writer appends to the string it is given
 * instead of clearing it.
 */
#include "json/writer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace sheafline::json {
namespace {

// Starting from an empty string makes the result exactly what append_string adds, enclosing quotes
// included.
std::string json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(WriterTest, EscapesEveryControlCharacter) {
  static const char* const kEscaped[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    // Built by appends: g++ 12 at -O3 takes the operator+ chain for an overlapping copy.
    std::string text = "a";
    // At c = 0 this appends a NUL byte, which std::string keeps, so text always has three bytes.
    text += static_cast<char>(c);
    text += 'b';
    EXPECT_EQ(json_string(text), std::string("\"a") + kEscaped[c] + "b\"");
    EXPECT_EQ(string_size(text), json_string(text).size());
    // What is written reads back as the same text.
    Result<std::string> back = read<std::string>(json_string(text));
    // ASSERT ends the test here, so value() is never reached on a failed read.
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(back.value(), text);
  }
}

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Only the quote, the backslash and control bytes are escaped. Slash, angle brackets, ampersand,
  // apostrophe, 0x7F and bytes at or above 0x80 pass through unchanged.
  const Case cases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"/ < > & ' \x7F", "\"/ < > & ' \x7F\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029 as they are
      {"\xFF\xC3", "\"\xFF\xC3\""},                                // bytes, not characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(json_string(c.text), c.written);
    EXPECT_EQ(string_size(c.text), c.written.size());
  }
}

std::string float_text(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

TEST(WriterTest, FloatsInShortestForm) {
  struct Case {
    float value;
    const char* written;
  };
  // Shortest digits that still read back: 0.1f gives "0.1", not its long expansion. Exponents
  // carry a sign and no padding, negative zero keeps its sign, and NaN and both infinities become
  // null.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e-45f, "1e-45"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216"},
      {1.17549435e-38f, "1.1754944e-38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(float_text(c.value), c.written);
  }
}

TEST(WriterTest, FloatsReadBackAsTheSameFloat) {
  std::mt19937 random(20240);  // fixed: the same floats on every run
  for (int i = 0; i < 20000; ++i) {
    // Any 32-bit pattern is reinterpreted as a float, so subnormals and large exponents are
    // sampled as well as ordinary values.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // Non-finite values write "null", which cannot parse back as a float.
    if (!std::isfinite(value)) continue;
    const std::string text = float_text(value);
    SCOPED_TRACE(text);
    ASSERT_LE(text.size(), kMaxFloatSize);
    const float back = std::strtof(text.c_str(), nullptr);
    // Bit patterns are compared rather than values, so a 0 written for -0 would fail, where ==
    // would pass it.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value));
    // And the reader's float kind agrees.
    Result<float> read_back = read<float>(text);
    ASSERT_TRUE(read_back.ok()) << read_back.error().description;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read_back.value()), std::bit_cast<std::uint32_t>(value));
  }
}

TEST(WriterTest, WritesCompactNestedValues) {
  std::string out;
  const std::vector<float> values = {0.5f, std::numeric_limits<float>::quiet_NaN(), -1e-10f};
  // Commas and colons are inserted between members with no whitespace. float_array writes NaN as
  // null. The integer limits are written in full, and the minimum int64 is spelled as
  // -9223372036854775807 - 1 because 9223372036854775808 does not fit a signed 64-bit literal.
  Writer(out)
      .begin_object()
      .key("namespace").string("")
      .key("vectors").begin_array()
          .begin_object()
              .key("id").string("a\"b")
              .key("values").float_array(values)
              .key("sparse_values").null()
              .key("metadata").begin_object().key("content").string("line\nnext").end_object()
          .end_object()
          .begin_object().end_object()
      .end_array()
      .key("empty").begin_array().end_array()
      .key("count").unsigned_integer(18446744073709551615u)
      .key("delta").integer(-9223372036854775807 - 1)
      .key("ok").boolean(true)
      .key("no").boolean(false)
      .key("raw").raw(R"([1,{"x":2}])")
      .key("f").floating(0.25f)
      .end_object();
  EXPECT_EQ(out,
            R"({"namespace":"","vectors":[{"id":"a\"b","values":[0.5,null,-1e-10],)"
            R"("sparse_values":null,"metadata":{"content":"line\nnext"}},{}],"empty":[],)"
            R"("count":18446744073709551615,"delta":-9223372036854775808,"ok":true,"no":false,)"
            R"("raw":[1,{"x":2}],"f":0.25})");
}

TEST(WriterTest, AppendsToWhatIsThere) {
  std::string out = "x=";
  // No comma goes before the first element, even though out already holds text.
  Writer(out).begin_array().string("a").unsigned_integer(1).end_array();
  EXPECT_EQ(out, R"(x=["a",1])");
}

}  // namespace
}  // namespace sheafline::json
