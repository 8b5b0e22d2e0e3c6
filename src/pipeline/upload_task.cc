/*
 * Wraps each upload task in a coroutine that adds 1 to the shared tally's failed_tasks when the
 * task throws, then rethrows. It hands the wrapped task to the runtime either at once or deferred.
 * The wait-group member moves into the wrapper, so it is released only after any count, and
 * whoever sees the group empty reads a complete count.
 */
#include "pipeline/upload_task.h"

#include <utility>

#include "runtime/task.h"

namespace sheafline {

namespace {

boost::asio::awaitable<void> counting_failure(boost::asio::awaitable<void> task,
                                              std::shared_ptr<UploadTally> tally,
                                              runtime::WaitGroup::Member hold_in) {
  // Released as the body is left, after the count below.
  const runtime::WaitGroup::Member hold = std::move(hold_in);
  try {
    co_await std::move(task);
  } catch (...) {
    ++tally->failed_tasks;
    throw;  // the runtime reports it
  }
}

}  // namespace

void start_upload_task(const runtime::Executor& executor, boost::asio::awaitable<void> task,
                       std::string_view name, std::shared_ptr<UploadTally> tally,
                       runtime::WaitGroup::Member hold, UploadTaskStart start,
                       std::source_location where) {
  // Nothing runs yet: the wrapper owns the task, the tally and the hold until the runtime starts
  // it.
  boost::asio::awaitable<void> counted =
      counting_failure(std::move(task), std::move(tally), std::move(hold));
  if (start == UploadTaskStart::kDeferred) {
    runtime::start_task_deferred(executor, std::move(counted), name, where);
  } else {
    runtime::start_task(executor, std::move(counted), name, where);
  }
}

}  // namespace sheafline
