#ifndef SHEAFLINE_BASE_UTF8_H_
#define SHEAFLINE_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace sheafline {

// True when `text` is well-formed UTF-8 from end to end (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts
// at `text[at]`, or 0 when none starts there. `at` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_UTF8_H_
