/*
 * Writes progress lines to standard output and reads them back for the form: report_progress
 * formats a whole line and writes it under one lock, and read_progress_line splits a received line
 * into its fraction and description, refusing any line not of that shape.
 */
#include "form/progress.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/one_line.h"

namespace sheafline::form {
namespace {

constexpr std::string_view kPrefix = "#progress ";

}  // namespace

void report_progress(std::string_view description, float fraction) {
  const std::string line = fmt::format("{}{} {}\n", kPrefix, fraction, one_line(description));
  // Function-local static, so every thread's call shares one lock; flushing inside it sends each
  // line out before another call can write.
  static std::mutex output_lock;
  std::lock_guard<std::mutex> hold(output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::optional<ProgressLine> read_progress_line(std::string_view line) {
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  const std::size_t space = line.find(' ');
  // Index 0 means an empty number and npos means no description; both are refused. For "#progress
  // 0.5 load", the number is "0.5" and the description is "load".
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  // from_chars, unlike strtof, ignores the locale that the form's
  // application object sets.
  const std::string_view number = line.substr(0, space);
  float fraction = 0;
  const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), fraction);
  // A partial parse such as "0.5x" stops before the end and is refused.
  if (failure != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return ProgressLine{std::string(line.substr(space + 1)), fraction};
}

}  // namespace sheafline::form
