// The form generator's entry as a real process (form_probe): the child run on
// a platform that has no display, so that an application object made there
// would end the process.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "form/child_run.h"
#include "support/process.h"

namespace sheafline::form {
namespace {

using Ran = testing::ProcessOutcome;

Ran run_probe(const std::vector<std::string>& arguments, bool child_run,
              const std::string& close_after_ms = std::string()) {
  testing::EnvironmentChanges environment{
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {kChildRunVariable, child_run ? std::optional<std::string>("1") : std::nullopt},
      {"QT_QPA_PLATFORM", child_run ? "xcb" : "offscreen"},
  };
  if (!close_after_ms.empty()) environment["FORM_PROBE_CLOSE_AFTER_MS"] = close_after_ms;
  return testing::run_process(FORM_PROBE, arguments, environment);
}

// The place in the report is the line of the child run's source that ended it.
void expect_internal_error(const Ran& ran, const std::string& diagnostic) {
  EXPECT_EQ(ran.exit_status, 101);
  const std::string words = std::string(kInternalError) + ": " + diagnostic + " (at src/form/child_run.cc:";
  EXPECT_EQ(ran.err.substr(0, words.size()), words) << ran.err;
  EXPECT_TRUE(ran.err.ends_with(")\n")) << ran.err;
  EXPECT_EQ(ran.out, "returned 101\n");
}

TEST(ChildRunTest, RefusedCommandLineEndsWithTheInternalError) {
  struct Case {
    std::vector<std::string> arguments;
    const char* diagnostic;
  };
  const Case cases[] = {
      {{"--count", "x"}, "--count: count must be a number"},
      {{"--name", "a", "--name", "b"}, "--name: At Most 1 required but received 2"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--help"}, "the command line asks for help or the version"},
      {{"--version"}, "the command line asks for help or the version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    expect_internal_error(run_probe(c.arguments, true), c.diagnostic);
  }
}

TEST(ChildRunTest, JobEntryRunsWithoutTheMarkerOrAnApplication) {
  const Ran ran = run_probe({"--tag", "a", "--tag", "", "--tag", "b"}, true);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out,
            "job name=world tags=a,,b\n"
            "marker unset\n"
            "qt-application none\n"
            "returned 7\n");
  EXPECT_EQ(ran.exit_status, 7);
}

TEST(ChildRunTest, ParentRunAnswersHelpAndVersion) {
  const Ran version = run_probe({"--version"}, false);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "1.2.3\nreturned 0\n");
  EXPECT_EQ(version.err, "");

  const Ran help = run_probe({"--help"}, false);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("Probes the form generator\nUsage: ")) << help.out;
  EXPECT_NE(help.out.find("--count"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

// Closing the window ends the process at once with status 0: the entry does
// not return to its caller.
TEST(ChildRunTest, ParentRunShowsTheWindowAndExitsWhenItCloses) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--count", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Ran ran = run_probe(arguments, false, "50");
    EXPECT_EQ(ran.out, "shown probe\n");
    EXPECT_EQ(ran.exit_status, 0);
  }
}

}  // namespace
}  // namespace sheafline::form
