#ifndef SHEAFLINE_BASE_UTF8_H_
#define SHEAFLINE_BASE_UTF8_H_

#include <string_view>

namespace sheafline {

// True when `text` is well-formed UTF-8 from end to end (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_UTF8_H_
