#include "form/child_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sheafline::form {
namespace {

// The place relative to the source tree, not the build machine's full path.
std::string_view source_path(std::string_view file) {
  const std::size_t src = file.rfind("/src/");
  return src == std::string_view::npos ? file : file.substr(src + 1);
}

}  // namespace

bool is_child_run() { return std::getenv(kChildRunVariable) != nullptr; }

int report_internal_error(std::string_view diagnostic, std::source_location place) {
  std::string report = fmt::format("{}: {} (at {}:{}, in {})\n", kInternalError, diagnostic,
                                   source_path(place.file_name()), place.line(),
                                   place.function_name());
  for (std::size_t i = 0; i + 1 < report.size(); ++i) {
    if (report[i] == '\n' || report[i] == '\r') report[i] = ' ';
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return kInternalErrorStatus;
}

int run_child_side(int argc, char** argv, CLI::App& definition, const JobEntry& job_entry) {
  // The job's own children must not take themselves for child runs.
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
