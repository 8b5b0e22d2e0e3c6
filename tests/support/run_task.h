#ifndef SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_
#define SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.h"
#include "runtime/runtime.h"

namespace sheafline::testing {

template <typename T>
boost::asio::awaitable<void> keep_outcome(boost::asio::awaitable<T> task, std::optional<T>* outcome) {
  outcome->emplace(co_await std::move(task));
}

// Runs one task to its end on a runtime of its own with one worker, and gives
// its result (an exception escaping the task is thrown here). The task must
// end by itself. The runtime is released as the program's is, so that no
// engine thread still touches its pool when it goes.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build(1);
  if (!runtime.ok()) throw std::runtime_error(runtime.error().description);
  std::optional<T> outcome;  // Result<T> has no empty state for co_spawn to fill
  auto done = boost::asio::co_spawn(runtime.value()->executor(), keep_outcome(std::move(task), &outcome),
                                    boost::asio::use_future);
  done.wait();
  runtime.value()->release();
  done.get();
  if (!outcome) throw std::logic_error("the task ended without an outcome");
  return std::move(*outcome);
}

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_
