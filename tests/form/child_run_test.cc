// The form generator's entry as a real process (form_probe): the child run on
// a platform that has no display, so that an application object made there
// would end the process.

#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "form/child_run.h"

namespace sheafline::form {
namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run_probe(const QStringList& arguments, bool child_run,
              const QString& close_after_ms = QString()) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove(kChildRunVariable);
  environment.insert("QT_QPA_PLATFORM", child_run ? "xcb" : "offscreen");
  if (child_run) environment.insert(kChildRunVariable, "1");
  if (!close_after_ms.isEmpty()) environment.insert("FORM_PROBE_CLOSE_AFTER_MS", close_after_ms);
  QProcess probe;
  probe.setProcessEnvironment(environment);
  probe.start(FORM_PROBE, arguments);
  Ran ran;
  if (!probe.waitForFinished(60000)) {
    probe.kill();
    probe.waitForFinished(10000);
    ran.err = "the probe did not end";
    return ran;
  }
  if (probe.exitStatus() == QProcess::NormalExit) ran.status = probe.exitCode();
  ran.out = probe.readAllStandardOutput().toStdString();
  ran.err = probe.readAllStandardError().toStdString();
  return ran;
}

// The place in the report is the line of the child run's source that ended it.
void expect_internal_error(const Ran& ran, const std::string& diagnostic) {
  EXPECT_EQ(ran.status, 101);
  const std::string words = std::string(kInternalError) + ": " + diagnostic + " (at src/form/child_run.cc:";
  EXPECT_EQ(ran.err.substr(0, words.size()), words) << ran.err;
  EXPECT_TRUE(ran.err.ends_with(")\n")) << ran.err;
  EXPECT_EQ(ran.out, "returned 101\n");
}

TEST(ChildRunTest, RefusedCommandLineEndsWithTheInternalError) {
  struct Case {
    QStringList arguments;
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
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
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
  EXPECT_EQ(ran.status, 7);
}

TEST(ChildRunTest, ParentRunAnswersHelpAndVersion) {
  const Ran version = run_probe({"--version"}, false);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "1.2.3\nreturned 0\n");
  EXPECT_EQ(version.err, "");

  const Ran help = run_probe({"--help"}, false);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Probes the form generator\nUsage: ")) << help.out;
  EXPECT_NE(help.out.find("--count"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

// Closing the window ends the process at once with status 0: the entry does
// not return to its caller.
TEST(ChildRunTest, ParentRunShowsTheWindowAndExitsWhenItCloses) {
  for (const QStringList& arguments : {QStringList{}, QStringList{"--count", "x"}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const Ran ran = run_probe(arguments, false, "50");
    EXPECT_EQ(ran.out, "shown probe\n");
    EXPECT_EQ(ran.status, 0);
  }
}

}  // namespace
}  // namespace sheafline::form
