#ifndef SHEAFLINE_RUNTIME_FAILURE_H_
#define SHEAFLINE_RUNTIME_FAILURE_H_

#include <source_location>
#include <string_view>

namespace sheafline::runtime {

// The exit status of a run that a failure report ended.
inline constexpr int kFailedRunStatus = 101;

// Writes one line to standard error that names the failure and the place:
//   <failure> (at <file>:<line>, in <function>)
// `failure` is made one printable line (base/one_line.h), so the report stays one
// line. The line is written whole under a lock, so reports made at the same
// time from several threads never mix, and standard error is flushed after it.
// Thread-safe.
void report_failure(std::string_view failure, const std::source_location& where);

// Writes `line` (which ends in "\n") to standard error whole, under the lock
// of the failure reports, so lines written at the same time from several
// threads never mix; flushes standard error after it. The caller makes any
// text from outside one printable line first. Thread-safe.
void write_error_line(std::string_view line);

// Ends the process at once with `status`: flushes standard output and standard
// error, then std::_Exit, so no destructor or exit handler races the threads
// that are still running. A failure report being written meanwhile is
// finished first. Thread-safe; callable from a task.
[[noreturn]] void exit_process_now(int status);

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_FAILURE_H_
