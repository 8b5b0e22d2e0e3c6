#ifndef SHEAFLINE_RUNTIME_PAUSE_H_
#define SHEAFLINE_RUNTIME_PAUSE_H_

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace sheafline::runtime {

// Suspends the calling task, giving its thread up, until the first whole
// millisecond of the steady clock after now + `duration` (a negative
// duration counts as zero). So a pause lasts at least `duration`, and two
// pauses made one after the other never end within the same millisecond of
// the steady clock: a loop that pauses once per step makes at most about
// 1,000 steps per second, however short the pause.
boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration);

// The deadline of a pause that starts at `start`: the first whole
// millisecond after start + duration.
std::chrono::steady_clock::time_point pause_deadline(std::chrono::steady_clock::time_point start,
                                                     std::chrono::nanoseconds duration);

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_PAUSE_H_
