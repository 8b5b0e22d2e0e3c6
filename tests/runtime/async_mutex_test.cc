#include "runtime/async_mutex.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/task.h"
#include "runtime/wait_group.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::run_to_end;

struct Shared {
  std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
  std::shared_ptr<WaitGroup> group = WaitGroup::make();
  std::atomic<bool> releaser_ran{false};
  std::atomic<bool> waiter_saw_releaser{false};
};

// `arrival` goes just before the lock is asked for: on one worker, whoever
// waits for it resumes only once this task is parked on the lock.
awaitable<void> wait_for_lock(std::shared_ptr<Shared> shared, WaitGroup::Member arrival,
                              WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  arrival.release();
  Lock lock = co_await shared->mutex->lock();
  shared->waiter_saw_releaser = shared->releaser_ran.load();
}

awaitable<void> release_lock(std::shared_ptr<Shared> shared, Lock lock, WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  shared->releaser_ran = true;
  lock.unlock();
  co_return;
}

// On one worker: the waiter is parked on the lock while the releaser runs
// on that same thread. A lock that blocked its thread would never get there.
awaitable<bool> lock_with_one_thread(std::shared_ptr<Shared> shared) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  Lock lock = co_await shared->mutex->lock();
  std::shared_ptr<WaitGroup> arrived = WaitGroup::make();
  start_task(executor, wait_for_lock(shared, arrived->join(), shared->group->join()),
             "wait_for_lock");
  co_await arrived->wait();
  start_task(executor, release_lock(shared, std::move(lock), shared->group->join()),
             "release_lock");
  co_await shared->group->wait();
  co_return shared->waiter_saw_releaser.load();
}

TEST(AsyncMutexTest, AWaitingTaskLeavesItsThreadToOthers) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  EXPECT_TRUE(run_to_end(*runtime, lock_with_one_thread(std::make_shared<Shared>())));
}

struct Queue {
  AsyncMutex mutex;
  std::shared_ptr<WaitGroup> group = WaitGroup::make();
  std::vector<int> order;  // written only while holding mutex
};

// Starts the next asker just before asking itself: on one worker the next
// can ask only once this one waits. The last lets `arrival` go just before
// it asks, so that whoever waits for that resumes once all are parked.
awaitable<void> ask(std::shared_ptr<Queue> queue, int number, int last, WaitGroup::Member arrival,
                    WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  if (number < last) {
    start_task(co_await boost::asio::this_coro::executor,
               ask(queue, number + 1, last, std::move(arrival), queue->group->join()), "ask");
  } else {
    arrival.release();
  }
  Lock lock = co_await queue->mutex.lock();
  queue->order.push_back(number);
}

awaitable<std::vector<int>> askers_in_order(std::shared_ptr<Queue> queue) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::optional<Lock> first = queue->mutex.try_lock();
  std::shared_ptr<WaitGroup> arrived = WaitGroup::make();
  start_task(executor, ask(queue, 1, 6, arrived->join(), queue->group->join()), "ask");
  co_await arrived->wait();
  first.reset();
  co_await queue->group->wait();
  co_return queue->order;
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAskedForIt) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  EXPECT_EQ(run_to_end(*runtime, askers_in_order(std::make_shared<Queue>())),
            (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

awaitable<void> take_and_mark(std::shared_ptr<Shared> shared, WaitGroup::Member arrival,
                              WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  arrival.release();
  Lock lock = co_await shared->mutex->lock();
  shared->releaser_ran = true;  // here: "the waiter has run"
}

// A release resumes the waiter later, through the scheduler, not inside the
// releasing call.
awaitable<bool> release_does_not_run_waiter(std::shared_ptr<Shared> shared) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  Lock lock = co_await shared->mutex->lock();
  std::shared_ptr<WaitGroup> arrived = WaitGroup::make();
  start_task(executor, take_and_mark(shared, arrived->join(), shared->group->join()),
             "take_and_mark");
  co_await arrived->wait();
  lock.unlock();
  const bool ran_inside_release = shared->releaser_ran;
  co_await shared->group->wait();
  co_return !ran_inside_release && shared->releaser_ran;
}

TEST(AsyncMutexTest, AReleaseResumesTheWaiterThroughItsExecutorNotInline) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  EXPECT_TRUE(run_to_end(*runtime, release_does_not_run_waiter(std::make_shared<Shared>())));
}

struct Counter {
  long value = 0;
  int inside = 0;
  int most_inside = 0;
};

awaitable<void> count_up(std::shared_ptr<Guarded<Counter>> counter, int times,
                         WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  const Executor executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < times; ++i) {
    Locked<Counter> locked = co_await counter->lock();
    locked->most_inside = std::max(locked->most_inside, ++locked->inside);
    const long seen = locked->value;
    // Suspends while holding the lock: others on other threads must wait.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    locked->value = seen + 1;
    --locked->inside;
  }
}

awaitable<Counter> count_with_many_tasks(int tasks, int times) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto counter = std::make_shared<Guarded<Counter>>();
  std::shared_ptr<WaitGroup> group = WaitGroup::make(executor);
  for (int t = 0; t < tasks; ++t)
    start_task(executor, count_up(counter, times, group->join()), "count_up");
  co_await group->wait();
  co_return *co_await counter->lock();
}

TEST(AsyncMutexTest, OneHolderAtATimeAcrossThreads) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  const Counter counter = run_to_end(*runtime, count_with_many_tasks(32, 200));
  EXPECT_EQ(counter.value, 32 * 200);
  EXPECT_EQ(counter.most_inside, 1);
  EXPECT_EQ(counter.inside, 0);
}

TEST(AsyncMutexTest, TryLockTakesOnlyAFreeLock) {
  AsyncMutex mutex;
  std::optional<Lock> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  Lock moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace sheafline::runtime
