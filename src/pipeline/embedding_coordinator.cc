/*
 * Turns ticks from file tasks into embedded, finished groups. coordinate_embeddings waits on
 * pieces_ready, empties the shared pending list in one locked swap and hands the pieces to a
 * Coordinator. The Coordinator splits them into groups of at most kGroupSize. For each group it
 * starts one embedding task per piece, waits on the group's wait group, appends the group's
 * records to finished_groups and sends a tick on group_ready. Coordinator::in_hand tracks the
 * pieces or records that no other task answers for, so a coordinator destroyed mid-work adds them
 * to lost_pieces.
 */
#include "pipeline/embedding_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "form/progress.h"
#include "pipeline/embed_piece.h"
#include "runtime/pause.h"
#include "pipeline/upload_task.h"

namespace sheafline {

namespace {

// The most pieces one group holds. Each group is embedded and waited for before the next begins,
// so this coordinator has at most this many embedding tasks running at once.
constexpr std::size_t kGroupSize = 100;
// Keeps the embedding starts to about one per millisecond.
constexpr std::chrono::nanoseconds kPauseAfterStart{3333};

// State shared by embed_take and embed_group during one coordinate_embeddings call. group_ready
// and openai_key point at that call's locals.
struct Coordinator {
  std::shared_ptr<FinishedGroups> finished_groups;
  runtime::Sender<Tick>* group_ready;
  std::string* openai_key;
  std::shared_ptr<UploadTally> tally;
  EmbeddingStarter start_embedding;
  ProgressReporter report_progress;
  runtime::Executor executor;
  // Pieces taken, or records of a finished group, that only the coordinator
  // holds: a failure that ends it drops them, so they count as lost.
  std::uint64_t in_hand = 0;

  // Runs whenever the coroutine frame goes, a failure included. Whatever in_hand still counts was
  // neither handed to an embedding task nor pushed to finished_groups. On a normal end the
  // additions and subtractions cancel to zero.
  ~Coordinator() { tally->lost_pieces += in_hand; }

  boost::asio::awaitable<void> embed_group(std::vector<std::string> group) {
    const std::size_t size = group.size();
    std::vector<pinecone::VectorRecord> room;
    room.reserve(size);
    // Reserved for one record per piece, since each embedding task appends at most one.
    auto group_vectors = std::make_shared<GroupVectors>(std::in_place, std::move(room));
    std::shared_ptr<runtime::WaitGroup> group_wait_group = runtime::WaitGroup::make(executor);
    // Starting at -1 and stepping before the report gives fractions from 0/size to (size-1)/size.
    // With 50 pieces the last report is 0.98.
    std::int32_t piece_number = -1;
    for (std::size_t i = 0; i < size; ++i) {
      ++piece_number;
      report_progress("Sub-Progress",
                      static_cast<float>(piece_number) / static_cast<float>(size));
      std::string piece = std::move(group[i]);
      runtime::WaitGroup::Member piece_member = group_wait_group->join();
      std::shared_ptr<GroupVectors> vectors_share = group_vectors;
      std::string key = *openai_key;
      start_embedding(executor, std::move(key), std::move(piece), std::move(vectors_share),
                      std::move(piece_member), tally);
      // Once start_embedding returns, the task's own loss count covers the piece. If the start
      // throws, the piece stays in in_hand and the destructor counts it.
      --in_hand;  // its embedding task answers for it now
      // A pause of 3,333 ns after each start puts at least about 333 µs of pauses into a group of
      // 100.
      co_await runtime::pause(kPauseAfterStart);
    }
    // Returns only once every member of this group's wait group is released, so all of the group's
    // tasks have appended their record or counted their loss.
    co_await group_wait_group->wait();

    // The group's list stays locked until its tick is sent.
    runtime::Locked<std::vector<pinecone::VectorRecord>> vectors = co_await group_vectors->lock();
    // Between leaving the group's list and landing in finished_groups, the records count as in
    // hand. A failure while waiting for that lock counts them as lost.
    in_hand += vectors->size();
    {
      runtime::Locked<std::vector<std::vector<pinecone::VectorRecord>>> finished =
          co_await finished_groups->lock();
      finished->push_back(*vectors);
    }
    in_hand -= vectors->size();
    co_await group_ready->send(kTick);  // fails only when nobody collects any more
  }

