#ifndef SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_
#define SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sheafline::testing {

// A directory of its own under the system's temporary directory, removed
// with everything below it when the tree goes.
class TempTree {
 public:
  TempTree() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            (std::string("sheafline-") + test->test_suite_name() + "-" + test->name() + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `bytes` to the file at `relative` (its directories made too).
  std::filesystem::path file(const std::filesystem::path& relative, std::string_view bytes = "") const {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir(const std::filesystem::path& relative) const {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path root_;
};

// A chain of directories below `root` whose deeper paths are too long for
// the system to open (permissions would not bind root, who runs CI). Made
// and removed through directory handles, one level at a time, since those
// paths cannot be named whole.
class DeepChain {
 public:
  static constexpr int kLevels = 17;  // 17 names of 255 bytes pass PATH_MAX
  explicit DeepChain(const std::filesystem::path& root) : root_(root), name_(255, 'd') {
    int parent = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels && parent >= 0; ++level) {
      ::mkdirat(parent, name_.c_str(), 0700);
      const int child = ::openat(parent, name_.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(parent);
      parent = child;
    }
    if (parent >= 0) ::close(parent);
  }
  ~DeepChain() { remove_below(::open(root_.c_str(), O_RDONLY | O_DIRECTORY), kLevels); }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  // The first level whose path the system refuses to open.
  int first_refused_level() const {
    int level = 1;
    while (at(level).native().size() < PATH_MAX) ++level;
    return level;
  }

  // The path of the directory at `level` (1 is directly below the root).
  std::filesystem::path at(int level) const {
    std::filesystem::path path = root_;
    for (int i = 0; i < level; ++i) path /= name_;
    return path;
  }

 private:
  void remove_below(int parent, int levels) const {
    if (parent < 0) return;
    if (levels > 1) {
      remove_below(::openat(parent, name_.c_str(), O_RDONLY | O_DIRECTORY), levels - 1);
    }
    ::unlinkat(parent, name_.c_str(), AT_REMOVEDIR);
    ::close(parent);
  }

  std::filesystem::path root_;
  std::string name_;
};

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_
