#include "runtime/failure.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace sheafline::runtime {

namespace {

// Serialises the reports, and a process exit behind them.
std::mutex& report_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void report_failure(std::string_view failure, const std::source_location& where) {
  std::string line;
  try {
    line = fmt::format("{} (at {}:{}, in {})\n", failure, where.file_name(), where.line(),
                       where.function_name());
  } catch (...) {
    // Out of memory: the same report, written without a copy.
    std::lock_guard<std::mutex> lock(report_mutex());
    std::fprintf(stderr, "%.*s (at %s:%u, in %s)\n", static_cast<int>(failure.size()),
                 failure.data(), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name());
    std::fflush(stderr);
    return;
  }
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  std::lock_guard<std::mutex> lock(report_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void exit_process_now(int status) {
  report_mutex().lock();  // never unlocked: the process ends here
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace sheafline::runtime
