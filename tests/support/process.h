#ifndef SHEAFLINE_TESTS_SUPPORT_PROCESS_H_
#define SHEAFLINE_TESTS_SUPPORT_PROCESS_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sheafline::testing {

struct ProcessOutcome {
  int exit_status = -1;  // -1 when the process did not exit by itself
  std::string out;
  std::string err;
  long peak_memory_kib = 0;  // the child's largest resident set
};

// Changes to this process's environment for the child: a value sets the
// variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `args` (an argument list, no shell) to its end and
// collects both output streams. A child still running after `limit` is killed.
ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const EnvironmentChanges& environment,
                           std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_PROCESS_H_
