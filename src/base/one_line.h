#ifndef SHEAFLINE_BASE_ONE_LINE_H_
#define SHEAFLINE_BASE_ONE_LINE_H_

#include <string>
#include <string_view>

namespace sheafline {

// `text` made safe to print as (part of) one line: line breaks and tabs
// become spaces, other control characters (a terminal's escape among them)
// are written as \xNN, and trailing white space goes. Text from outside (a
// service's error message) passes through here before it is printed.
std::string one_line(std::string_view text);

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_ONE_LINE_H_
