#ifndef SHEAFLINE_ARGUMENTS_UPLOAD_COMMAND_H_
#define SHEAFLINE_ARGUMENTS_UPLOAD_COMMAND_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/result.h"

namespace sheafline {

// The command-line definition of Sheafline's seven arguments: the parser
// checks against it and the form builds its window from it. Call on the main
// thread; the caller owns the result.
std::unique_ptr<CLI::App> build_upload_command();

// Reads a decimal unsigned 64-bit size: one optional leading "+", then
// digits. Fails with "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
Result<std::uint64_t> parse_size(std::string_view text);

// The value check of `length`: parse_size, and a value of at least 1 whose
// fourfold (the block size of length mode) fits in 64 bits.
Result<std::uint64_t> check_length(std::string_view text);

}  // namespace sheafline

#endif  // SHEAFLINE_ARGUMENTS_UPLOAD_COMMAND_H_
