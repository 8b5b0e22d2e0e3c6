#ifndef SHEAFLINE_RUNTIME_TASK_H_
#define SHEAFLINE_RUNTIME_TASK_H_

#include <source_location>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace sheafline::runtime {

// Starts `task` on `executor` and lets its handle go: the task runs on the
// runtime's workers until its own end, and nobody joins or cancels it. The
// task never runs on the caller's stack: start_task returns before the
// task's first step, also when called from a task.
//
// A task that fails (an exception escapes it) is ended alone, and one line
// is written with report_failure (failure.h) that names the failure (the
// exception's text), the task's `name` and the place of the start:
//   Task "<name>" failed: <what> (at <file>:<line>, in <function>)
//
// The task's own objects (its coroutine frame, with its parameters: wait-group
// members, channel senders, references) are released when it ends, whether it
// fails or not. A failure report is written on the same worker thread, in
// the same run of the handler that released them, right after. So a thread
// that learns of the end through one of those objects (a closed channel, an
// empty wait group) and then calls Runtime::release(), which joins the
// workers, always finds the report written.
//
// How that holds with Boost 1.81: the completion handler of co_spawn cannot
// be relied on for it, since co_spawn's entry point posts once more before
// calling the handler when the task completed without ever suspending, and a
// released Runtime never runs that post. So the task is awaited inside a
// wrapper coroutine of our own, which catches what escapes.
// awaitable::await_resume destroys the awaited frame (through the temporary
// awaitable that it makes from itself) before it returns or rethrows, and
// the awaitable thread's pump resumes the wrapper in the same handler run in
// which the task's frame reached its final suspension. So the frame is gone
// before the wrapper's catch writes the report, with no suspension between.
//
// The order in which a task's objects go. A task that must release its
// wait-group member before its channel sender (so that whoever sees the
// channel close finds the member gone) must not rely on the order of its
// parameters: g++ 12 destroys a coroutine's parameter copies in their order
// of declaration (first parameter first), after the body's locals, and other
// compilers differ. Moving both into locals at the start of the body fixes
// the order on every way out, failure included, since locals are destroyed in
// reverse order of declaration; it also keeps -Wunused-parameter quiet about
// a parameter that is only held:
//   awaitable<void> file_task(..., Sender<int> sender_in, WaitGroup::Member member_in) {
//     Sender<int> sender = std::move(sender_in);         // released last
//     WaitGroup::Member member = std::move(member_in);   // released first
//     ...
//   }
void start_task(const Executor& executor, boost::asio::awaitable<void> task, std::string_view name,
                std::source_location where = std::source_location::current());

// As start_task, for a task that a task starts just before it suspends: the
// new task waits until the starter's worker is free (or until another worker
// that looks for work takes it), where start_task wakes an idle worker for it
// at once. That saves a thread hop for each such task; the embedding
// coordinator starts one every millisecond and then pauses. A task that
// starts many tasks without suspending (a walk) keeps start_task, so that
// they run beside it.
void start_task_deferred(const Executor& executor, boost::asio::awaitable<void> task,
                         std::string_view name,
                         std::source_location where = std::source_location::current());

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_TASK_H_
