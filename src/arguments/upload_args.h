#ifndef SHEAFLINE_ARGUMENTS_UPLOAD_ARGS_H_
#define SHEAFLINE_ARGUMENTS_UPLOAD_ARGS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sheafline {

// Every setting of one job, from the command line. Made once per child run;
// the job entry fills in `dir` and `key`, and from then on the record is only
// read (shared read-only by the upload's tasks). `key` is a secret: never
// print it.
struct UploadArgs {
  std::optional<std::filesystem::path> dir;  // the operating system's own bytes
  std::optional<std::string> key;
  std::string namespace_;  // the argument `namespace`; the word is reserved in C++
  std::optional<std::string> delimiter;
  std::uint64_t length = 100;
  std::vector<std::string> fileextensions;
  std::vector<std::string> ignore{".obsidian", ".git"};
};

}  // namespace sheafline

#endif  // SHEAFLINE_ARGUMENTS_UPLOAD_ARGS_H_
