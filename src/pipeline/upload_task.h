#ifndef SHEAFLINE_PIPELINE_UPLOAD_TASK_H_
#define SHEAFLINE_PIPELINE_UPLOAD_TASK_H_

#include <memory>
#include <source_location>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pipeline/upload_tally.h"
#include "runtime/runtime.h"
#include "runtime/wait_group.h"

namespace sheafline {

// How a task of the upload is started: as runtime::start_task does, or as
// runtime::start_task_deferred does, for a task started just before its
// starter suspends.
enum class UploadTaskStart { kNow, kDeferred };

// Starts a task of the upload as runtime::start_task does (or deferred), and counts it in
// `tally` when it ends with a failure report, so that no such end passes for
// a complete run. `hold` is a member of the wait group through which the
// task's end is awaited, released only after the count: whoever sees that
// group empty reads the count made.
void start_upload_task(const runtime::Executor& executor, boost::asio::awaitable<void> task,
                       std::string_view name, std::shared_ptr<UploadTally> tally,
                       runtime::WaitGroup::Member hold,
                       UploadTaskStart start = UploadTaskStart::kNow,
                       std::source_location where = std::source_location::current());

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_TASK_H_
