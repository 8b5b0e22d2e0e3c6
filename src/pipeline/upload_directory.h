#ifndef SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_
#define SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/user.h"
#include "form/progress.h"
#include "arguments/upload_args.h"
#include "pinecone/index_handle.h"
#include "pinecone/vector_record.h"
#include "pipeline/embedding_coordinator.h"
#include "pipeline/file_task.h"
#include "pipeline/shared_lists.h"
#include "pipeline/upload_tally.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/wait_group.h"

namespace sheafline {

// Uploads the directory of `args` into the index and returns what became of
// the pieces: the records that the index accepted and what was lost. Runs inside the calling task:
// the walk blocks that task's thread while file tasks run on the others.
// A walked path that is not valid UTF-8 ends it with an exception. Returns
// only when every task that it started has ended.
boost::asio::awaitable<UploadOutcome> upload_directory(UploadArgs args, User user,
                                                       pinecone::IndexHandle index);

// Starts the upsert task of one tick's groups on `executor`.
using UpsertStarter = std::function<void(
    const runtime::Executor& executor, std::vector<std::vector<pinecone::VectorRecord>> batch,
    std::shared_ptr<const pinecone::IndexHandle> index, std::shared_ptr<const UploadArgs> args,
    runtime::WaitGroup::Member member, std::shared_ptr<UploadTally> tally)>;

// The starter of the real upsert task, upsert_groups.
void start_upsert_groups(const runtime::Executor& executor,
                         std::vector<std::vector<pinecone::VectorRecord>> batch,
                         std::shared_ptr<const pinecone::IndexHandle> index,
                         std::shared_ptr<const UploadArgs> args, runtime::WaitGroup::Member member,
                         std::shared_ptr<UploadTally> tally);

// The coordinator task, made from what the upload hands it.
using CoordinatorTask = std::function<boost::asio::awaitable<void>(
    runtime::Receiver<Tick> pieces_ready, std::shared_ptr<PendingPieces> pending_pieces,
    std::string openai_key, std::shared_ptr<FinishedGroups> finished_groups,
    runtime::Sender<Tick> group_ready, runtime::WaitGroup::Member member,
    std::shared_ptr<UploadTally> tally)>;

// The steps of the upload that reach beyond the process and the form, each
// replaceable so that the pipeline can run without them.
struct UploadSteps {
  PieceReader read_pieces = sheafline::read_pieces;
  EmbeddingStarter start_embedding = start_embed_piece;
  ProgressReporter report_progress = form::report_progress;
  UpsertStarter start_upsert = start_upsert_groups;
  // When set, runs in place of the coordinator (start_embedding and
  // report_progress then go unused): a test's own count of what the
  // coordinator is handed.
  CoordinatorTask coordinator;
};

// upload_directory with its steps given.
boost::asio::awaitable<UploadOutcome> upload_directory_with(UploadArgs args, User user,
                                                            pinecone::IndexHandle index,
                                                            UploadSteps steps);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_
