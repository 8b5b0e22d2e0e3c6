#ifndef SHEAFLINE_MAIN_JOB_ENTRY_H_
#define SHEAFLINE_MAIN_JOB_ENTRY_H_

#include "arguments/upload_args.h"
#include "runtime/runtime.h"

namespace sheafline {

// The child run's job: completes and checks `args` (a directory, the account
// token from `key` or QUILLBAY_TOKEN, at least one file extension), starts the
// main task on `runtime` and blocks the calling (main) thread until the task
// reports the end of the run or ends without reporting. Returns the exit
// status: 0 after a completed run, 1 without file extensions or after a run
// that lost a piece or a group (see main_task.h), 101 for a
// failure that ended the run (a missing directory or token, or a main task
// that ended with a failure report).
int run_child(UploadArgs args, runtime::Runtime& runtime);

}  // namespace sheafline

#endif  // SHEAFLINE_MAIN_JOB_ENTRY_H_
