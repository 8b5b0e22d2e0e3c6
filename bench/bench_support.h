#ifndef SHEAFLINE_BENCH_BENCH_SUPPORT_H_
#define SHEAFLINE_BENCH_BENCH_SUPPORT_H_

// What the benchmarks share: a temporary directory that is removed at the
// end, and running a reference program (cat, find) on the same inputs.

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

// Runs `argv` (argv[0] looked up in PATH) with its output to /dev/null and
// waits; true when it exited with status 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace sheafline::bench

#endif  // SHEAFLINE_BENCH_BENCH_SUPPORT_H_
