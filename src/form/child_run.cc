#include "form/child_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/failure.h"

namespace sheafline::form {
bool is_child_run() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  return std::getenv(kChildRunVariable) != nullptr;
}

int report_internal_error(std::string_view diagnostic, std::source_location place) {
  runtime::report_failure(fmt::format("{}: {}", kInternalError, diagnostic), place);
  return kInternalErrorStatus;
}

int run_child_side(int argc, char** argv, CLI::App& definition, const JobEntry& job_entry) {
  // The job's own children must not take themselves for child runs.
  // NOLINTNEXTLINE(concurrency-mt-unsafe) no thread runs yet: the job starts below
  ::unsetenv(kChildRunVariable);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(definition, args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::kParsed:
      return job_entry(outcome.command);
    case ParseOutcome::Kind::kHelpOrVersion:
      return report_internal_error("the command line asks for help or the version");
    case ParseOutcome::Kind::kRefused:
      break;
  }
  return report_internal_error(outcome.text);
}

}  // namespace sheafline::form
