// Runs the real executable as the child run and checks the exit status and
// the output of every path that needs no account service.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace sheafline {
namespace {

using testing::EnvironmentChanges;
using testing::ProcessOutcome;

ProcessOutcome run_child_run(const std::vector<std::string>& args, EnvironmentChanges environment) {
  environment.emplace("SHEAFLINE_CHILD_RUN", "1");
  // Nothing here may reach a real service.
  environment.emplace("SHEAFLINE_ACCOUNT_URL", "https://127.0.0.1:1");
  return testing::run_process(SHEAFLINE_EXECUTABLE, args, environment);
}

// Expected as the whole standard error, character for character, on the paths that reach the
// extension check.
constexpr const char* kNoExtension = "Please select atleast one file extension to search for\n";

TEST(ChildRunTest, ExitStatusByPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvironmentChanges environment;
    // 101 marks a reported error that ends the run; 1 is the no-extension path.
    int exit_status;
    const char* error_holds;  // the whole standard error when `exact`
    bool exact;
  };
  // Rejected when the variable is read, but ignored when --key is given.
  const std::string bad_unicode = "tok\xff";
  // An empty --key still counts as a key, so the variable is never read. An empty variable is
  // accepted as a token. Both cases then reach the extension check and exit with 1.
  const Case cases[] = {
      {"neither dir nor extension", {}, {{"QUILLBAY_TOKEN", "t"}}, 101,
       "no directory: the argument --dir is absent", false},
      {"no key and no variable", {"--dir", "."}, {{"QUILLBAY_TOKEN", std::nullopt}}, 101,
       "QUILLBAY_TOKEN is not present", false},
      {"variable not Unicode", {"--dir", "."}, {{"QUILLBAY_TOKEN", bad_unicode}}, 101,
       "QUILLBAY_TOKEN is not valid Unicode", false},
      {"empty key is kept, the variable unread", {"--dir", ".", "--key", ""},
       {{"QUILLBAY_TOKEN", bad_unicode}}, 1, kNoExtension, true},
      {"empty variable is a token", {"--dir", "."}, {{"QUILLBAY_TOKEN", ""}}, 1, kNoExtension, true},
      {"refused command line", {"--dir", ".", "--length", "1.5"}, {}, 101,
       "Internal error, arguments should've been verified by the GUI app: --length: invalid digit "
       "found in string",
       false},
      {"main task fails at the account lookup", {"--dir", ".", "-f", ""},
       {{"QUILLBAY_TOKEN", "t"}}, 101, "account lookup failed: POST https://127.0.0.1:1/api/getUser",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOutcome outcome = run_child_run(c.args, c.environment);
    EXPECT_EQ(outcome.exit_status, c.exit_status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    if (c.exact) {
      EXPECT_EQ(outcome.err, c.error_holds);
    } else {
      EXPECT_NE(outcome.err.find(c.error_holds), std::string::npos) << outcome.err;
      // These paths must stop before the extension check, so its message must not appear.
      EXPECT_EQ(outcome.err.find(kNoExtension), std::string::npos);
      // One report, one line.
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
  }
}

// SHEAFLINE_CHILD_RUN is not set here, yet --version and --help still print to standard output and
// exit with 0.
TEST(ChildRunTest, VersionAndHelpOutsideTheChildRun) {
  ProcessOutcome version = testing::run_process(SHEAFLINE_EXECUTABLE, {"--version"}, {});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  ProcessOutcome help = testing::run_process(SHEAFLINE_EXECUTABLE, {"--help"}, {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("-f,--fileextensions FILEEXTENSIONS"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace sheafline
