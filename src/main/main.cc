// Process entry: builds the runtime, then hands the command-line definition
// to the form generator, which shows the form or, in the child run, calls the
// job entry.

#include <cstdio>
#include <source_location>
#include <utility>
#include <variant>

#include "arguments/build_upload_args.h"
#include "arguments/upload_command.h"
#include "form/entry.h"
#include "main/job_entry.h"
#include "runtime/failure.h"
#include "runtime/runtime.h"

namespace {

constexpr int kFailedRunStatus = 101;

}  // namespace

int main(int argc, char** argv) {
  using namespace sheafline;  // NOLINT(google-build-using-namespace): the entry only
  Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build();
  if (!runtime.ok()) {
    runtime::report_failure(runtime.error().description, std::source_location::current());
    return kFailedRunStatus;
  }

  std::unique_ptr<CLI::App> command = build_upload_command();
  const int status = form::run_form_generator(
      argc, argv, *command, [&runtime](const form::ParsedCommand& parsed) {
        std::variant<UploadArgs, ArgumentError> record = build_upload_args(parsed);
        if (const auto* error = std::get_if<ArgumentError>(&record)) {
          return form::report_internal_error(error->message);
        }
        return run_child(std::get<UploadArgs>(std::move(record)), *runtime.value());
      });

  runtime.value()->release();
  std::fflush(stdout);
  return status;
}
