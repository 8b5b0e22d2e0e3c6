#ifndef SHEAFLINE_FORM_CHILD_RUN_H_
#define SHEAFLINE_FORM_CHILD_RUN_H_

// The child run of the form generator: the process that the form starts for
// each run, marked by an environment variable. Needs no display and makes no
// Qt application object.

#include <functional>
#include <source_location>
#include <string_view>

#include <CLI/CLI.hpp>

#include "form/command_line.h"
#include "runtime/failure.h"

namespace sheafline::form {

// The marker variable that the form sets in the environment of every child it
// starts.
inline constexpr const char* kChildRunVariable = "SHEAFLINE_CHILD_RUN";

// The words of the failure report for a command line that should have been
// refused by the form before it started the child.
inline constexpr std::string_view kInternalError =
    "Internal error, arguments should've been verified by the GUI app";

// The exit status of a child run that ends in a failure report.
inline constexpr int kInternalErrorStatus = runtime::kFailedRunStatus;

// Runs the job of one child run from the parsed command line; its result is
// the process's exit status.
using JobEntry = std::function<int(const ParsedCommand&)>;

// True when this process is a child run: the marker variable is set.
bool is_child_run();

// Writes the internal-error failure report on standard error as one line,
// "<kInternalError>: <diagnostic> (at <file>:<line>, in <function>)", line
// breaks in `diagnostic` written as spaces. Returns
// kInternalErrorStatus, for the caller to end the run with.
int report_internal_error(std::string_view diagnostic,
                          std::source_location place = std::source_location::current());

// The child run: removes the marker from the environment, parses argv[1..]
// against `definition` and returns job_entry's result. A refused command line,
// or a request for help or the version (the form never passes one), is
// reported with report_internal_error and the job entry is not called. Call on
// the main thread before any other thread reads the environment.
int run_child_side(int argc, char** argv, CLI::App& definition, const JobEntry& job_entry);

}  // namespace sheafline::form

#endif  // SHEAFLINE_FORM_CHILD_RUN_H_
