#ifndef SHEAFLINE_ARGUMENTS_BUILD_UPLOAD_ARGS_H_
#define SHEAFLINE_ARGUMENTS_BUILD_UPLOAD_ARGS_H_

#include <string>
#include <variant>

#include "arguments/upload_args.h"
#include "form/command_line.h"

namespace sheafline {

// Why a parse result could not become an UploadArgs.
struct ArgumentError {
  enum class Kind { kMissingRequiredArgument, kValueValidation };
  Kind kind;
  std::string message;
};

// Fills the record field by field in declaration order from the values of a
// successful parse; the first error ends it, with no partial record. Reads
// `parsed` only.
std::variant<UploadArgs, ArgumentError> build_upload_args(const form::ParsedCommand& parsed);

}  // namespace sheafline

#endif  // SHEAFLINE_ARGUMENTS_BUILD_UPLOAD_ARGS_H_
