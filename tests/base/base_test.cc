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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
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
