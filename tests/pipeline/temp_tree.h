#ifndef SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_
#define SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_PIPELINE_TEMP_TREE_H_
