/*
 * Helpers the benchmarks share: a scratch directory tied to the lifetime of its object, generated
 * note text, and two ways to start a child process. run_quietly looks the program up in PATH and
 * reports only whether it exited with status 0. run_measured takes a path, runs it with an edited
 * environment, and records wall time, the child's own CPU time, its peak memory and its output,
 * which it routes through a file in a scratch directory of its own.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace sheafline::bench {

TempDirectory::TempDirectory(const std::string& label) {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string and
  // the new name is read back from it.
  std::string pattern = (std::filesystem::temp_directory_path() / ("sheafline-bench-" + label + "-XXXXXX")).native();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // Errors land in the error_code, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string note_text(std::size_t bytes) {
  std::string text;
  // Lines are appended until the text reaches at least `bytes`, and the resize then cuts it back,
  // so the last line is usually partial; 0 gives an empty string.
  for (std::uint64_t i = 0; text.size() < bytes; ++i) {
    text += fmt::format("Line {}: a note about the garden, the weather and the week ahead.\n", i);
  }
  text.resize(bytes);
  return text;
}

bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sheafline::bench

namespace sheafline::bench {

namespace {

std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result = changes;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The name keeps its '=', so a change "HOME=/tmp" drops "HOME=/root" but not "HOMEDIR=x". An
    // entry with no '=' gives npos + 1, which wraps to 0: an empty name that every change starts
    // with.
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& change : changes) replaced = replaced || change.starts_with(name);
    if (!replaced) result.push_back(text);
  }
  return result;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildRun run_measured(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
  TempDirectory scratch("child");
  const std::string out_path = (scratch.path() / "out").native();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = changed_environment(environment);
  std::vector<char*> argv_pointers = pointers_to(argv);
  std::vector<char*> env_pointers = pointers_to(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  // The clock starts before the spawn, so wall_seconds includes starting the child.
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone; if spawning or waiting fails, the run keeps
  // exit_status -1 and empty output.
  if (wait4(child, &status, 0, &usage) != child) return run;
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // On Linux ru_maxrss is counted in kibibytes.
  run.peak_memory_kib = usage.ru_maxrss;
  // The file is read after the child has exited and before `scratch` removes it at return.
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

}  // namespace sheafline::bench
