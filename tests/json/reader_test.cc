/*
 * Checks the JSON reader. Types are bound to JSON through json_kind overloads that return an Enum
 * or a Record description, and read<T> or read_value parse a body against that description. The
 * tests cover nested records, optional and raw members, exact failure messages with their line and
 * column, float rounding, syntax faults, values that are passed over, the nesting bound and a
 * folder of conformance cases. Messages use the serde family's wording, so each case fixes the
 * text as well as the failure.
 */
#include "json/reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace sheafline::json {
namespace {

enum class Shape { kRound, kSquare };

// Only the strings "round" and "square" map to a Shape: another string fails as an unknown
// variant, and a number fails as an invalid type.
const Kind& json_kind(Tag<Shape>) {
  static const Enum<Shape> kind{{"round", Shape::kRound}, {"square", Shape::kSquare}};
  return kind;
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// kObjectOrArray also accepts [x, y] in field order. An array of one element fails as an invalid
// length, and a third element fails as trailing characters.
const Kind& json_kind(Tag<Point>) {
  static const Record kind = record<Point>(
      "Point", {field("x", &Point::x), field("y", &Point::y)}, Record::Forms::kObjectOrArray);
  return kind;
}

struct Part {
  std::string name;
  Shape shape = Shape::kRound;
  std::vector<float> weights;
};

// Uses the default form, which takes objects only, so an array fails with "expected struct Part";
// unknown keys such as "more" are passed over.
const Kind& json_kind(Tag<Part>) {
  static const Record kind = record<Part>("Part", {
                                                      field("name", &Part::name),
                                                      field("shape", &Part::shape),
                                                      field("weights", &Part::weights),
                                                  });
  return kind;
}

// Object form only.
struct Box {
  std::string label;
  Point corner;
  std::vector<Part> parts;
  // Left empty when the key is absent or its value is null.
  std::optional<std::uint64_t> serial;
  std::int64_t offset = 0;
  bool sealed = false;
  // Keeps the value's text exactly as written, from its first character to its last, with no
  // surrounding whitespace.
  RawValue extra;
  // Takes any valid value and keeps none of it.
  Ignored note;
};

const Kind& json_kind(Tag<Box>) {
  static const Record kind = record<Box>("Box", {
                                                    field("label", &Box::label),
                                                    field("corner", &Box::corner),
                                                    field("parts", &Box::parts),
                                                    field("serial", &Box::serial),
                                                    field("offset", &Box::offset),
                                                    field("sealed", &Box::sealed),
                                                    field("extra", &Box::extra),
                                                    field("note", &Box::note),
                                                });
  return kind;
}

// Drops the value of a Result and keeps only its failure, so that reads of different types fit one
// function type.
template <typename T>
Status status_of(const Result<T>& outcome) {
  if (!outcome.ok()) return outcome.error();
  return {};
}

// Keys may come in any order, and unknown keys are passed over at any depth.
TEST(ReaderTest, ReadsNestedRecords) {
  const std::string body = R"( {
  "unknown": {"label": 1, "deep": [[{"x": []}], null]},
  "parts": [
    {"weights": [0.1, 1, -2.5e-3, -0, 1e39, 3], "name": "lid", "shape": "square", "more": {}},
    {"shape": "round", "name": "", "weights": []}
  ],
  "corner": [-3, 2147483647],
  "label": "a\tb\u00e9\ud83d\ude00",
  "extra": {"k": [1, "two", {"three": null}]} ,
  "note": [1, {"x": "y"}],
  "sealed": true,
  "offset": -9223372036854775808
}
)";
  Result<Box> box = read<Box>(body);
  ASSERT_TRUE(box.ok()) << box.error().description;
  const Box& b = box.value();
  EXPECT_EQ(b.label, "a\tb\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(b.corner.x, -3);
  EXPECT_EQ(b.corner.y, 2147483647);
  ASSERT_EQ(b.parts.size(), 2u);
  EXPECT_EQ(b.parts[0].name, "lid");
  EXPECT_EQ(b.parts[0].shape, Shape::kSquare);
  ASSERT_EQ(b.parts[0].weights.size(), 6u);
  EXPECT_EQ(b.parts[0].weights[0], 0.1f);
  EXPECT_EQ(b.parts[0].weights[1], 1.0f);
  EXPECT_EQ(b.parts[0].weights[2], -2.5e-3f);
  // -0 keeps its sign bit, and 1e39 lies beyond the float range, so it reads as infinity.
  EXPECT_EQ(b.parts[0].weights[3], 0.0f);
  EXPECT_TRUE(std::signbit(b.parts[0].weights[3]));
  EXPECT_EQ(b.parts[0].weights[4], std::numeric_limits<float>::infinity());
  EXPECT_EQ(b.parts[0].weights[5], 3.0f);
  EXPECT_EQ(b.parts[1].name, "");
  EXPECT_EQ(b.parts[1].shape, Shape::kRound);
  EXPECT_TRUE(b.parts[1].weights.empty());
  EXPECT_FALSE(b.serial.has_value());
  // The smallest int64 is read exactly, with no detour through a double.
  EXPECT_EQ(b.offset, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(b.sealed);
  // The body has a space before the comma after extra, and the kept text ends before it.
  EXPECT_EQ(b.extra.text, R"({"k": [1, "two", {"three": null}]})");
}

TEST(ReaderTest, OptionalTakesNullOrAbsenceOrAValue) {
  const std::string rest =
      R"("label":"","corner":{"x":0,"y":0},"parts":[],"offset":0,"sealed":false,"extra":0,"note":0)";
  struct Case {
    const char* serial;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    const std::string body =
        "{" + rest + (c.serial != nullptr ? std::string(",\"serial\":") + c.serial : "") + "}";
    SCOPED_TRACE(body);
    Result<Box> box = read<Box>(body);
    ASSERT_TRUE(box.ok()) << box.error().description;
    EXPECT_EQ(box.value().serial, c.expected);
  }
}

TEST(ReaderTest, RawValueKeepsScalarsAsWritten) {
  struct Case {
    const char* extra;
  };
  const Case cases[] = {{"-1.50E+2"}, {R"("a\"b")"}, {"null"}, {"[]"}, {"true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string body = std::string(R"({"label":"","corner":[0,0],"parts":[],"offset":0,)") +
                             R"("sealed":false,"note":null,"extra":  )" + c.extra + " }";
    Result<Box> box = read<Box>(body);
    ASSERT_TRUE(box.ok()) << box.error().description;
    EXPECT_EQ(box.value().extra.text, c.extra);
  }
}

// Each body fails at its first fault, whatever follows it.
TEST(ReaderTest, RecordFailures) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The column is the count of characters read on the line up to the fault. For
  // {"corner":{"x":1}}, the closing brace of the inner object is character 17. For the duplicate
  // key, the second "x" ends at character 20.
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected struct Box at line 1 column 0"},
      {R"({"corner":"0,0"})", "invalid type: string, expected struct Point at line 1 column 15"},
      {R"({"corner":{"x":1}})", "missing field `y` at line 1 column 17"},
      {R"({"corner":{"x":1,"x":2}})", "duplicate field `x` at line 1 column 20"},
      {R"({"corner":[1]})", "invalid length 1, expected struct Point with 2 elements at line 1 column 13"},
      {R"({"corner":[1,2,3]})", "trailing characters at line 1 column 16"},
      {R"({"corner":[1,2147483648]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {R"({"corner":{"y":-2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 26"},
      {R"({"parts":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"parts":[{"name":"a","shape":"oval"}]})",
       "unknown variant, expected one of `round`, `square` at line 1 column 36"},
      {R"({"parts":[{"shape":2}]})",
       "invalid type: integer `2`, expected one of `round`, `square` at line 1 column 20"},
      {R"({"parts":[{"weights":[1,"2"]}]})",
       "invalid type: string, expected f32 at line 1 column 27"},
      {R"({"parts":[{"weights":[true]}]})",
       "invalid type: boolean `true`, expected f32 at line 1 column 26"},
      {R"({"parts":[{"name":"a","shape":"round","weights":[]},{}]})",
       "missing field `name` at line 1 column 54"},
      {R"({"parts":[["a","round",[]]]})", "invalid type: sequence, expected struct Part at line 1 column 10"},
      {R"({"serial":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"serial":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
      {R"({"serial":"7"})", "invalid type: string, expected u64 at line 1 column 13"},
      {R"({"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"sealed":1})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"sealed":null})", "invalid type: null, expected a boolean at line 1 column 14"},
      {"{\"label\":\"\",\"corner\":[0,0],\"parts\":[],\"offset\":0,\"sealed\":false,\n"
       "\"extra\":0\n}",
       "missing field `note` at line 3 column 1"},
      {"{\n  \"label\": \"x\",\n  \"corner\": {\"x\": 1.25}\n}",
       "invalid type: floating point `1.25`, expected i32 at line 3 column 22"},
      // A failure stops the reading: the syntax error after it is never met.
      {R"({"corner":"x", ]]])", "invalid type: string, expected struct Point at line 1 column 13"},
      {R"({"parts":[{"shape":"round" "name")", "expected `,` or `}` at line 1 column 28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Box> box = read<Box>(c.body);
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().description, c.message);
  }
}

// A float found where an integer belongs is shown in its shortest form, as
// the serde family prints it.
TEST(ReaderTest, FloatsInMessages) {
  struct Case {
    const char* number;
    const char* shown;
  };
  // As the pairs show, whole values below 1e16 print with ".0" and 1e16 upward in exponent form;
  // 1e-5 still prints as a decimal, while 1e-7 takes an exponent.
  const Case cases[] = {
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"0.1e-4", "0.00001"},
      {"1e-7", "1e-7"},
      {"1.5e300", "1.5e300"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"123456789012345678901234", "1.2345678901234569e23"},
      {"-98765432109876543210", "-9.876543210987654e19"},
      {"0.000", "0.0"},
      {"-0.0", "-0.0"},
      {"5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The column is body.size() - 1, the last character of the number. For "1.5" the body
    // {"sealed":1.5} is 14 long, and the '5' is character 13.
    const std::string body = std::string(R"({"sealed":)") + c.number + "}";
    Result<Box> box = read<Box>(body);
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().description,
              std::string("invalid type: floating point `") + c.shown +
                  "`, expected a boolean at line 1 column " + std::to_string(body.size() - 1));
  }
}

// A float member is the float nearest to the text. These texts, as the
// embeddings service prints its doubles, lie just past the midpoint of two
// floats, so close that the nearest double is that midpoint: read through a
// double, they would round to the other float. A text beyond the float range
// reads as infinity, one below it as a signed zero.
TEST(ReaderTest, FloatsAreRoundedOnceFromTheirText) {
  struct Case {
    const char* text;
    float expected;
    // Shows that each text really is a case where going through a double would change the float.
    bool double_rounds_away;  // whether a double in between gives another float
  };
  const Case cases[] = {
      {"0.055983761325478554", 0.055983763f, true},
      {"-0.036205554381012917", -0.036205556f, true},
      {"0.044693047180771828", 0.04469305f, true},
      {"-0.0088830147869884968", -0.008883015f, true},
      {"0.095597904175519943", 0.0955979f, true},
      {"-0.006929283495992422", -0.0069292835f, false},
      {"3.4028236e38", std::numeric_limits<float>::infinity(), false},
      {"-1e-50", -0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Part> part = read<Part>(std::string(R"({"name":"","shape":"round","weights":[)") + c.text + "]}");
    ASSERT_TRUE(part.ok()) << part.error().description;
    ASSERT_EQ(part.value().weights.size(), 1u);
    const float read_float = part.value().weights[0];
    EXPECT_EQ(read_float, c.expected);
    EXPECT_EQ(std::signbit(read_float), std::signbit(c.expected));
    // Reading through a double, then narrowing to float, is the path the reader must avoid.
    const auto through_double = static_cast<float>(std::strtod(c.text, nullptr));
    EXPECT_EQ(through_double != c.expected, c.double_rounds_away);
  }
}

// Syntax faults alone: the value is passed over, so no record rule can fail first.
TEST(ReaderTest, SyntaxFailures) {
  struct Case {
    std::string_view body;
    const char* message;
  };
  using namespace std::string_view_literals;
  // The NUL cases use sv literals so that the view keeps the bytes after the NUL. A newline read
  // inside a string is reported at column 0 of the next line, and a leading byte order mark is
  // refused as not a value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"<!DOCTYPE html>", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"[1\0]"sv, "expected `,` or `]` at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:1}", "key must be a string at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-012]", "invalid number at line 1 column 4"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1e", "EOF while parsing a value at line 1 column 3"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[\"a\\", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\x\"]", "invalid escape at line 1 column 5"},
      {"[\"\\u12\"]", "invalid escape at line 1 column 7"},
      {"[\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\xC3\x28\"] ", "invalid unicode code point at line 1 column 5"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"[\xC3\xA9]", "expected value at line 1 column 2"},
      {"[\"ok\"]\xFF", "trailing characters at line 1 column 7"},
      {"{\"a\":[{\"b\":\n  [1, 2,, 3]}]}", "expected value at line 2 column 9"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control and NUL bytes so that the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    Status status = read_value(c.body, kind_of<Ignored>(), nullptr);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description, c.message);
  }
}

// A number run straight into the next token is a syntax error where it was
// run into it, also when the next is a number beyond a double's range: it is
// never read as one longer number, nor as its first part.
TEST(ReaderTest, NumbersRunIntoTheNextAreSyntaxErrors) {
  // The same rule is checked in a value passed over, in a record member and in a float list.
  const auto as_ignored = [](std::string_view body) { return read_value(body, kind_of<Ignored>(), nullptr); };
  const auto as_point = [](std::string_view body) { return status_of(read<Point>(body)); };
  const auto as_part = [](std::string_view body) { return status_of(read<Part>(body)); };
  struct Case {
    std::string_view body;
    std::function<Status(std::string_view)> read;
    const char* message;
  };
  const Case cases[] = {
      {"2-1e40000=K", as_ignored, "trailing characters at line 1 column 2"},
      {"7-1e400", as_ignored, "trailing characters at line 1 column 2"},
      {"[1]-1e400 x", as_ignored, "trailing characters at line 1 column 4"},
      {"[-1e400-1e400]", as_ignored, "expected `,` or `]` at line 1 column 8"},
      {"[1e400e5]", as_ignored, "expected `,` or `]` at line 1 column 7"},
      {"1e1011e-3", as_ignored, "trailing characters at line 1 column 7"},
      {"[1.5E+400E5]", as_ignored, "expected `,` or `]` at line 1 column 10"},
      {R"({"x":7-1e400,"y":2})", as_point, "expected `,` or `}` at line 1 column 7"},
      {R"({"x":1,"extra":1-1e400,"y":2})", as_point, "expected `,` or `}` at line 1 column 17"},
      {R"({"x":1,"extra":1e400e5,"y":2})", as_point, "expected `,` or `}` at line 1 column 21"},
      {R"({"x":1,"extra":[0-1e999],"y":2})", as_point, "expected `,` or `]` at line 1 column 18"},
      {R"({"name":"","shape":"round","weights":[0.5,7-1e400]})", as_part,
       "expected `,` or `]` at line 1 column 44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Status status = c.read(c.body);
    // error() cannot be read from a success, so the case is flagged and skipped.
    if (status.ok()) {
      ADD_FAILURE() << "read as a value";
      continue;
    }
    EXPECT_EQ(status.error().description, c.message);
  }
}

// A value passed over may hold any valid JSON, also what a value that is
// read refuses: a number beyond the range of a double, an unpaired surrogate.
TEST(ReaderTest, PassesOverAnyValidValue) {
  // Each value is checked four ways: passed over alone, kept as a RawValue with its exact text, as
  // an unknown key of Point, and as Box's extra and inside its note array.
  const std::string values[] = {
      "1e400",
      "-1.5E+400",
      "1.8e308",
      "0.00001e313",
      std::string(400, '9'),
      "1e-400",
      R"("\udc00")",
      R"("\uD800")",
      R"("a\ud800\u0041b\ud800\n")",
      R"("\udbff\udbff\udfff\udc00")",
      R"({"\udc00": [1e400, "\ud800"], "k": {"\uDFFF": -1e999}})",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(read_value(value, kind_of<Ignored>(), nullptr).ok());
    Result<RawValue> raw = read<RawValue>(value);
    ASSERT_TRUE(raw.ok()) << raw.error().description;
    EXPECT_EQ(raw.value().text, value);
    EXPECT_TRUE(read<Point>(R"({"x": 1, "unknown": )" + value + R"(, "y": 2})").ok());
    std::string box = R"({"label":"","corner":[0,0],"parts":[],"offset":0,"sealed":false,"extra":)";
    box += value;
    box += R"(,"note":[)";
    box += value;
    box += "]}";
    Result<Box> read_box = read<Box>(box);
    ASSERT_TRUE(read_box.ok()) << read_box.error().description;
    EXPECT_EQ(read_box.value().extra.text, value);
  }
}

// The same tokens fail where a value is read, and so does a key of a record.
TEST(ReaderTest, ReadValuesStayStrict) {
  struct Case {
    std::string body;
    const char* message;
  };
  // The 330 nines run from character 11 to character 340, since {"offset": is 10 characters long;
  // the range fault is reported at the last digit.
  const Case cases[] = {
      {R"({"serial":1e400})", "number out of range at line 1 column 15"},
      {R"({"parts":[{"weights":[0.5, -1.8e308]}]})", "number out of range at line 1 column 35"},
      {R"({"offset":)" + std::string(330, '9') + "}", "number out of range at line 1 column 340"},
      {R"({"label":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"label":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"label":"\ud800\n"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"label":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"label":"ok\ud83d\ude00\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      // In a string that also holds a malformed escape, the first fault is
      // named; in a string passed over a surrogate is no fault.
      {R"({"label":"\udc00\q"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"note":"\udc00\q"})", "invalid escape at line 1 column 17"},
      {R"({"note":{"\udc00\q":1}})", "invalid escape at line 1 column 18"},
      {R"({"note":["\udc00", "\udc00\q"]})", "invalid escape at line 1 column 28"},
      {R"({"note":[1e400 1]})", "expected `,` or `]` at line 1 column 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Box> box = read<Box>(c.body);
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().description, c.message);
  }
}

// Nesting is bounded at 128 levels, in values read and passed over alike, so
// that a body of many megabytes of brackets fails at once.
TEST(ReaderTest, NestingIsBounded) {
  // depth brackets open, then the same number close, for a nesting of exactly depth levels.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(read_value(nested(128), kind_of<Ignored>(), nullptr).ok());
  Status deep = read_value(nested(129), kind_of<Ignored>(), nullptr);
  ASSERT_FALSE(deep.ok());
  // The 129th bracket is the first beyond the bound, so it is named at column 129.
  EXPECT_EQ(deep.error().description, "recursion limit exceeded at line 1 column 129");

  struct Case {
    std::string body;
    const char* message;
  };
  // 40 MiB of open brackets must fail at the bound, 128 characters after the key, without the
  // whole body being scanned first.
  const std::string huge(std::size_t{40} * 1024 * 1024, '[');
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  // The enclosing object counts as a level. {"deep": is 8 characters, so 127 nested lists fit, and
  // the read fails only at the missing label, on the closing brace at 8 + 254 + 1 = 263. For the
  // 200 objects, the 127th opens at character 9 + 126·5 + 1 = 640 and is level 129.
  const Case cases[] = {
      {R"({"deep":)" + nested(127) + "}", "missing field `label` at line 1 column 263"},
      {R"({"deep":)" + huge, "recursion limit exceeded at line 1 column 136"},
      {"{\"extra\":\n" + nested(1000), "recursion limit exceeded at line 2 column 128"},
      {R"({"deep":[{"a":)" + nested(1000), "recursion limit exceeded at line 1 column 140"},
      {R"({"note":[)" + objects, "recursion limit exceeded at line 1 column 640"},
  };
  for (const Case& c : cases) {
    // Only the start of the body is traced, since some bodies are megabytes long.
    SCOPED_TRACE(c.body.substr(0, 20));
    Result<Box> box = read<Box>(c.body);
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().description, c.message);
  }
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps every byte as it is on disk, including CR and invalid UTF-8.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Matches by prefix, because each message ends with its line and column; record messages such as
// missing field are not in the list.
bool is_syntax_message(std::string_view message) {
  static constexpr std::string_view kMessages[] = {
      "EOF while parsing a list at ",
      "EOF while parsing an object at ",
      "EOF while parsing a string at ",
      "EOF while parsing a value at ",
      "expected `:` at ",
      "expected `,` or `]` at ",
      "expected `,` or `}` at ",
      "expected ident at ",
      "expected value at ",
      "invalid escape at ",
      "invalid number at ",
      "number out of range at ",
      "recursion limit exceeded at ",
      "invalid unicode code point at ",
      "control character (\\u0000-\\u001F) found while parsing a string at ",
      "key must be a string at ",
      "lone leading surrogate in hex escape at ",
      "trailing comma at ",
      "trailing characters at ",
      "unexpected end of hex escape at ",
  };
  for (std::string_view m : kMessages) {
    if (message.substr(0, m.size()) == m) return true;
  }
  return false;
}

// The conformance cases: every valid text is read whole, every invalid one is
// refused with a syntax message of its own.
TEST(ReaderTest, ConformanceCases) {
  // Files named y_ must be read whole, files named n_ must be refused, and every other name is
  // skipped.
  const std::filesystem::path dir = SHEAFLINE_JSON_TEST_SUITE_DIR;
  std::size_t valid = 0;
  std::size_t invalid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string body = read_file(entry.path());
    SCOPED_TRACE(name);
    if (name.starts_with("y_")) {
      ++valid;
      Result<RawValue> raw = read<RawValue>(body);
      ASSERT_TRUE(raw.ok()) << raw.error().description;
      const std::size_t first = body.find_first_not_of(" \t\n\r");
      const std::size_t last = body.find_last_not_of(" \t\n\r");
      // A y_ file is read as a RawValue, and its kept text must equal the body without the four
      // JSON whitespace characters at either end.
      EXPECT_EQ(raw.value().text, body.substr(first, last - first + 1));
    } else if (name.starts_with("n_")) {
      ++invalid;
      Status status = read_value(body, kind_of<Ignored>(), nullptr);
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(is_syntax_message(status.error().description)) << status.error().description;
    }
  }
  EXPECT_GT(valid, 0u);  // the folder was found
  EXPECT_GT(invalid, 0u);
}

}  // namespace
}  // namespace sheafline::json
