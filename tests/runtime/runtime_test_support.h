#ifndef SHEAFLINE_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_
#define SHEAFLINE_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace sheafline::runtime::testing {

// Every wait of a test is bounded by this; a test that blocks longer ends
// the test process (a hang is a failure, never a stuck run).
inline constexpr std::chrono::seconds kWaitLimit{60};

// A runtime with `worker_count` workers, or one per logical processor for 0.
std::unique_ptr<Runtime> build_runtime(std::size_t worker_count = 0);

[[noreturn]] void abort_hung_test(const char* what);

// Runs `task` as a task of `runtime` and blocks until it ends; its result or
// its exception comes back.
template <typename T>
T run_to_end(Runtime& runtime, boost::asio::awaitable<T> task) {
  std::future<T> future =
      boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(kWaitLimit) != std::future_status::ready) abort_hung_test("run_to_end");
  return future.get();
}

// Ends the test process when still alive after kWaitLimit: bounds a step that
// blocks by design (a blocking receive).
class Watchdog {
 public:
  explicit Watchdog(const char* what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Sends standard error (file descriptor 2) to a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns what was written meanwhile.
  std::string finish();

 private:
  void restore();
  std::string path_;
  int saved_ = -1;
};

}  // namespace sheafline::runtime::testing

#endif  // SHEAFLINE_TESTS_RUNTIME_RUNTIME_TEST_SUPPORT_H_
