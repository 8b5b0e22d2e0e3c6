// The command-line parse on any argument list (the input split at NUL
// bytes): no exception may escape, a parse either fills the record or names
// its error, and a filled record holds a length that the cutter can use.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "arguments/build_upload_args.h"
#include "arguments/upload_command.h"
#include "form/command_line.h"

namespace {

std::vector<std::string> split_at_nul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size == 0) return args;
  args.emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto command = sheafline::build_upload_command();
  const sheafline::form::ParseOutcome outcome =
      sheafline::form::parse_command_line(*command, split_at_nul(data, size));
  using Kind = sheafline::form::ParseOutcome::Kind;
  if (outcome.kind != Kind::kParsed) {
    if (outcome.text.empty()) __builtin_trap();
    return 0;
  }
  auto record = sheafline::build_upload_args(outcome.command);
  if (const auto* args = std::get_if<sheafline::UploadArgs>(&record)) {
    if (args->length == 0 || args->length > std::numeric_limits<std::uint64_t>::max() / 4) {
      __builtin_trap();
    }
  } else if (std::get<sheafline::ArgumentError>(record).message.empty()) {
    __builtin_trap();
  }
  return 0;
}
