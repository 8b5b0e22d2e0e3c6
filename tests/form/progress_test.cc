#include "form/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "support/process.h"

namespace sheafline::form {
namespace {

// What report_progress writes, read back from a file that stands in for
// standard output meanwhile.
std::string captured_progress(std::string_view description, float fraction) {
  QTemporaryFile file;
  if (!file.open()) return "cannot open a temporary file";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file.handle(), STDOUT_FILENO);
  report_progress(description, fraction);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  file.seek(0);
  return file.readAll().toStdString();
}

TEST(ProgressTest, WritesOneLineThatReadsBackAsTheSameFloat) {
  struct Case {
    const char* description;
    float fraction;
    const char* line;
  };
  const Case cases[] = {
      {"Progress", 1.0f, "#progress 1 Progress\n"},
      {"Sub-Progress", 0.0f, "#progress 0 Sub-Progress\n"},
      {"Progress", 0.1f, "#progress 0.1 Progress\n"},
      {"Progress", 1.0f / 3.0f, "#progress 0.33333334 Progress\n"},
      {"Progress", 2.0f / 7.0f, "#progress 0.2857143 Progress\n"},
      {"Progress", 1e-7f, "#progress 1e-07 Progress\n"},
      {"Two words", 0.5f, "#progress 0.5 Two words\n"},
      {"two\nlines\r", 0.5f, "#progress 0.5 two lines\n"},
      {"", 0.5f, "#progress 0.5 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = captured_progress(c.description, c.fraction);
    EXPECT_EQ(line, c.line);
    auto progress = read_progress_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->fraction, c.fraction);
  }
}

TEST(ProgressTest, ReadsOnlyProgressLines) {
  struct Case {
    const char* line;
    bool progress;
    const char* description;
    float fraction;
  };
  const Case cases[] = {
      {"#progress 0.5 Progress", true, "Progress", 0.5f},
      {"#progress 1 Two  words ", true, "Two  words ", 1.0f},
      {"#progress 0.25 ", true, "", 0.25f},
      {"#progress 1e-07 P", true, "P", 1e-7f},
      {"#progress x Progress", false, "", 0},
      {"#progress 0.5x Progress", false, "", 0},
      {"#progress 0,5 Progress", false, "", 0},
      {"#progress 0.5", false, "", 0},
      {"#progress  0.5 Progress", false, "", 0},
      {"#progressive 0.5 Progress", false, "", 0},
      {"progress 0.5 Progress", false, "", 0},
      {" #progress 0.5 Progress", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto progress = read_progress_line(c.line);
    ASSERT_EQ(progress.has_value(), c.progress);
    if (!progress) continue;
    EXPECT_EQ(progress->description, c.description);
    EXPECT_EQ(progress->fraction, c.fraction);
  }
}

// Lines written from several threads at once never mix.
TEST(ProgressTest, LinesFromManyThreadsStayWhole) {
  const testing::ProcessOutcome child =
      testing::run_process(FORM_TEST_CHILD, {}, {{"FORM_TEST_CHILD_MODE", "threads"}});
  ASSERT_EQ(child.exit_status, 0);
  const QStringList lines = QString::fromStdString(child.out).split('\n');
  ASSERT_EQ(lines.size(), 4 * 250 + 1);
  EXPECT_EQ(lines.back(), "");
  std::map<std::string, int> last;
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].toStdString());
    const std::string line = lines[i].toStdString();
    auto progress = read_progress_line(line);
    ASSERT_TRUE(progress);
    const int step = ++last[progress->description];
    EXPECT_EQ(progress->fraction, static_cast<float>(step) / 250);
  }
  EXPECT_EQ(last, (std::map<std::string, int>{
                      {"Thread 0", 250}, {"Thread 1", 250}, {"Thread 2", 250}, {"Thread 3", 250}}));
}

}  // namespace
}  // namespace sheafline::form
