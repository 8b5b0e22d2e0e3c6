/*
 * Runs a program as a child process with no shell, its input from /dev/null and its two output
 * streams sent to files in a fresh temporary directory. The child's environment is this process's
 * own with the given changes applied. The caller polls the child until it exits or its deadline
 * passes, then reads both files, takes peak memory from wait4's usage record and removes the
 * directory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace sheafline::testing {
namespace {

// Keeps each inherited entry whose name has no change, then appends the set values, so nullopt
// removes a variable; e.g. PATH and HOME with changes {HOME: nullopt, X: "1"} give PATH=… and X=1.
std::vector<std::string> child_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers point into `texts`, which must outlive them and not grow; the trailing null ends
// the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace

ProcessOutcome run_process(const std::string& program, const std::vector<std::string>& args,
                           const EnvironmentChanges& environment, std::chrono::seconds limit) {
  char directory_template[] = "/tmp/sheafline-process-XXXXXX";
  if (mkdtemp(directory_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path directory = directory_template;
  const std::string out_path = (directory / "out").string();
  const std::string err_path = (directory / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child before the program starts.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The actions are released whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::generic_category().message(spawned));

  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  // With WNOHANG, wait4 returns 0 while the child still runs, so this polls every 5 ms.
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      // Marks the kill, so exit_status keeps its -1.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  outcome.peak_memory_kib = usage.ru_maxrss;
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  // The files are read first, since this deletes them.
  std::filesystem::remove_all(directory);
  return outcome;
}

}  // namespace sheafline::testing
