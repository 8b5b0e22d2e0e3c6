#include <string>

#include <gtest/gtest.h>

#include "base/one_line.h"
#include "base/utf8.h"

namespace sheafline {
namespace {

TEST(OneLineTest, Cases) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two lines"},
      {"tab\there", "tab here"},
      {"red \x1b[31mtext", "red \\x1b[31mtext"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
      {"", ""},
      // C1 controls, as UTF-8 and as the raw byte that some terminals take.
      {"csi \xc2\x9b" "31m", "csi \\xc2\\x9b31m"},
      {"\xc2\x80-\xc2\x9f \xc2\xa0", "\\xc2\\x80-\\xc2\\x9f \xc2\xa0"},
      {"raw \x9b" "31m", "raw \\x9b31m"},
      // Bidirectional overrides and isolates; their neighbours stay.
      {"a\xe2\x80\xae" "b\xe2\x80\xaa\xe2\x80\xa9", "a\\xe2\\x80\\xaeb\\xe2\\x80\\xaa\xe2\x80\xa9"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x81\xa5\xe2\x81\xaa", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes that are not well-formed UTF-8, each on its own.
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(one_line(c.text), c.line);
  }
}

// A long text is cut to at most kOneLineMaxBytes, never inside a character or
// an escape, and the cut is marked.
TEST(OneLineTest, LongTextIsCut) {
  const std::string marker(kOneLineCutMarker);
  struct Case {
    std::string text;
    std::string line;
  };
  const std::string full(kOneLineMaxBytes, 'a');
  const std::string short_by_one(kOneLineMaxBytes - 1, 'a');
  const Case cases[] = {
      {full, full},
      {full + "   \n", full},
      {full + "b", full + marker},
      {short_by_one + "\xc3\xa9", short_by_one + marker},
      {short_by_one + "\x1b", short_by_one + marker},
      {std::string(kOneLineMaxBytes - 4, 'a') + "\x1b\x1b", std::string(kOneLineMaxBytes - 4, 'a') + "\\x1b" + marker},
      {std::string(kOneLineMaxBytes - 1, 'a') + " b", short_by_one + marker},
      {std::string(10 * kOneLineMaxBytes, '\x9b'), std::string() + [] {
         std::string escapes;
         for (std::size_t i = 0; i < kOneLineMaxBytes / 4; ++i) escapes += "\\x9b";
         return escapes;
       }() + marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() - 8));
    EXPECT_EQ(one_line(c.text), c.line);
  }
}

TEST(Utf8Test, Cases) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // a lone continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace sheafline
