#ifndef SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_
#define SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_

#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace sheafline::testing {

template <typename T>
boost::asio::awaitable<void> keep_outcome(boost::asio::awaitable<T> task, std::optional<T>* outcome) {
  outcome->emplace(co_await std::move(task));
}

// Runs one task to its end on an io_context of its own, on this thread, and
// gives its result (an exception escaping the task is thrown here). The task
// must end by itself.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> outcome;  // Result<T> has no empty state for co_spawn to fill
  auto done = boost::asio::co_spawn(io, keep_outcome(std::move(task), &outcome),
                                    boost::asio::use_future);
  io.run();
  done.get();
  if (!outcome) throw std::logic_error("the task ended without an outcome");
  return std::move(*outcome);
}

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_RUN_TASK_H_
