/*
 * Turns a parsed command line into UploadArgs, stopping at the first missing required value or
 * failed length check. Both kinds of error carry a fixed wording with the argument's id, such as
 * "The following required argument was not provided: namespace".
 */
#include "arguments/build_upload_args.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "arguments/upload_command.h"

namespace sheafline {
namespace {

ArgumentError missing(std::string_view id) {
  return {ArgumentError::Kind::kMissingRequiredArgument,
          fmt::format("The following required argument was not provided: {}", id)};
}

ArgumentError invalid(std::string_view id, std::string_view reason) {
  return {ArgumentError::Kind::kValueValidation, fmt::format("Invalid value for {}: {}", id, reason)};
}

}  // namespace

std::variant<UploadArgs, ArgumentError> build_upload_args(const form::ParsedCommand& parsed) {
  UploadArgs args;
  // `dir`, `key` and `delimiter` are not required here; when absent they stay unset.
  if (auto dir = parsed.one_value("dir")) args.dir = std::filesystem::path(std::move(*dir));
  args.key = parsed.one_value("key");

  std::optional<std::string> name_space = parsed.one_value("namespace");
  if (!name_space) return missing("namespace");
  args.namespace_ = std::move(*name_space);

  args.delimiter = parsed.one_value("delimiter");

  std::optional<std::string> length_text = parsed.one_value("length");
  if (!length_text) return missing("length");
  // The same check_length that the command's validator runs, so a length of "0" gives "Invalid
  // value for length: length must be at least 1".
  Result<std::uint64_t> length = check_length(*length_text);
  if (!length.ok()) return invalid("length", length.error().description);
  args.length = length.value();

  // An absent list becomes empty, which replaces UploadArgs' own `ignore` initializer; that
  // default has to arrive through `parsed`.
  args.fileextensions = parsed.all_values("fileextensions").value_or(std::vector<std::string>{});
  args.ignore = parsed.all_values("ignore").value_or(std::vector<std::string>{});
  return args;
}

}  // namespace sheafline
