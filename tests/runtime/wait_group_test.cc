/*
 * Checks that a WaitGroup's wait ends once no member is left: with no members at all, with members
 * released by tasks that finish, and with members released by tasks that throw. It also checks how
 * a Member handle counts, moves and releases. The runtime cases drive a coroutine to its end with
 * run_to_end on a runtime from build_runtime. The failure cases capture stderr and expect one line
 * there for each task that throws.
 */
#include "runtime/wait_group.h"

#include <atomic>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/pause.h"
#include "runtime/task.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::run_to_end;
using testing::StderrCapture;

// Takes the group by shared pointer, so the group stays alive while the wait is suspended.
awaitable<void> wait_on(std::shared_ptr<WaitGroup> group) { co_await group->wait(); }

TEST(WaitGroupTest, AWaitWithoutMembersCompletesAtOnce) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  std::shared_ptr<WaitGroup> group = WaitGroup::make(runtime->executor());
  run_to_end(*runtime, wait_on(group));
  // Joining and releasing at once takes the count from 1 back to 0, so the second wait sees a
  // group that has had a member and is empty again.
  group->join().release();
  run_to_end(*runtime, wait_on(group));  // joined and left again
}

// Marks its slot, then lets its member go, after a pause on even slots
// (some end before the wait begins, some after), or by throwing on the
// failing slots.
awaitable<void> work(std::shared_ptr<std::vector<std::atomic<bool>>> done, std::size_t slot,
                     bool fail, WaitGroup::Member member) {
  // Moved into a local so the member is held for the rest of the coroutine and let go when its
  // frame ends, whether by return or by throw.
  WaitGroup::Member held = std::move(member);
  // Slot 0 pauses 0 ms and slot 18 pauses 18 ms; odd slots do not pause at all.
  if (slot % 2 == 0) co_await pause(std::chrono::milliseconds(static_cast<int>(slot)));
  (*done)[slot] = true;
  // The slot is marked before the throw, so a failing task still counts as done; its member goes
  // only through the unwinding.
  if (fail) throw std::runtime_error(fmt::format("slot {} failed", slot));
}

// True only if, when the wait ends, the group has no members left and every one of the `tasks`
// slots is marked.
awaitable<bool> all_done_when_wait_ends(std::size_t tasks, std::size_t failing_every) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<std::vector<std::atomic<bool>>>(tasks);
  std::shared_ptr<WaitGroup> group = WaitGroup::make(executor);
  for (std::size_t slot = 0; slot < tasks; ++slot) {
    // Zero means no slot fails, and testing it first keeps `slot % 0` from being evaluated. With
    // 20 tasks and failing_every 3, slots 0, 3, 6, 9, 12, 15 and 18 fail: seven tasks.
    const bool fail = failing_every != 0 && slot % failing_every == 0;
    // Every join happens in this loop, before the wait below begins, so all members are counted by
    // then.
    start_task(executor, work(done, slot, fail, group->join()), "work");
  }
  co_await group->wait();
  // A zero count shows that the wait did not end while any member was still held.
  bool all = group->member_count() == 0;
  for (const std::atomic<bool>& slot : *done) all = all && slot;
  co_return all;
}

TEST(WaitGroupTest, AWaitEndsWhenTheLastMemberGoesAlsoFromAFailedTask) {
  struct Case {
    const char* name;
    std::size_t failing_every;  // 0: none fails
    int reports;
  };
  // Expected stderr lines: none; seven for the slots divisible by 3 out of 20; and twenty when
  // every slot fails.
  static constexpr Case kCases[] = {{"none fails", 0, 0}, {"some fail", 3, 7}, {"all fail", 1, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Runtime> runtime = build_runtime();
    StderrCapture capture;
    EXPECT_TRUE(run_to_end(*runtime, all_done_when_wait_ends(20, c.failing_every)));
    runtime->release();
    const std::string reports = capture.finish();
    int lines = 0;
    // Counts newline characters, one for each reported failure.
    for (const char ch : reports) lines += ch == '\n';
    EXPECT_EQ(lines, c.reports) << reports;
  }
}

TEST(WaitGroupTest, MembersCountUntilReleasedOnce) {
  // Made without an executor: this test only joins and releases, and never waits.
  std::shared_ptr<WaitGroup> group = WaitGroup::make();
  WaitGroup::Member first = group->join();
  WaitGroup::Member second = group->join();
  EXPECT_EQ(group->member_count(), 2u);
  // After the move, `first` holds nothing and the group still counts two members.
  WaitGroup::Member moved = std::move(first);
  // NOLINTNEXTLINE(bugprone-use-after-move) what a move leaves behind is under test
  EXPECT_FALSE(first.held());
  EXPECT_EQ(group->member_count(), 2u);
  moved.release();
  // A second release of the same member does nothing, so the count drops by one only.
  moved.release();
  EXPECT_EQ(group->member_count(), 1u);
  second = WaitGroup::Member();  // assigning over a member releases it
  EXPECT_EQ(group->member_count(), 0u);
}

}  // namespace
}  // namespace sheafline::runtime
