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
    line = one_line(fmt::format("{} (at {}:{}, in {})", failure, where.file_name(), where.line(),
                                where.function_name())) +
           "\n";
  } catch (...) {
    // Out of memory: the same report, written without a copy.
    std::lock_guard<std::mutex> lock(report_mutex());
    std::fprintf(stderr, "%.*s (at %s:%u, in %s)\n", static_cast<int>(failure.size()),
                 failure.data(), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name());
    std::fflush(stderr);
    return;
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
