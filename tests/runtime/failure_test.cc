/*
 * Tests report_failure and exit_process_now. report_failure must write exactly one line to
 * standard error: the failure text with line breaks turned into spaces, cut when very long, and
 * followed by the source place. Output is caught with StderrCapture, and concurrent reports are
 * checked to come out as whole lines. exit_process_now is run in a death-test child, whose
 * buffered stdout and stderr must both reach their files before it exits with the given status.
 */
#include "runtime/failure.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using testing::StderrCapture;

// Builds the suffix every report must end with, for example "(at a.cc:12, in void f())".
std::string place(const std::source_location& where) {
  return fmt::format("(at {}:{}, in {})", where.file_name(), where.line(), where.function_name());
}

TEST(ReportFailureTest, WritesOneLineWithTheFailureAndThePlace) {
  struct Case {
    const char* failure;
    const char* written;
  };
  // Each '\n' and each '\r' becomes one space, so "\r\n" turns into two spaces. An empty failure
  // still gets the separating space before the place.
  static constexpr Case kCases[] = {
      {"no directory: the argument --dir is absent", "no directory: the argument --dir is absent"},
      {"first\nsecond\r\nthird", "first second  third"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failure);
    StderrCapture capture;
    // The place is taken here and passed in explicitly, so the expected line can be built from the
    // same value.
    const std::source_location where = std::source_location::current();
    report_failure(c.failure, where);
    EXPECT_EQ(capture.finish(), fmt::format("{} {}\n", c.written, place(where)));
  }
}

TEST(ReportFailureTest, ALongFailureIsCutButKeepsThePlace) {
  StderrCapture capture;
  const std::source_location where = std::source_location::current();
  // 10000 characters must come out as fewer than 5000 bytes, with " (cut)" put between the kept
  // text and the place.
  report_failure(std::string(10000, 'x'), where);
  const std::string written = capture.finish();
  EXPECT_LT(written.size(), 5000U);
  // If the check fails, the tail from byte 4000 is printed, which is where the cut and the place
  // should be.
  EXPECT_TRUE(written.ends_with(fmt::format(" (cut) {}\n", place(where)))) << written.substr(4000);
}

TEST(ReportFailureTest, ReportsFromManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kReportsEach = 200;
  const std::source_location where = std::source_location::current();
  std::vector<std::string> failures;
  failures.reserve(kThreads);
  // Each thread gets its own 3000-byte run of one letter ('a' to 'h'), so a line holding two
  // letters shows mixed reports.
  for (int t = 0; t < kThreads; ++t)
    failures.push_back(std::string(3000, static_cast<char>('a' + t)));

  StderrCapture capture;
  {
    // The jthreads join at the end of this block, so every report is written before the capture is
    // finished.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kReportsEach; ++i) report_failure(failures[t], where);
      });
    }
  }
  std::istringstream lines(capture.finish());
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line);) ++seen[line];
  std::map<std::string, int> expected;
  for (const std::string& failure : failures) {
    expected[fmt::format("{} {}", failure, place(where))] = kReportsEach;
  }
  // The maps are equal only if every line is one whole report and each thread's report appears
  // exactly 200 times.
  EXPECT_TRUE(seen == expected) << "reports were cut or mixed";
}

// The parent calls this with getpid() and the child with getppid(), so both name the same file.
std::string stdout_file_of(pid_t test_process) {
  return (std::filesystem::temp_directory_path() /
          fmt::format("sheafline-exit-now-{}.txt", test_process))
      .string();
}

TEST(ExitProcessNowDeathTest, FlushesBothStreamsAndEndsWithTheStatus) {
  // The threadsafe style re-runs the test binary for the child, so the child's parent is this test
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string written = stdout_file_of(::getpid());
  EXPECT_EXIT(
      {
        // The child of this test: standard output to a file (fully
        // buffered), standard error fully buffered too.
        if (std::freopen(stdout_file_of(::getppid()).c_str(), "w", stdout) == nullptr) {
          // Status 3 differs from the expected 7, so a failed redirect fails the test.
          std::_Exit(3);
        }
        static char error_buffer[BUFSIZ];
        std::setvbuf(stderr, error_buffer, _IOFBF, sizeof error_buffer);
        std::fputs("12 vectors upserted", stdout);
        std::fputs("held back in the buffer", stderr);
        exit_process_now(7);
      },
      ::testing::ExitedWithCode(7), "^held back in the buffer$");
  // The child has exited by now. If the file holds the text, exit_process_now flushed the fully
  // buffered stdout. The stderr text was checked by the regex above.
  std::ifstream in(written);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "12 vectors upserted");
  std::filesystem::remove(written);
}

}  // namespace
}  // namespace sheafline::runtime