  boost::asio::awaitable<void> embed_take(std::vector<std::string> taken) {
    // Rounds up: 250 pieces give (250 + 99) / 100 = 3 groups, which the min below sizes as 100,
    // 100 and 50.
    const std::size_t group_count = (taken.size() + kGroupSize - 1) / kGroupSize;
    std::int32_t group_number = -1;
    for (std::size_t first = 0; first < taken.size(); first += kGroupSize) {
      ++group_number;
      report_progress("Progress",
                      static_cast<float>(group_number) / static_cast<float>(group_count));
      const std::size_t size = std::min(kGroupSize, taken.size() - first);
      // Move iterators take each group's strings out of `taken` instead of copying them.
      const auto group_begin = std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(first));
      std::vector<std::string> group(group_begin, group_begin + static_cast<std::ptrdiff_t>(size));
      co_await embed_group(std::move(group));
    }
  }
};

}  // namespace

// The task's own member goes into embed_piece. A second member of the same wait group, made with
// another(), goes to start_upload_task with the task. The tally is shared once more because the
// original is moved into embed_piece.
void start_embed_piece(const runtime::Executor& executor, std::string openai_key,
                       std::string piece, std::shared_ptr<GroupVectors> group_vectors,
                       runtime::WaitGroup::Member member, std::shared_ptr<UploadTally> tally) {
  runtime::WaitGroup::Member hold = member.another();
  std::shared_ptr<UploadTally> tally_share = tally;
  start_upload_task(executor,
                    embed_piece(std::move(openai_key), std::move(piece), std::move(group_vectors),
                                std::move(member), std::move(tally)),
                    "embed_piece", std::move(tally_share), std::move(hold),
                    UploadTaskStart::kDeferred);
}

boost::asio::awaitable<void> embedding_coordinator(
    runtime::Receiver<Tick> pieces_ready, std::shared_ptr<PendingPieces> pending_pieces,
    std::string openai_key, std::shared_ptr<FinishedGroups> finished_groups,
    runtime::Sender<Tick> group_ready, runtime::WaitGroup::Member member,
    std::shared_ptr<UploadTally> tally) {
  // Binds the real embedding starter and the form's progress output.
  return coordinate_embeddings(std::move(pieces_ready), std::move(pending_pieces),
                               std::move(openai_key), std::move(finished_groups),
                               std::move(group_ready), std::move(member), std::move(tally),
                               start_embed_piece, form::report_progress);
}

boost::asio::awaitable<void> coordinate_embeddings(
    runtime::Receiver<Tick> pieces_ready_in, std::shared_ptr<PendingPieces> pending_pieces_in,
    std::string openai_key_in, std::shared_ptr<FinishedGroups> finished_groups_in,
    runtime::Sender<Tick> group_ready_in, runtime::WaitGroup::Member member_in,
    std::shared_ptr<UploadTally> tally, EmbeddingStarter start_embedding,
    ProgressReporter report_progress) {
  // Locals go in reverse: the member first, the group_ready sender last, so
  // whoever sees group_ready close finds the member gone (see runtime/task.h).
  runtime::Sender<Tick> group_ready = std::move(group_ready_in);
  std::shared_ptr<FinishedGroups> finished_groups = std::move(finished_groups_in);
  std::string openai_key = std::move(openai_key_in);
  std::shared_ptr<PendingPieces> pending_pieces = std::move(pending_pieces_in);
  runtime::Receiver<Tick> pieces_ready = std::move(pieces_ready_in);
  runtime::WaitGroup::Member member = std::move(member_in);

  // Every group wait group and every embedding task is made on this coroutine's own executor.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  // Declared after group_ready and openai_key, so it is destroyed before the locals that its
  // pointers reach.
  Coordinator coordinator{finished_groups, &group_ready, &openai_key, std::move(tally),
                          std::move(start_embedding), std::move(report_progress), executor};
  for (;;) {
    const std::optional<Tick> tick = co_await pieces_ready.receive();
    // receive yields no tick once pieces_ready is closed, which ends the coordinator.
    if (!tick) break;
    std::vector<std::string> taken;
    {
      runtime::Locked<std::vector<std::string>> pending = co_await pending_pieces->lock();
      // The swap empties the shared list in the same locked step, so pieces appended later go into
      // a fresh list and no piece is taken twice.
      taken.swap(*pending);
    }
    // An earlier take collected this tick's pieces.
    if (taken.empty()) continue;
    // The pieces are counted in hand before any group starts, so a failure anywhere in embed_take
    // leaves the pieces not yet started counted as lost.
    coordinator.in_hand += taken.size();
    co_await coordinator.embed_take(std::move(taken));
  }
  // Released explicitly on the normal path. On a failure, the reverse order of the locals still
  // drops the member before group_ready.
  member.release();
}

}  // namespace sheafline
