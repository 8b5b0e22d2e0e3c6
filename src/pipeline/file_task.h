#ifndef SHEAFLINE_PIPELINE_FILE_TASK_H_
#define SHEAFLINE_PIPELINE_FILE_TASK_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "arguments/upload_args.h"
#include "pipeline/cut.h"
#include "pipeline/shared_lists.h"
#include "pipeline/upload_tally.h"
#include "runtime/channel.h"
#include "runtime/wait_group.h"

namespace sheafline {

// Reads and cuts one file.
using PieceReader =
    std::function<FileCut(const UploadArgs& args, const std::filesystem::path& path)>;

// The task of one regular file: cuts it with read_pieces (blocking, without
// suspending), appends all its pieces to `pending_pieces` in one locked step
// and, after the lock is released, sends one tick on `pieces_ready`, whose
// outcome is not looked at. A file that cannot be cut adds nothing and sends
// no tick. A file that could not be cut whole is said on standard error
// ("Skipped file: <path>: <reason>") and counted in `tally`. However it ends,
// it releases `member` first and `pieces_ready` last.
boost::asio::awaitable<void> file_task(std::shared_ptr<const UploadArgs> args,
                                       std::filesystem::directory_entry entry,
                                       std::shared_ptr<PendingPieces> pending_pieces,
                                       runtime::Sender<Tick> pieces_ready,
                                       runtime::WaitGroup::Member member,
                                       std::shared_ptr<UploadTally> tally);

// file_task with its reader given.
boost::asio::awaitable<void> file_task_reading(PieceReader read, std::shared_ptr<const UploadArgs> args,
                                               std::filesystem::directory_entry entry,
                                               std::shared_ptr<PendingPieces> pending_pieces,
                                               runtime::Sender<Tick> pieces_ready,
                                               runtime::WaitGroup::Member member,
                                               std::shared_ptr<UploadTally> tally);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_FILE_TASK_H_
