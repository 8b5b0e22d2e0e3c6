/*
 * Runs a whole upload as tasks joined to one wait group. upload_directory_with walks the directory
 * on its own thread and starts one file task per regular file, then starts the single embedding
 * coordinator. File tasks feed the coordinator through pending_pieces and pieces_ready; the
 * coordinator feeds this coroutine through finished_groups and group_ready. Each group_ready tick
 * here swaps out the finished groups and starts an upsert task on them. Once group_ready closes,
 * it waits for every task and returns the tally, read once. UploadSteps lets each outward step be
 * replaced.
 */
#include "pipeline/upload_directory.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/one_line.h"

#include "pipeline/shared_lists.h"
#include "pipeline/upsert_groups.h"
#include "pipeline/walk.h"
#include "pipeline/upload_task.h"
#include "runtime/channel.h"
#include "runtime/failure.h"

namespace sheafline {

namespace {

using Batch = std::vector<std::vector<pinecone::VectorRecord>>;

// Says a directory that the walk could not read or list whole, and counts it.
DirectorySkipped directory_skip_reporter(std::shared_ptr<UploadTally> tally) {
  // The tally is captured by shared pointer, so the reporter keeps counting for as long as the
  // walk holds it.
  return [tally = std::move(tally)](const std::filesystem::path& directory,
                                    const std::error_code& error) {
    runtime::write_error_line(fmt::format("Skipped directory: {}: {}\n",
                                          one_line(directory.native()), one_line(error.message())));
    ++tally->skipped_directories;
  };
}

// Starts one file task for every regular file that the walk yields. Blocks
// on the file system; never suspends.
void start_file_tasks(const runtime::Executor& executor, const UploadSteps& steps,
                      const std::shared_ptr<const UploadArgs>& args, runtime::WaitGroup& wait_group,
                      const std::shared_ptr<PendingPieces>& pending_pieces,
                      const runtime::Sender<Tick>& pieces_ready,
                      const std::shared_ptr<UploadTally>& tally) {
  // The job entry fills in the directory before any upload starts.
  const std::optional<std::filesystem::path>& dir = args->dir;
  // A missing directory ends the upload with std::invalid_argument before any task is started.
  if (!dir) throw std::invalid_argument("the upload was started without a directory");
  DirectoryWalk walk(*dir, args->ignore, args->fileextensions, directory_skip_reporter(tally));
  for (;;) {
    std::optional<std::filesystem::directory_entry> entry = walk.next();
    if (!entry) break;
    // Directories and other entries that are not regular files are only walked through and never
    // given a task.
    if (!is_regular_file_entry(*entry)) continue;
    std::shared_ptr<const UploadArgs> args_share = args;
    // Each file gets two members of the upload's wait group: one goes into the task itself, the
    // other to start_upload_task alongside it.
    runtime::WaitGroup::Member member = wait_group.join();
    runtime::WaitGroup::Member hold = wait_group.join();
    std::shared_ptr<PendingPieces> pending_share = pending_pieces;
    // Each file task gets its own sender copy. pieces_ready closes only after all copies, the
    // upload's own included, are released.
    runtime::Sender<Tick> sender = pieces_ready;
    start_upload_task(executor,
                      file_task_reading(steps.read_pieces, std::move(args_share),
                                        std::move(*entry), std::move(pending_share),
                                        std::move(sender), std::move(member), tally),
                      "file_task", tally, std::move(hold));
  }
}

// Starts the one embedding coordinator, which takes over the upload's
// `pieces_ready` receiver, its `pending_pieces` and the `group_ready` sender.
void start_coordinator(const runtime::Executor& executor, UploadSteps& steps,
                       runtime::Receiver<Tick> pieces_ready,
                       std::shared_ptr<PendingPieces> pending_pieces, std::string openai_key,
                       const std::shared_ptr<FinishedGroups>& finished_groups,
                       runtime::Sender<Tick> group_ready, runtime::WaitGroup& wait_group,
                       const std::shared_ptr<UploadTally>& tally) {
  std::shared_ptr<FinishedGroups> finished_share = finished_groups;
  runtime::WaitGroup::Member member = wait_group.join();
  runtime::WaitGroup::Member hold = wait_group.join();
  // A test-given coordinator receives the same channel ends, lists, key and member as the real
  // one.
  if (steps.coordinator) {
    start_upload_task(executor,
                      steps.coordinator(std::move(pieces_ready), std::move(pending_pieces),
                                        std::move(openai_key), std::move(finished_share),
                                        std::move(group_ready), std::move(member), tally),
                      "embedding_coordinator", tally, std::move(hold));
    return;
  }
  // start_embedding and report_progress are moved out of the caller's steps. After this,
  // upload_directory_with uses only start_upsert.
  start_upload_task(
      executor,
      coordinate_embeddings(std::move(pieces_ready), std::move(pending_pieces),
                            std::move(openai_key), std::move(finished_share),
                            std::move(group_ready), std::move(member), tally,
                            std::move(steps.start_embedding), std::move(steps.report_progress)),
      "embedding_coordinator", tally, std::move(hold));
}

}  // namespace

void start_upsert_groups(const runtime::Executor& executor, Batch batch,
                         std::shared_ptr<const pinecone::IndexHandle> index,
                         std::shared_ptr<const UploadArgs> args, runtime::WaitGroup::Member member,
                         std::shared_ptr<UploadTally> tally) {
  // As with embedding tasks, the upsert task's member goes into upsert_groups, and a second member
  // of the same wait group goes to start_upload_task.
  runtime::WaitGroup::Member hold = member.another();
  std::shared_ptr<UploadTally> tally_share = tally;
  start_upload_task(executor,
                    upsert_groups(std::move(batch), std::move(index), std::move(args),
                                  std::move(member), std::move(tally)),
                    "upsert_groups", std::move(tally_share), std::move(hold));
}

boost::asio::awaitable<UploadOutcome> upload_directory(UploadArgs args, User user,
                                                       pinecone::IndexHandle index) {
  return upload_directory_with(std::move(args), std::move(user), std::move(index), UploadSteps{});
}

// g++ 12 wrongly takes Asio's allocation and release of this coroutine's
// frame (aligned_alloc, then free through the frame's operator delete) for a
// mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<UploadOutcome> upload_directory_with(UploadArgs args_in, User user,
                                                            pinecone::IndexHandle index_in,
                                                            UploadSteps steps) {
  // The arguments, index and tally go into shared pointers because every task started below keeps
  // its own share.
  const auto args = std::make_shared<const UploadArgs>(std::move(args_in));
  const auto index = std::make_shared<const pinecone::IndexHandle>(std::move(index_in));
  const auto tally = std::make_shared<UploadTally>();
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<runtime::WaitGroup> upload_wait_group = runtime::WaitGroup::make(executor);
  const auto finished_groups = std::make_shared<FinishedGroups>();
  auto pending_pieces = std::make_shared<PendingPieces>();
  // Both channels hold up to kTickCapacity (100) ticks. pieces_ready can buffer ticks that file
  // tasks send while the walk is still running and the coordinator has not started.
  runtime::ChannelEnds<Tick> pieces_ready = runtime::make_channel<Tick>(executor, kTickCapacity);
  runtime::ChannelEnds<Tick> group_ready = runtime::make_channel<Tick>(executor, kTickCapacity);

  start_file_tasks(executor, steps, args, *upload_wait_group, pending_pieces, pieces_ready.sender,
                   tally);
  // The upload's own sender is released once every file task holds its copy, so the last file task
  // to end closes pieces_ready and lets the coordinator finish.
  pieces_ready.sender.release();
  // Started only after the walk, so pieces queued meanwhile wait in pending_pieces, and its first
  // take may hold pieces of many files.
  start_coordinator(executor, steps, std::move(pieces_ready.receiver), std::move(pending_pieces),
                    std::move(user.OpenAIApiKey), finished_groups, std::move(group_ready.sender),
                    *upload_wait_group, tally);

  for (;;) {
    const std::optional<Tick> tick = co_await group_ready.receiver.receive();
    // group_ready closes when the coordinator, its last local to go, releases the sender after its
    // final group's tick.
    if (!tick) break;
    std::shared_ptr<const UploadArgs> args_share = args;
    Batch batch;
    {
      runtime::Locked<Batch> finished = co_await finished_groups->lock();
      // One swap takes every finished group at once, so a batch can hold several groups, or none
      // when an earlier tick's swap already took them.
      batch.swap(*finished);
    }
    std::shared_ptr<const pinecone::IndexHandle> index_share = index;
    // Joined before the upsert starts, so the wait below covers it too.
    runtime::WaitGroup::Member member = upload_wait_group->join();
    steps.start_upsert(executor, std::move(batch), std::move(index_share), std::move(args_share),
                       std::move(member), tally);
  }
  // Waits for the file tasks, the coordinator and every upsert task, so the tally read below is
  // final.
  co_await upload_wait_group->wait();
  co_return UploadOutcome::read(*tally);
}
#pragma GCC diagnostic pop

}  // namespace sheafline
