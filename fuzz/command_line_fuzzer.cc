// The command-line parse on any argument list (the input split at NUL
// bytes): no exception may escape, a parse either fills the record or names
// its error, and a filled record holds a length that the cutter can use.
// The same words read as the values that the form passes come back unchanged
// from the parse, unless one fails its own argument's check.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "arguments/build_upload_args.h"
#include "arguments/upload_command.h"
#include "form/command_line.h"

namespace {

using sheafline::form::ParseOutcome;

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

void check_parse(const std::vector<std::string>& args) {
  auto command = sheafline::build_upload_command();
  const ParseOutcome outcome = sheafline::form::parse_command_line(*command, args);
  if (outcome.kind != ParseOutcome::Kind::kParsed) {
    if (outcome.text.empty()) __builtin_trap();
    return;
  }
  auto record = sheafline::build_upload_args(outcome.command);
  if (const auto* parsed = std::get_if<sheafline::UploadArgs>(&record)) {
    if (parsed->length == 0 || parsed->length > std::numeric_limits<std::uint64_t>::max() / 4) {
      __builtin_trap();
    }
  } else if (std::get<sheafline::ArgumentError>(record).message.empty()) {
    __builtin_trap();
  }
}

bool passes_checks(CLI::Option& option, const std::string& value) {
  for (int index = 0;; ++index) {
    const CLI::Validator* validator = nullptr;
    try {
      validator = option.get_validator(index);
    } catch (const CLI::OptionNotFound&) {
      return true;
    }
    if (!(*validator)(value).empty()) return false;
  }
}

// Each word is one value: its first byte picks the argument (a once-only
// one keeps its first value, as the form has one field for it) and the rest
// is the value, passed in the words that the form makes.
void check_form_words(const std::vector<std::string>& words) {
  auto command = sheafline::build_upload_command();
  const std::vector<const CLI::Option*> options = sheafline::form::user_options(*command);
  std::map<std::string, std::vector<std::string>> given;  // by argument id
  std::vector<std::string> args;
  bool refused = false;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    const CLI::Option& option = *options[static_cast<unsigned char>(word[0]) % options.size()];
    const std::string id = sheafline::form::option_id(option);
    std::vector<std::string>& values = given[id];
    if (!sheafline::form::is_repeatable(option) && !values.empty()) continue;
    values.push_back(word.substr(1));
    const std::vector<std::string> passed = sheafline::form::value_words(option, values.back());
    args.insert(args.end(), passed.begin(), passed.end());
    refused = refused || !passes_checks(*command->get_option("--" + id), values.back());
  }
  const ParseOutcome outcome = sheafline::form::parse_command_line(*command, args);
  if (refused) {
    if (outcome.kind != ParseOutcome::Kind::kRefused) __builtin_trap();
    return;
  }
  if (outcome.kind != ParseOutcome::Kind::kParsed) __builtin_trap();
  for (const auto& [id, values] : given) {
    if (outcome.command.all_values(id) != values) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = split_at_nul(data, size);
  check_parse(words);
  check_form_words(words);
  return 0;
}
