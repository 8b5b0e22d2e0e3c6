#ifndef SHEAFLINE_PIPELINE_EMBEDDING_COORDINATOR_H_
#define SHEAFLINE_PIPELINE_EMBEDDING_COORDINATOR_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pipeline/shared_lists.h"
#include "pipeline/upload_tally.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/wait_group.h"

namespace sheafline {

// Starts the embedding task of one piece on `executor`, handing it the key,
// the piece, the group's list, a member of the group's wait group and the
// tally. Called by the coordinator once per piece.
using EmbeddingStarter =
    std::function<void(const runtime::Executor& executor, std::string openai_key,
                       std::string piece, std::shared_ptr<GroupVectors> group_vectors,
                       runtime::WaitGroup::Member member, std::shared_ptr<UploadTally> tally)>;

// Shows a progress bar's new value: the bar's description and the fraction.
using ProgressReporter = std::function<void(std::string_view description, float fraction)>;

// The starter of the real embedding task, embed_piece.
void start_embed_piece(const runtime::Executor& executor, std::string openai_key,
                       std::string piece, std::shared_ptr<GroupVectors> group_vectors,
                       runtime::WaitGroup::Member member, std::shared_ptr<UploadTally> tally);

// The one task that turns pending pieces into finished groups. On every tick
// of `pieces_ready` it takes all of `pending_pieces` and works through them
// in groups of at most 100: one embedding start per piece, a pause of
// 3,333 ns after each, then a wait for the group's tasks; the group's records
// are appended to `finished_groups` and one tick is sent on `group_ready`.
// "Progress" goes over the groups of a take and "Sub-Progress" over the
// pieces of a group (neither reaches 1). Ends when `pieces_ready` is closed,
// releasing `member` first and `group_ready` last, which closes it.
boost::asio::awaitable<void> embedding_coordinator(
    runtime::Receiver<Tick> pieces_ready, std::shared_ptr<PendingPieces> pending_pieces,
    std::string openai_key, std::shared_ptr<FinishedGroups> finished_groups,
    runtime::Sender<Tick> group_ready, runtime::WaitGroup::Member member,
    std::shared_ptr<UploadTally> tally);

// The coordinator with its embedding start and its progress output given,
// so that it can run without network or form.
boost::asio::awaitable<void> coordinate_embeddings(
    runtime::Receiver<Tick> pieces_ready, std::shared_ptr<PendingPieces> pending_pieces,
    std::string openai_key, std::shared_ptr<FinishedGroups> finished_groups,
    runtime::Sender<Tick> group_ready, runtime::WaitGroup::Member member,
    std::shared_ptr<UploadTally> tally, EmbeddingStarter start_embedding,
    ProgressReporter report_progress);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_EMBEDDING_COORDINATOR_H_
