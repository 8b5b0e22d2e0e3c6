/*
 * Tests Runtime. By default it has one worker per logical processor, and tasks run only on those
 * workers. release() joins the workers and destroys the frames of tasks suspended in receive,
 * pause, lock, wait-group wait and send. It lets a blocking step finish and runs release hooks
 * once per runtime. Build fails with the system's description when a worker thread cannot start.
 * Probe counts frame destruction, and each parked task starts the next one just before it
 * suspends, so the test knows when all have parked.
 */
#include "runtime/runtime.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/done_signal.h"
#include "runtime/pause.h"
#include "runtime/task.h"
#include "runtime/wait_group.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::run_to_end;
using testing::Watchdog;

TEST(RuntimeTest, BuildsOneWorkerPerLogicalProcessor) {
  const unsigned processors = std::thread::hardware_concurrency();
  std::unique_ptr<Runtime> runtime = build_runtime();
  // std::thread::hardware_concurrency() may return 0, and then one worker is expected.
  EXPECT_EQ(runtime->worker_count(), processors == 0 ? 1u : processors);
}

awaitable<void> note_thread(std::shared_ptr<Guarded<std::set<std::thread::id>>> threads,
                            WaitGroup::Member member) {
  // The member is held in a local, so the group's wait ends only after this task has inserted its
  // thread and finished its pause.
  WaitGroup::Member held = std::move(member);
  (co_await threads->lock())->insert(std::this_thread::get_id());
  co_await pause(std::chrono::microseconds(100));
}

// Returns the set of threads that ran `count` started tasks plus this coroutine, waiting for every
// task through the group.
awaitable<std::set<std::thread::id>> note_threads_of_tasks(std::size_t count) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto threads = std::make_shared<Guarded<std::set<std::thread::id>>>();
  std::shared_ptr<WaitGroup> group = WaitGroup::make(executor);
  for (std::size_t i = 0; i < count; ++i) {
    start_task(executor, note_thread(threads, group->join()), "note_thread");
  }
  (co_await threads->lock())->insert(std::this_thread::get_id());
  co_await group->wait();
  // The set is moved out while the lock is held. Every task has ended by this point.
  co_return std::move(*co_await threads->lock());
}

TEST(RuntimeTest, TasksRunOnTheWorkersNeverOnTheBuildingThread) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  // Eight tasks per worker make it likely that several workers take part. The test thread must not
  // appear, and there can be no more threads than workers.
  const std::set<std::thread::id> threads =
      run_to_end(*runtime, note_threads_of_tasks(8 * runtime->worker_count()));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), runtime->worker_count());
}

// Counts its own destruction, to see that a frame was let go.
struct Probe {
  // A moved-from Probe has a null counter, so only the last owner counts. Each frame therefore
  // adds exactly one.
  explicit Probe(std::shared_ptr<std::atomic<int>> counter_in) : counter(std::move(counter_in)) {}
  Probe(Probe&& other) noexcept = default;
  ~Probe() {
    if (counter) ++*counter;
  }
  std::shared_ptr<std::atomic<int>> counter;
};

// The parked tasks below are each started by the one before, just ahead of
// its own suspension: on one worker the next runs only once the previous is
// parked.
awaitable<void> parked_in_receive([[maybe_unused]] Probe probe, Receiver<int> receiver,
                                  std::function<void()> next) {
  // The next task is started before this one suspends. On one worker it runs only after this
  // receive has parked.
  next();
  co_await receiver.receive();
}

awaitable<void> parked_in_pause([[maybe_unused]] Probe probe, std::function<void()> next) {
  next();
  co_await pause(std::chrono::hours(1));
}

awaitable<void> parked_in_lock([[maybe_unused]] Probe probe, std::shared_ptr<AsyncMutex> mutex,
                               std::function<void()> next) {
  // The lock is held across the hour-long pause, so the next task's lock() must wait.
  Lock held = co_await mutex->lock();  // free: taken at once
  next();
  co_await pause(std::chrono::hours(1));
}

awaitable<void> parked_behind_lock([[maybe_unused]] Probe probe, std::shared_ptr<AsyncMutex> mutex,
                                   std::function<void()> next) {
  // This task waits behind parked_in_lock, which never unlocks.
  next();
  co_await mutex->lock();
}

awaitable<void> parked_in_wait([[maybe_unused]] Probe probe, std::shared_ptr<WaitGroup> group,
                               std::function<void()> next) {
  next();
  // The group keeps the test's `kept` member, so this wait never ends.
  co_await group->wait();
}

