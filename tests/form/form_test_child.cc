// Stands in for the program that the form starts: prints what it was given,
// then behaves as FORM_TEST_CHILD_MODE says, so that tests can read back from
// the window what a child receives and how its output is shown. In the mode
// "upload" it is Sheafline's child run up to the job: it parses its command
// line as Sheafline does and prints the record that the job would get.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arguments/build_upload_args.h"
#include "arguments/upload_command.h"
#include "form/child_run.h"
#include "form/command_line.h"
#include "form/progress.h"

namespace {

constexpr const char* kReportedVariables[] = {"SHEAFLINE_CHILD_RUN", "QUILLBAY_TOKEN",
                                              "FORM_TEST_SECRET"};
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 250;

std::string variable(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) this program never writes the environment
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

void print_progress_and_text() {
  sheafline::form::report_progress("Progress", 0.25f);
  std::printf("first text line\n");
  std::fflush(stdout);
  sheafline::form::report_progress("Sub-Progress", 0.5f);
  std::fprintf(stderr, "an error line\n");
  std::fflush(stderr);
  sheafline::form::report_progress("Two words", 1.0f / 3.0f);
  sheafline::form::report_progress("Progress", 0.75f);
  std::printf("#progress not-a-number Progress\n");
  std::printf("tail without line end");
  std::fflush(stdout);
}

void print_from_threads() {
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string description = "Thread " + std::to_string(t);
      for (int i = 1; i <= kLinesPerThread; ++i) {
        sheafline::form::report_progress(description, static_cast<float>(i) / kLinesPerThread);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Ten megabytes without a line end on each channel, in many writes; on
// standard output one more line after it.
void print_floods() {
  const std::string block(std::size_t{1024} * 1024, 'x');
  for (int i = 0; i < 10; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
  std::printf("\nafter the flood\n");
  std::fflush(stdout);
  for (int i = 0; i < 10; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
}

void print_numbered_lines() {
  const int count = std::atoi(variable("FORM_TEST_CHILD_LINES").c_str());
  for (int i = 1; i <= count; ++i) std::printf("line %d\n", i);
  std::fflush(stdout);
}

// Waits, bounded, until the test creates the release file.
void wait_for_release() {
  std::printf("pid %d\nwaiting\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  sheafline::form::report_progress("Waiting", 0.5f);
  const std::filesystem::path release = variable("FORM_TEST_CHILD_RELEASE");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Prints the record field by field; texts quoted, so that an empty one shows.
int print_upload_args(const sheafline::form::ParsedCommand& parsed) {
  auto record = sheafline::build_upload_args(parsed);
  if (const auto* error = std::get_if<sheafline::ArgumentError>(&record)) {
    std::printf("record refused: %s\n", error->message.c_str());
    return 1;
  }
  const sheafline::UploadArgs& args = std::get<sheafline::UploadArgs>(record);
  const auto optional = [](const auto& value) {
    return value ? fmt::format("{:?}", std::string(*value)) : std::string("absent");
  };
  std::printf("%s", fmt::format("dir {}\nkey {}\nnamespace {:?}\ndelimiter {}\nlength {}\n"
                                "fileextensions {}\nignore {}\n",
                                optional(args.dir), args.key ? "given" : "absent", args.namespace_,
                                optional(args.delimiter), args.length, args.fileextensions,
                                args.ignore)
                        .c_str());
  return 0;
}

int run_upload_child(int argc, char** argv) {
  std::unique_ptr<CLI::App> definition = sheafline::build_upload_command();
  return sheafline::form::run_child_side(argc, argv, *definition, print_upload_args);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = variable("FORM_TEST_CHILD_MODE");
  if (mode == "upload") return run_upload_child(argc, argv);
  if (mode == "threads") {
    print_from_threads();
    return 0;
  }
  if (mode == "flood") {
    print_floods();
    return 0;
  }
  if (mode == "lines") {
    print_numbered_lines();
    return 0;
  }
  for (int i = 1; i < argc; ++i) std::printf("arg %s\n", argv[i]);
  for (const char* name : kReportedVariables) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) this program never writes the environment
    const char* value = std::getenv(name);
    if (value == nullptr) {
      std::printf("env %s unset\n", name);
    } else {
      std::printf("env %s=%s\n", name, value);
    }
  }
  std::fflush(stdout);
  if (mode == "progress") print_progress_and_text();
  if (mode == "wait") wait_for_release();
  if (mode == "signal") ::kill(::getpid(), SIGKILL);
  return std::atoi(variable("FORM_TEST_CHILD_EXIT").c_str());
}
