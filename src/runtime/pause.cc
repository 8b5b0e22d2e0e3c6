#include "runtime/pause.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sheafline::runtime {

std::chrono::steady_clock::time_point pause_deadline(std::chrono::steady_clock::time_point start,
                                                     std::chrono::nanoseconds duration) {
  using std::chrono::milliseconds;
  const std::chrono::nanoseconds wait =
      duration.count() < 0 ? std::chrono::nanoseconds(0) : duration;
  // Strictly after: a deadline that falls on a whole millisecond still moves
  // to the next one, so the end always lies in a later millisecond than the
  // start of the pause.
  return std::chrono::floor<milliseconds>(start + wait) + milliseconds(1);
}

boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  // The timer fires only once the steady clock has reached the deadline.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  pause_deadline(std::chrono::steady_clock::now(), duration));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace sheafline::runtime