awaitable<void> parked_in_send([[maybe_unused]] Probe probe, Sender<int> sender,
                               std::function<void()> next) {
  // With capacity 1, the first send fills the channel and the second one parks.
  co_await sender.send(1);  // fills the channel
  next();
  co_await sender.send(2);
}

// This runs last and sends only after parked_in_send has suspended, so the test wakes when all six
// are parked.
awaitable<void> tell_parked(DoneSender done) {
  done.send(1);
  co_return;
}

TEST(RuntimeTest, ReleaseWithSuspendedTasksJoinsAndLetsTheirFramesGo) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  const Executor executor = runtime->executor();
  auto released = std::make_shared<std::atomic<int>>(0);
  ChannelEnds<int> never_sent = make_channel<int>(executor);
  // The capacity is 1, so parked_in_send blocks on its second value.
  ChannelEnds<int> full = make_channel<int>(executor, 1);
  auto mutex = std::make_shared<AsyncMutex>();
  std::shared_ptr<WaitGroup> group = WaitGroup::make(executor);
  // This member is never released inside the test, which keeps the wait group from completing.
  WaitGroup::Member kept = group->join();
  DoneSignal all_parked = make_done_signal();

  // Started from the last to the first: each start hands on the next.
  std::function<void()> step = [&] {
    // This innermost step, tell_parked, runs after every parked task.
    start_task(executor, tell_parked(std::move(all_parked.sender)), "tell_parked");
  };
  // `then = step` copies the current chain before `step` is reassigned. Capturing `step` by
  // reference alone would call the new function again, recursing.
  step = [&, then = step] {
    start_task(executor, parked_in_send(Probe(released), full.sender, then), "parked_in_send");
  };
  step = [&, then = step] {
    start_task(executor, parked_in_wait(Probe(released), group, then), "parked_in_wait");
  };
  step = [&, then = step] {
    start_task(executor, parked_behind_lock(Probe(released), mutex, then), "parked_behind_lock");
  };
  step = [&, then = step] {
    start_task(executor, parked_in_lock(Probe(released), mutex, then), "parked_in_lock");
  };
  step = [&, then = step] {
    start_task(executor, parked_in_pause(Probe(released), then), "parked_in_pause");
  };
  step = [&, then = step] {
    start_task(executor, parked_in_receive(Probe(released), std::move(never_sent.receiver), then),
               "parked_in_receive");
  };
  // Start order: receive, pause, lock, behind lock, wait, send, then tell_parked.
  step();
  {
    Watchdog watchdog("waiting for the tasks to park");
    ASSERT_EQ(all_parked.receiver.receive(), 1);
  }
  EXPECT_EQ(*released, 0);

  runtime->release();
  // All six frames were destroyed by the release. tell_parked's frame holds no Probe.
  EXPECT_EQ(*released, 6);
  runtime->release();  // again: nothing left to do
}

awaitable<void> block_then_park(DoneSender entered, std::shared_ptr<std::atomic<bool>> finished) {
  entered.send(1);
  // The blocking sleep starts after the signal, so the release below happens while the worker is
  // inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a blocking step
  *finished = true;
  co_await pause(std::chrono::hours(1));
}

TEST(RuntimeTest, ReleaseLetsABlockingStepFinish) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  DoneSignal entered = make_done_signal();
  start_task(runtime->executor(), block_then_park(std::move(entered.sender), finished),
             "block_then_park");
  {
    Watchdog watchdog("waiting for the blocking step");
    ASSERT_EQ(entered.receiver.receive(), 1);
  }
  runtime->release();
  // The release had to wait for the worker to finish the sleep before destroying the frame parked
  // in the pause.
  EXPECT_TRUE(*finished);
}

// Handlers of parked tasks held outside the pool, as the HTTP engine holds
// the waiters of its transfers; only the release hook below lets them go.
struct HeldOutside {
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::pair<const boost::asio::execution_context*, std::shared_ptr<void>>> handlers;
  // The hook increments this under mutex, and the test reads it under mutex. It counts hook runs
  // per context.
  std::map<const boost::asio::execution_context*, int> hook_calls;
};

HeldOutside& held_outside() {
  static HeldOutside held;
  return held;
}

// Registered once for the test process: drops the handlers of the released
// runtime, on the releasing thread, while its pool is still there.
void add_hook_once() {
  // The function-local static runs the initializer once, so repeated runs of the test in one
  // process do not add the hook twice.
  static const bool added = [] {
    add_release_hook([](const Executor& executor) {
      const auto* context = &boost::asio::query(executor, boost::asio::execution::context);
      // dropped is declared before the lock, so the handlers are destroyed after the mutex is
      // unlocked. Destroying a handler destroys a coroutine frame and its Probe.
      std::vector<std::shared_ptr<void>> dropped;
      HeldOutside& held = held_outside();
      std::lock_guard lock(held.mutex);
      ++held.hook_calls[context];
      // Entries of other runtimes stay. In the test below, the second runtime's handler survives
      // the first release.
      std::erase_if(held.handlers, [&](auto& entry) {
        if (entry.first != context) return false;
        dropped.push_back(std::move(entry.second));
        return true;
      });
    });
    return true;
  }();
  static_cast<void>(added);
}

