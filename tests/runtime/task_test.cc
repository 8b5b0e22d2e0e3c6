#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/done_signal.h"
#include "runtime/pause.h"
#include "runtime/wait_group.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::run_to_end;
using testing::StderrCapture;
using testing::Watchdog;

std::string task_report(const char* name, const char* what, const std::source_location& where) {
  return fmt::format("Task \"{}\" failed: {} (at {}:{}, in {})\n", name, what, where.file_name(),
                     where.line(), where.function_name());
}

// Before failing, each queues a handler that blocks the one worker for a
// while: a report made in any later handler run would wait behind it, and
// the release that the woken thread makes meanwhile would drop it.
awaitable<void> fail_after_suspending([[maybe_unused]] DoneSender done) {
  co_await pause(std::chrono::nanoseconds(0));
  boost::asio::post(co_await boost::asio::this_coro::executor,
                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  throw std::runtime_error("disk on fire");
}

awaitable<void> fail_before_suspending([[maybe_unused]] DoneSender done) {
  boost::asio::post(co_await boost::asio::this_coro::executor,
                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  throw std::runtime_error("disk on fire");
}

// The end of the run as the job entry sees it: woken by the failed task's
// released sender, it releases the runtime at once; the report must be there.
TEST(StartTaskTest, AFailedTasksReportIsWrittenBeforeItsReleaseCanBeSeen) {
  struct Case {
    const char* name;
    awaitable<void> (*task)(DoneSender);
  };
  static constexpr Case kCases[] = {
      {"fails after suspending", fail_after_suspending},
      {"fails before suspending", fail_before_suspending},
  };
  for (const Case& c : kCases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      std::unique_ptr<Runtime> runtime = build_runtime(1);
      StderrCapture capture;
      DoneSignal done = make_done_signal();
      const std::source_location where = std::source_location::current();
      start_task(runtime->executor(), c.task(std::move(done.sender)), c.name, where);
      {
        Watchdog watchdog("waiting for the failed task");
        EXPECT_EQ(done.receiver.receive(), std::nullopt);
      }
      runtime->release();
      EXPECT_EQ(capture.finish(), task_report(c.name, "disk on fire", where));
    }
  }
}

awaitable<void> throw_a_number([[maybe_unused]] DoneSender done) {
  throw 42;
  co_return;
}

TEST(StartTaskTest, ReportsAnExceptionOfAnyType) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  StderrCapture capture;
  const std::source_location where = std::source_location::current();
  DoneSignal done = make_done_signal();
  start_task(runtime->executor(), throw_a_number(std::move(done.sender)), "numbers", where);
  {
    // Its end, not a guess at how long it takes: a loaded machine may start
    // it late.
    Watchdog watchdog("waiting for the failed task");
    EXPECT_EQ(done.receiver.receive(), std::nullopt);
  }
  run_to_end(*runtime, pause(std::chrono::milliseconds(1)));  // the runtime goes on
  runtime->release();
  EXPECT_EQ(capture.finish(), task_report("numbers", "an exception of an unknown type", where));
}

struct Log {
  std::mutex mutex;
  std::vector<std::string> names;  // guarded by mutex
};

// Writes its name into the log when it goes (a moved-from one does not).
class Witness {
 public:
  Witness(std::string name, std::shared_ptr<Log> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  Witness(Witness&& other) noexcept = default;
  ~Witness() {
    if (!log_) return;
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->names.push_back(name_);
  }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
};

// Shaped as task.h tells callers: the member and the sender
// are moved into locals, so that the member goes first and the sender last.
awaitable<void> ordered_task([[maybe_unused]] Witness first, Witness sender_in, Witness member_in,
                             [[maybe_unused]] Witness second, DoneSender done_in, bool fail) {
  DoneSender done = std::move(done_in);  // goes after the locals below
  Witness sender = std::move(sender_in);
  Witness member = std::move(member_in);
  Witness local("local", std::make_shared<Log>());
  co_await pause(std::chrono::nanoseconds(0));
  if (fail) throw std::runtime_error("cannot read the file");
}

TEST(StartTaskTest, AnEndedTaskLetsItsObjectsGoInTheDocumentedOrder) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "ending");
    std::unique_ptr<Runtime> runtime = build_runtime();
    StderrCapture capture;
    auto log = std::make_shared<Log>();
    DoneSignal done = make_done_signal();
    const std::source_location where = std::source_location::current();
    start_task(runtime->executor(),
               ordered_task(Witness("first", log), Witness("sender", log), Witness("member", log),
                            Witness("second", log), std::move(done.sender), fail),
               "file_task", where);
    {
      Watchdog watchdog("waiting for the task's end");
      EXPECT_EQ(done.receiver.receive(), std::nullopt);
    }
    runtime->release();
    EXPECT_EQ(capture.finish(),
              fail ? task_report("file_task", "cannot read the file", where) : "");
    // Locals in reverse order of declaration, then the parameter copies in
    // their order of declaration (g++ 12).
    const std::vector<std::string> expected = {"member", "sender", "first", "second"};
    std::lock_guard<std::mutex> lock(log->mutex);
    EXPECT_EQ(log->names, expected);
  }
}

awaitable<void> raise(std::shared_ptr<std::atomic<bool>> flag,
                      [[maybe_unused]] WaitGroup::Member member) {
  *flag = true;
  co_return;
}

awaitable<bool> start_and_look(std::shared_ptr<WaitGroup> group, bool deferred) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  const Executor executor = co_await boost::asio::this_coro::executor;
  if (deferred) {
    start_task_deferred(executor, raise(started, group->join()), "raise");
  } else {
    start_task(executor, raise(started, group->join()), "raise");
  }
  const bool ran_inline = *started;
  co_await group->wait();
  co_return !ran_inline && *started;
}

TEST(StartTaskTest, AStartedTaskNeverRunsOnTheStartersStack) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "posted");
    std::unique_ptr<Runtime> runtime = build_runtime(1);
    EXPECT_TRUE(run_to_end(*runtime, start_and_look(WaitGroup::make(), deferred)));
  }
}

}  // namespace
}  // namespace sheafline::runtime
