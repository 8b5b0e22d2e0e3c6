/*
 * Runs one file's part of the upload. The reader cuts the file, and a partial or failed cut is
 * reported and counted as a skipped file. Whatever pieces came out are moved into the shared
 * pending list under its lock, then one tick tells the coordinator that pieces are waiting.
 * file_task is file_task_reading with the real read_pieces bound.
 */
#include "pipeline/file_task.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/one_line.h"
#include "runtime/failure.h"

namespace sheafline {

boost::asio::awaitable<void> file_task(std::shared_ptr<const UploadArgs> args,
                                       std::filesystem::directory_entry entry,
                                       std::shared_ptr<PendingPieces> pending_pieces,
                                       runtime::Sender<Tick> pieces_ready,
                                       runtime::WaitGroup::Member member,
                                       std::shared_ptr<UploadTally> tally) {
  return file_task_reading(read_pieces, std::move(args), std::move(entry), std::move(pending_pieces),
                           std::move(pieces_ready), std::move(member), std::move(tally));
}

boost::asio::awaitable<void> file_task_reading(PieceReader read_in,
                                               std::shared_ptr<const UploadArgs> args_in,
                                               std::filesystem::directory_entry entry_in,
                                               std::shared_ptr<PendingPieces> pending_pieces_in,
                                               runtime::Sender<Tick> pieces_ready_in,
                                               runtime::WaitGroup::Member member_in,
                                               std::shared_ptr<UploadTally> tally_in) {
  // Locals go in reverse: the member first, the sender last (see runtime/task.h).
  runtime::Sender<Tick> pieces_ready = std::move(pieces_ready_in);
  const std::shared_ptr<UploadTally> tally = std::move(tally_in);
  std::shared_ptr<PendingPieces> pending_pieces = std::move(pending_pieces_in);
  std::shared_ptr<const UploadArgs> args = std::move(args_in);
  std::filesystem::directory_entry entry = std::move(entry_in);
  PieceReader read = std::move(read_in);
  runtime::WaitGroup::Member member = std::move(member_in);

  // Called without co_await, so the reading and cutting block this task's thread until they are
  // done.
  FileCut cut = read(*args, entry.path());
  // Reporting does not end the task: a partial cut's pieces are still queued below.
  if (!cut.cut_whole()) {
    runtime::write_error_line(fmt::format("Skipped file: {}: {}\n", one_line(entry.path().native()),
                                          one_line(cut.failure)));
    ++tally->skipped_files;
  }
  // With no pieces at all, nothing is appended and no tick is sent. The member and the sender go
  // as the locals are destroyed.
  if (!cut.pieces) co_return;
  {
    runtime::Locked<std::vector<std::string>> pending = co_await pending_pieces->lock();
    // All of the file's pieces go in under one lock, so a coordinator's swap takes either all of
    // them or none.
    pending->insert(pending->end(), std::make_move_iterator(cut.pieces->begin()),
                    std::make_move_iterator(cut.pieces->end()));
  }
  // Sent only once the lock block has closed, so a coordinator woken by this tick can take the
  // list's lock.
  co_await pieces_ready.send(kTick);  // a closed channel changes nothing
}

}  // namespace sheafline
