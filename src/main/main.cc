// Process entry: builds the runtime, then hands the command-line definition
// to the form generator, which shows the form or, in the child run, calls the
// job entry.

#include <cstdio>
#include <exception>
#include <memory>
#include <source_location>
#include <utility>
#include <variant>

#include <malloc.h>

#include "arguments/build_upload_args.h"
#include "arguments/upload_command.h"
#include "form/entry.h"
#include "main/job_entry.h"
#include "runtime/failure.h"
#include "runtime/runtime.h"

namespace sheafline {
namespace {

int run_job(const form::ParsedCommand& parsed, runtime::Runtime& runtime) {
  std::variant<UploadArgs, ArgumentError> record = build_upload_args(parsed);
  if (const auto* error = std::get_if<ArgumentError>(&record)) {
    return form::report_internal_error(error->message);
  }
  return run_child(std::get<UploadArgs>(std::move(record)), runtime);
}

// A piece and its request bodies can be megabytes each. Blocks that large
// are mapped apart and given back when freed; glibc would otherwise raise the
// threshold after the first such free and keep later ones in its per-thread
// heaps, which hold on to freed memory: the peak stood a third higher.
constexpr int kMappedBlockBytes = 1 << 20;

int run_process(int argc, char** argv) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) set before any other thread starts
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build();
  if (!runtime.ok()) {
    runtime::report_failure(runtime.error().description, std::source_location::current());
    return runtime::kFailedRunStatus;
  }
  std::unique_ptr<CLI::App> command = build_upload_command();
  const int status = form::run_form_generator(
      argc, argv, *command,
      [&runtime](const form::ParsedCommand& parsed) { return run_job(parsed, *runtime.value()); });
  runtime.value()->release();
  return status;
}

}  // namespace
}  // namespace sheafline

int main(int argc, char** argv) {
  int status = sheafline::runtime::kFailedRunStatus;
  try {
    status = sheafline::run_process(argc, argv);
  } catch (const std::exception& failure) {
    sheafline::runtime::report_failure(failure.what(), std::source_location::current());
  } catch (...) {
    sheafline::runtime::report_failure("an unknown failure", std::source_location::current());
  }
  std::fflush(stdout);
  return status;
}
