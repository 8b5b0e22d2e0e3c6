#include "runtime/failure.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/one_line.h"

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
    // Only the failure is cut to one printable line: the place always stays.
    line = fmt::format("{} (at {}:{}, in {})\n", one_line(failure), where.file_name(), where.line(),
                       where.function_name());
  } catch (...) {
    // Out of memory: the place alone, since the failure text may hold what
    // must not reach a terminal unescaped.
    std::lock_guard<std::mutex> lock(report_mutex());
    std::fprintf(stderr, "a failure that could not be described (out of memory) (at %s:%u, in %s)\n",
                 where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    return;
  }
  std::lock_guard<std::mutex> lock(report_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_error_line(std::string_view line) {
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
