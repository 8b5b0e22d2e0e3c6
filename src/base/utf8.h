#ifndef SHEAFLINE_BASE_UTF8_H_
#define SHEAFLINE_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sheafline {

// True when `text` is well-formed UTF-8 from end to end (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts
// at `text[at]`, or 0 when none starts there. `at` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `bytes` decoded as UTF-8 and written back as well-formed UTF-8: every
// maximal ill-formed subsequence (the longest start of a well-formed sequence
// that cannot be completed, or else one byte) becomes one U+FFFD. Other
// bytes, NUL included, are kept as they are.
std::string decode_utf8_with_replacement(std::string_view bytes);

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_UTF8_H_
