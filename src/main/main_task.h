#ifndef SHEAFLINE_MAIN_MAIN_TASK_H_
#define SHEAFLINE_MAIN_MAIN_TASK_H_

#include <boost/asio/awaitable.hpp>

#include "arguments/upload_args.h"
#include "runtime/done_signal.h"

namespace sheafline {

// The exit statuses that the main task sends on `done` after the count line.
inline constexpr int kCompleteRunStatus = 0;
// Some data of the tree may not have reached the index.
inline constexpr int kLostDataStatus = 1;

// The main task of a child run: fetches the account settings, opens the
// Pinecone client, checks that the index can be described, runs the upload,
// sets both progress bars to 1, prints the count of records that the index
// accepted and sends the run's exit status on `done`: kLostDataStatus when a
// piece, a group or a file was lost, or a task of the upload ended with a
// failure report; else kCompleteRunStatus.
// `args.dir` and `args.key` must be present. A failed index description ends
// the process with status 1; any other failure ends the task by throwing,
// which releases `done` unsent.
boost::asio::awaitable<void> run_upload(UploadArgs args, runtime::DoneSender done);

}  // namespace sheafline

#endif  // SHEAFLINE_MAIN_MAIN_TASK_H_