awaitable<void> parked_outside_the_pool(Probe probe_in, DoneSender parked_in) {
  Probe probe = std::move(probe_in);
  DoneSender parked = std::move(parked_in);
  // The initiation stores the completion handler instead of calling it, so the coroutine stays
  // suspended until the handler is destroyed.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&parked](auto handler) {
        const auto* context =
            &boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context);
        HeldOutside& held = held_outside();
        std::lock_guard lock(held.mutex);
        held.handlers.emplace_back(context, std::make_shared<decltype(handler)>(std::move(handler)));
        // The signal is sent only after the handler is stored, and while the lock is held, so the
        // test never sees a parked task that is not yet recorded.
        parked.send(1);
      },
      boost::asio::use_awaitable);
}

TEST(RuntimeTest, ReleaseHooksLetGoOfWorkHeldOutsideThePool) {
  add_hook_once();
  std::unique_ptr<Runtime> runtime = build_runtime(2);
  std::unique_ptr<Runtime> other = build_runtime(1);
  const auto* context = &boost::asio::query(runtime->executor(), boost::asio::execution::context);
  const auto* other_context = &boost::asio::query(other->executor(), boost::asio::execution::context);
  auto released = std::make_shared<std::atomic<int>>(0);
  for (Runtime* each : {runtime.get(), other.get()}) {
    DoneSignal parked = make_done_signal();
    start_task(each->executor(), parked_outside_the_pool(Probe(released), std::move(parked.sender)),
               "parked_outside_the_pool");
    Watchdog watchdog("waiting for the task to park");
    ASSERT_EQ(parked.receiver.receive(), 1);
  }

  runtime->release();
  // Releasing the two-worker runtime dropped exactly its own handler and frame.
  EXPECT_EQ(*released, 1);
  runtime->release();  // again: the hooks do not run again
  {
    std::lock_guard lock(held_outside().mutex);
    EXPECT_EQ(held_outside().hook_calls[context], 1);
    // The other runtime's handler is still held, so the hook dropped entries only for its own
    // context.
    ASSERT_EQ(held_outside().handlers.size(), 1u);  // the other runtime's
  }
  other->release();
  // The second release dropped the remaining frame, and each context saw exactly one hook call.
  EXPECT_EQ(*released, 2);
  std::lock_guard lock(held_outside().mutex);
  EXPECT_EQ(held_outside().hook_calls[other_context], 1);
  EXPECT_TRUE(held_outside().handlers.empty());
}

// Leaves room in the address space for `threads` more thread stacks and a
// little heap, so that the next thread cannot be started.
void limit_address_space_to_threads(std::size_t threads) {
  pthread_attr_t attributes;
  std::size_t stack = 0;
  std::size_t guard = 0;
  // These are the default stack and guard sizes that a new thread's mapping uses.
  pthread_getattr_default_np(&attributes);
  pthread_attr_getstacksize(&attributes, &stack);
  pthread_attr_getguardsize(&attributes, &guard);
  pthread_attr_destroy(&attributes);
  std::ifstream status("/proc/self/status");
  std::string word;
  std::size_t used_kib = 0;
  // /proc/self/status is read word by word, and the value after "VmSize:" is the current size in
  // kB.
  while (status >> word) {
    if (word == "VmSize:") status >> used_kib;
  }
  const std::size_t limit = used_kib * 1024 + threads * (stack + guard) + stack / 2;
  const rlimit address_space{limit, limit};
  setrlimit(RLIMIT_AS, &address_space);
}

// The child exits with 0 only when build fails. It writes the error description to stderr for the
// regex to match, and exits with 2 if build succeeded.
TEST(RuntimeDeathTest, AWorkerThatCannotStartFailsTheBuildWithTheSystemsDescription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two workers start, the third cannot: the two must be stopped and joined.
  EXPECT_EXIT(
      {
        Watchdog watchdog("building with a worker that cannot start");  // before the limit
        limit_address_space_to_threads(2);
        Result<std::unique_ptr<Runtime>> built = Runtime::build(8);
        std::fputs(built.ok() ? "built" : built.error().description.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(built.ok() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0),
      "^Failed building the Runtime: Resource temporarily unavailable$");
}

}  // namespace
}  // namespace sheafline::runtime
