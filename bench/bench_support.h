#ifndef SHEAFLINE_BENCH_BENCH_SUPPORT_H_
#define SHEAFLINE_BENCH_BENCH_SUPPORT_H_

// What the benchmarks share: a temporary directory that is removed at the
// end, the text of a note, and running a reference program (cat, find) or
// the real executable as a child process.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace sheafline::bench {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& label);
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lines of a plain note, cut to `bytes` bytes: the text of the upload
// benchmarks' files and of their pieces.
std::string note_text(std::size_t bytes);

// Runs `argv` (argv[0] looked up in PATH) with its output to /dev/null and
// waits; true when it exited with status 0.
bool run_quietly(const std::vector<std::string>& argv);

// What a child run cost, as the kernel counted it for the child alone.
struct ChildRun {
  int exit_status = -1;  // -1 when it did not exit by itself
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_memory_kib = 0;
  std::string out;  // its standard output
};

// Runs `program` with `args` and this process's environment changed by
// `environment` (NAME=value each), standard error to /dev/null, and waits.
ChildRun run_measured(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment);

}  // namespace sheafline::bench

#endif  // SHEAFLINE_BENCH_BENCH_SUPPORT_H_
