/*
 * Shared test helpers. build_runtime aborts the process when a runtime cannot be built. Watchdog
 * runs a thread that aborts the process unless the Watchdog is destroyed within kWaitLimit.
 * StderrCapture points file descriptor 2 at a temporary file until finish() or destruction
 * restores it.
 */
#include "runtime_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace sheafline::runtime::testing {

std::unique_ptr<Runtime> build_runtime(std::size_t worker_count) {
  Result<std::unique_ptr<Runtime>> built =
      worker_count == 0 ? Runtime::build() : Runtime::build(worker_count);
  if (!built.ok()) {
    // There is no runtime to test without a successful build, so the process prints the
    // description and aborts.
    std::fprintf(stderr, "%s\n", built.error().description.c_str());
    std::abort();
  }
  return std::move(built).value();
}

void abort_hung_test(const char* what) {
  std::fprintf(stderr, "%s: still blocked after %lld s, the test hangs\n", what,
               static_cast<long long>(kWaitLimit.count()));
  std::fflush(stderr);
  std::abort();
}

Watchdog::Watchdog(const char* what) {
  thread_ = std::thread([this, what] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a destructor that set done_ before this thread started waiting, and it
    // also covers spurious wakeups. The wait returns false only when done_ is still unset after
    // kWaitLimit.
    if (!done_changed_.wait_for(lock, kWaitLimit, [this] { return done_; })) {
      abort_hung_test(what);
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // done_ is set under the mutex, so the watching thread cannot check it and then miss the
    // notification.
    done_ = true;
  }
  done_changed_.notify_all();
  // The thread must be joined before the members it uses through `this` are destroyed.
  thread_.join();
}

StderrCapture::StderrCapture() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "sheafline-stderr-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place, so pattern becomes the real path that is kept in path_.
  const int file = ::mkstemp(pattern.data());
  if (file < 0) std::abort();
  path_ = pattern;
  // Flushing first sends output already buffered in stderr to the old target, not into the
  // capture.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
}

StderrCapture::~StderrCapture() {
  restore();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void StderrCapture::restore() {
  // A saved_ of -1 means the capture was already restored, so finish() followed by the destructor
  // restores only once.
  if (saved_ < 0) return;
  // This flushes stdio's stderr buffer into the file before descriptor 2 is pointed back.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::finish() {
  restore();
  // Descriptor 2 is restored at this point, so the file holds everything written since
  // construction and nothing after.
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sheafline::runtime::testing
