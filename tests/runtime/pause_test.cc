/*
 * Tests pause, a coroutine wait whose deadline is the first whole millisecond strictly after start
 * plus duration, as computed by pause_deadline. Timed runs on a real runtime check that pauses
 * last at least their duration and that each ends in a later millisecond. A one-worker runtime
 * checks that a paused task hands its thread to other tasks. In that test the hour-long pause is
 * ended only by releasing the runtime.
 */
#include "runtime/pause.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/done_signal.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using testing::build_runtime;
using testing::run_to_end;
using testing::Watchdog;

// This records when one pause began and when the coroutine resumed after it.
struct Timed {
  steady_clock::time_point start;
  steady_clock::time_point end;
};

// Runs `count` pauses one after another on the same coroutine, so each starts right after the
// previous one ends.
awaitable<std::vector<Timed>> pauses_one_after_another(nanoseconds duration, int count) {
  std::vector<Timed> pauses;
  for (int i = 0; i < count; ++i) {
    const steady_clock::time_point start = steady_clock::now();
    co_await pause(duration);
    pauses.push_back(Timed{start, steady_clock::now()});
  }
  co_return pauses;
}

// Gives the whole millisecond since the clock's epoch that a time point falls in.
long long millisecond_of(steady_clock::time_point t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

TEST(PauseTest, TwoPausesOneAfterTheOtherNeverEndInTheSameMillisecond) {
  // The durations cover zero, under one millisecond, just under one millisecond and over one
  // millisecond. Every pause must still cross a millisecond boundary.
  static constexpr nanoseconds kDurations[] = {nanoseconds(0), nanoseconds(3333),
                                               nanoseconds(999'999), nanoseconds(1'500'000)};
  std::unique_ptr<Runtime> runtime = build_runtime();
  for (const nanoseconds duration : kDurations) {
    SCOPED_TRACE(fmt::format("{} ns", duration.count()));
    // 40 pauses per duration make a same-millisecond end likely to show up if rounding were off.
    const std::vector<Timed> pauses = run_to_end(*runtime, pauses_one_after_another(duration, 40));
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      SCOPED_TRACE(fmt::format("pause {}", i));
      EXPECT_GE(pauses[i].end - pauses[i].start, duration);
      // This follows from the deadline being strictly after the start. Even a zero pause ends in
      // the next millisecond.
      EXPECT_GT(millisecond_of(pauses[i].end), millisecond_of(pauses[i].start));
      if (i > 0) {
        // The previous pause ended in millisecond m and the next one starts no earlier, so it must
        // end after m.
        EXPECT_GT(millisecond_of(pauses[i].end), millisecond_of(pauses[i - 1].end));
      }
    }
  }
}

TEST(PauseTest, TheDeadlineIsTheFirstWholeMillisecondAfterTheWait) {
  struct Case {
    nanoseconds start;  // since the clock's epoch
    nanoseconds duration;
    milliseconds deadline;
  };
  // Worked cases: 5 ms + 0 gives 6 ms. 5.996667 ms + 3333 ns is exactly 6 ms, and because the
  // deadline is strictly after, it goes to 7 ms. 5.996666 ms + 3333 ns is 5.999999 ms, which gives
  // 6 ms. A negative duration is expected to act like zero, so 5 ms gives 6 ms.
  static constexpr Case kCases[] = {
      {milliseconds(5), nanoseconds(0), milliseconds(6)},
      {milliseconds(5), nanoseconds(3333), milliseconds(6)},
      {milliseconds(5) + nanoseconds(999'000), nanoseconds(3333), milliseconds(7)},
      {milliseconds(5) + nanoseconds(996'667), nanoseconds(3333), milliseconds(7)},
      {milliseconds(5) + nanoseconds(996'666), nanoseconds(3333), milliseconds(6)},
      {milliseconds(5), milliseconds(2), milliseconds(8)},
      {milliseconds(5), nanoseconds(-40), milliseconds(6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("start {} ns, duration {} ns", c.start.count(), c.duration.count()));
    EXPECT_EQ(pause_deadline(steady_clock::time_point(c.start), c.duration),
              steady_clock::time_point(c.deadline));
  }
}

// State shared by the two tasks below. Atomics are used because the flags are read and written
// from task code on worker threads.
struct Pausing {
  std::atomic<bool> in_pause{false};
  std::atomic<bool> seen_in_pause{false};
};

// Records whether the other task was inside its pause at the moment this task ran.
awaitable<void> look_at(std::shared_ptr<Pausing> pausing, DoneSender done) {
  pausing->seen_in_pause = pausing->in_pause.load();
  done.send(1);
  co_return;
}

awaitable<void> pause_for_long(std::shared_ptr<Pausing> pausing, DoneSender done) {
  // look_at is started before in_pause is set. On one worker it can run only after this task
  // suspends in the pause.
  start_task(co_await boost::asio::this_coro::executor, look_at(pausing, std::move(done)),
             "look_at");
  pausing->in_pause = true;
  // Nothing wakes this task within the test. Only the runtime's release ends it.
  co_await pause(std::chrono::hours(1));
  pausing->in_pause = false;
}

// On one worker: the other task runs while the first pauses. A pause that
// held its thread would never let it.
TEST(PauseTest, APauseGivesItsThreadUp) {
  // A single worker means both tasks must share one thread.
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  auto pausing = std::make_shared<Pausing>();
  DoneSignal done = make_done_signal();
  start_task(runtime->executor(), pause_for_long(pausing, std::move(done.sender)),
             "pause_for_long");
  {
    Watchdog watchdog("waiting for the task beside the pause");
    EXPECT_EQ(done.receiver.receive(), 1);
  }
  // True only if look_at ran while pause_for_long was suspended with in_pause set.
  EXPECT_TRUE(pausing->seen_in_pause);
  runtime->release();  // ends the hour-long pause
}

}  // namespace
}  // namespace sheafline::runtime
