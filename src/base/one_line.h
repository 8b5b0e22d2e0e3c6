#ifndef SHEAFLINE_BASE_ONE_LINE_H_
#define SHEAFLINE_BASE_ONE_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sheafline {

// The longest text that one_line keeps, in bytes, before its cut marker.
inline constexpr std::size_t kOneLineMaxBytes = 4096;
inline constexpr std::string_view kOneLineCutMarker = " ... (cut)";

// `text` made safe to print as (part of) one line. Text from outside (a
// service's error message) passes through here before it is printed.
// - Line breaks and tabs become spaces; trailing white space goes.
// - Whatever a terminal could act on is escaped, each of its bytes written as
//   \xNN (two lower-case hex digits): the C0 controls and DEL, the C1
//   controls U+0080 to U+009F (U+009B, the one-character CSI, is \xc2\x9b),
//   the bidirectional overrides and isolates U+202A to U+202E and U+2066 to
//   U+2069, and every byte that is not part of well-formed UTF-8 (a raw 0x9B
//   is \x9b).
// - A result longer than kOneLineMaxBytes is cut after a whole character or
//   escape and ends in kOneLineCutMarker.
std::string one_line(std::string_view text);

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_ONE_LINE_H_
