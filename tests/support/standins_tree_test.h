#ifndef SHEAFLINE_TESTS_SUPPORT_STANDINS_TREE_TEST_H_
#define SHEAFLINE_TESTS_SUPPORT_STANDINS_TREE_TEST_H_

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/standins.h"

namespace sheafline::testing {

// A suite that runs against one stand-in process of its own, reset before
// each test, with a fresh temporary directory per test for the tree to upload.
class StandinsTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standins_ = std::make_unique<standins::Standins>(); }
  static void TearDownTestSuite() { standins_.reset(); }
  void SetUp() override {
    standins_->reset();
    directory_ = std::filesystem::temp_directory_path() /
                 fmt::format("sheafline-tree-{}-{}", ::getpid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes `text` to `relative` below the directory, making its folders.
  void file(const std::string& relative, std::string_view text) const {
    const std::filesystem::path path = directory_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The contents that the stand-in index holds, sorted.
  static std::vector<std::string> stored_contents() {
    std::vector<std::string> contents;
    for (const standins::StoredNamespace& stored : standins_->vectors()) {
      for (const auto& vector : stored.vectors) {
        contents.push_back(vector.at("metadata").at("content").get<std::string>());
      }
    }
    std::sort(contents.begin(), contents.end());
    return contents;
  }

  inline static std::unique_ptr<standins::Standins> standins_;
  std::filesystem::path directory_;
};

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_STANDINS_TREE_TEST_H_
