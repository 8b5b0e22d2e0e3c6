#include "runtime/task.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/failure.h"

namespace sheafline::runtime {

namespace {

void report_task_failure(const std::string& name, std::string_view what,
                         const std::source_location& where) {
  report_failure(fmt::format("Task \"{}\" failed: {}", name, what), where);
}

boost::asio::awaitable<void> run_task(boost::asio::awaitable<void> task, std::string name,
                                      std::source_location where, bool deferred) {
  // co_spawn runs the start inline when called on a worker; the task itself
  // waits for a worker: posted, it wakes an idle one at once; deferred, it
  // waits until the starter's worker is free, or until another worker that
  // looks for work takes it.
  const auto executor = co_await boost::asio::this_coro::executor;
  if (deferred) {
    co_await boost::asio::defer(executor, boost::asio::use_awaitable);
  } else {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    report_task_failure(name, e.what(), where);
  } catch (...) {
    report_task_failure(name, "an exception of an unknown type", where);
  }
}

}  // namespace

void start_task(const Executor& executor, boost::asio::awaitable<void> task, std::string_view name,
                std::source_location where) {
  boost::asio::co_spawn(executor, run_task(std::move(task), std::string(name), where, false),
                        boost::asio::detached);
}

void start_task_deferred(const Executor& executor, boost::asio::awaitable<void> task, std::string_view name,
                         std::source_location where) {
  boost::asio::co_spawn(executor, run_task(std::move(task), std::string(name), where, true),
                        boost::asio::detached);
}

}  // namespace sheafline::runtime
