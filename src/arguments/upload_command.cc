/*
 * Defines the upload command's options and the checks on their values. Text options must be valid
 * UTF-8, and `length` must pass check_length, which relies on parse_size. The defaults of
 * namespace, length and ignore are registered through form::set_defaults. fileextensions and
 * ignore keep every occurrence they are given.
 */
#include "arguments/upload_command.h"

#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "form/command_line.h"

namespace sheafline {
namespace {

// (2^64 - 1) / 4 is 2^62 - 1, and four times that is 2^64 - 4, which still fits. Any larger length
// would overflow when multiplied by four.
constexpr std::uint64_t kLargestLength = std::numeric_limits<std::uint64_t>::max() / 4;

CLI::Validator text_check() {
  return CLI::Validator(
      [](const std::string& value) {
        // A validator accepts by returning an empty string and refuses by returning its message.
        return is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8 text");
      },
      "", "text");
}

CLI::Validator length_check() {
  return CLI::Validator(
      [](const std::string& value) {
        Result<std::uint64_t> length = check_length(value);
        return length.ok() ? std::string() : length.error().description;
      },
      "", "length");
}

CLI::Option* add_text_option(CLI::App& app, const std::string& names, const std::string& value_name,
                             const std::string& help) {
  return app.add_option(names, help)->type_name(value_name)->check(text_check());
}

CLI::Option* make_repeatable(CLI::Option* option) {
  // Each occurrence takes one value, and TakeAll keeps them all in order, so "-f md -f txt" yields
  // two values.
  return option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

Result<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return Error{"cannot parse integer from empty string"};
  // Only one "+" is dropped. A lone "+" then fails as an invalid digit, while "" fails as empty.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error{"invalid digit found in string"};
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Error{"invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This test asks whether value * 10 + digit would pass the maximum. At value
    // 1844674407370955161, the digit 5 still fits, since (max - 5) / 10 equals value. The digit 6
    // does not, since (max - 6) / 10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
    // After an overflow this wraps, but the result is discarded once the loop ends.
    value = value * 10 + digit;
  }
  // Every character is looked at first, so "99999999999999999999x" reads as
  // an invalid digit rather than as too large.
  if (too_large) return Error{"number too large to fit in target type"};
  return value;
}

Result<std::uint64_t> check_length(std::string_view text) {
  Result<std::uint64_t> length = parse_size(text);
  if (!length.ok()) return length;
  // Zero is refused here, before the upper bound is checked.
  if (length.value() == 0) return Error{"length must be at least 1"};
  if (length.value() > kLargestLength) {
    return Error{"length is too large: four times it must fit in an unsigned 64-bit size"};
  }
  return length;
}

std::unique_ptr<CLI::App> build_upload_command() {
  auto app = std::make_unique<CLI::App>(
      "Sheafline enables you to upload data from a directory into pinecone", "sheafline");
  app->set_version_flag("--version", "0.1.0");

  // `dir` has no UTF-8 check, because a path may hold any bytes the system allows.
  app->add_option("--dir")->type_name("DIR")->check(form::any_path_hint());
  add_text_option(*app, "-k,--key", "KEY", "The Generated Token From Quillbay")
      ->check(form::pass_in_environment("QUILLBAY_TOKEN"));
  auto* name_space = add_text_option(*app, "-n,--namespace", "NAMESPACE",
                                     "namespace is the pinecone namespace to insert the value into");
  form::set_defaults(*name_space, {""});
  add_text_option(*app, "-d,--delimiter", "DELIMITER",
                  "String to delimiter string, when given a value length based delimination is not "
                  "used");
  auto* length = app->add_option("-l,--length", "Sets the length delimiter value, this default to character")
                     ->type_name("LENGTH")
                     ->check(length_check());
  // This matches the initializer of UploadArgs::length.
  form::set_defaults(*length, {std::to_string(100)});
  make_repeatable(add_text_option(
      *app, "-f,--fileextensions", "FILEEXTENSIONS",
      "file extensions to search for, examples are \"md\" or \"txt\", don't include the period"));
  auto* ignore = make_repeatable(
      add_text_option(*app, "--ignore", "IGNORE", "Directories or files to ignore during the scan"));
  // These are the same two names as UploadArgs' initializer; build_upload_args empties a missing
  // list, so this default is what keeps them.
  form::set_defaults(*ignore, {".obsidian", ".git"});
  return app;
}

}  // namespace sheafline
