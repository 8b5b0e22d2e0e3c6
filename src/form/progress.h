#ifndef SHEAFLINE_FORM_PROGRESS_H_
#define SHEAFLINE_FORM_PROGRESS_H_

// The child run's progress output, which the form shows as one bar per
// description.

#include <optional>
#include <string>
#include <string_view>

namespace sheafline::form {

// Writes the progress line "#progress <fraction> <description>" to standard
// output and flushes it. The fraction is written in the shortest form that
// reads back as the same float; line ends inside the description become
// spaces, so one call is always one line. Safe to call from any thread: the
// whole line is written under one lock.
void report_progress(std::string_view description, float fraction);

struct ProgressLine {
  std::string description;
  float fraction = 0;
};

// Reads one line (without its line end) written by report_progress; nothing
// for any other line.
std::optional<ProgressLine> read_progress_line(std::string_view line);

}  // namespace sheafline::form

#endif  // SHEAFLINE_FORM_PROGRESS_H_
