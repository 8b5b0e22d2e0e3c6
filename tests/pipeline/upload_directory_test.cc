/*
 * Runs upload_directory_with over a temporary tree, with every step that leaves the process
 * replaced. Embeddings go to the recording fake, progress reports to a counter, and upserts to
 * slow_upsert, which holds its wait-group member through a short pause. Each test builds files,
 * calls outcome or upload, and checks the UploadOutcome counts together with what reached the fake
 * steps. Several tests capture standard error to check the lines written for skipped files and
 * directories and the reports of failed tasks. The last test swaps the coordinator for
 * counting_coordinator so that ten thousand files can be checked for lost or repeated pieces.
 */
#include "pipeline/upload_directory.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/one_line.h"
#include "fake_steps.h"
#include "runtime/pause.h"
#include "runtime/runtime_test_support.h"
#include "runtime/task.h"
#include "temp_tree.h"

namespace sheafline {
namespace {

using boost::asio::awaitable;
using runtime::testing::build_runtime;
using runtime::testing::run_to_end;
using testing::EmbeddingRecorder;
using testing::record_of;
using testing::DeepChain;
using testing::TempTree;
using Batch = std::vector<std::vector<pinecone::VectorRecord>>;

// What reached the upsert tasks. Thread-safe.
struct UpsertRecorder {
  std::mutex mutex;
  std::vector<Batch> batches;  // guarded by mutex
  // started counts calls of start_upsert and ended counts slow_upsert tasks that finished; equal
  // counts mean no upsert was still running.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  // Every record's content with the number of upserts that carried it.
  std::map<std::string, int> contents() {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, int> seen;
    for (const Batch& batch : batches) {
      for (const auto& group : batch) {
        for (const auto& record : group) ++seen[record.metadata->at("content")];
      }
    }
    return seen;
  }
};

// Keeps its groups after a pause, so that an upload that returned before
// its last upsert task ended would be seen.
// Every record counts as accepted by the index.
awaitable<void> slow_upsert(Batch batch, std::shared_ptr<UpsertRecorder> recorder,
                            std::shared_ptr<UploadTally> tally,
                            runtime::WaitGroup::Member member_in) {
  // The member is held for the whole task, pause included, so the upload's wait group cannot
  // finish before this batch is recorded.
  runtime::WaitGroup::Member member = std::move(member_in);
  co_await runtime::pause(std::chrono::milliseconds(3));
  for (const auto& group : batch) tally->upserted += group.size();
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->batches.push_back(std::move(batch));
  }
  // ended rises only after the batch is stored, so ended equal to started means every batch is
  // already in batches.
  ++recorder->ended;
}

// The pipeline with every step that leaves the process replaced.
class UploadTest : public ::testing::Test {
 protected:
  UploadSteps steps() {
    UploadSteps steps;
    // Each lambda captures the fixture's shared recorders by value, so tasks still running keep
    // them alive.
    steps.start_embedding = [embeddings = embeddings_](
                                const runtime::Executor& executor, std::string /*key*/,
                                std::string piece, std::shared_ptr<GroupVectors> vectors,
                                runtime::WaitGroup::Member member, std::shared_ptr<UploadTally>) {
      embeddings->start(executor, std::move(piece), std::move(vectors), std::move(member));
    };
    steps.report_progress = [progress_reports = progress_reports_](std::string_view, float) {
      ++*progress_reports;
    };
    steps.start_upsert = [upserts = upserts_](const runtime::Executor& executor, Batch batch,
                                              std::shared_ptr<const pinecone::IndexHandle>,
                                              std::shared_ptr<const UploadArgs>,
                                              runtime::WaitGroup::Member member,
                                              std::shared_ptr<UploadTally> tally) {
      // Counted before the task starts, so a task still running shows as started greater than
      // ended.
      ++upserts->started;
      runtime::start_task(
          executor, slow_upsert(std::move(batch), upserts, std::move(tally), std::move(member)),
          "slow_upsert");
    };
    return steps;
  }

  // By default only files ending in md under the tree's root are kept.
  UploadArgs args(std::vector<std::string> extensions = {"md"}) const {
    UploadArgs args;
    args.dir = tree_.root();
    args.fileextensions = std::move(extensions);
    return args;
  }

  // What became of the pieces.
  UploadOutcome outcome(UploadArgs args, UploadSteps steps) {
    pinecone::IndexHandle index(nullptr, "index", "pc-key", "env", pinecone::AccountInfo{});
    User user;
    user.OpenAIApiKey = "sk-key";
    return run_to_end(*runtime_, upload_directory_with(std::move(args), std::move(user),
                                                       std::move(index), std::move(steps)));
  }

  // The records that the (stand-in) index accepted.
  std::uint64_t upload(UploadArgs args, UploadSteps steps) {
    return outcome(std::move(args), std::move(steps)).upserted;
  }

  // Every upsert task has ended, and each of `pieces` was upserted once.
  void expect_each_upserted_once(const std::vector<std::string>& pieces) {
    // Equal counts show that no upsert task outlived the upload.
    EXPECT_EQ(upserts_->ended.load(), upserts_->started.load());
    std::map<std::string, int> expected;
    for (const std::string& piece : pieces) expected[piece] = 1;
    EXPECT_EQ(upserts_->contents(), expected);
  }

  TempTree tree_;
  std::unique_ptr<runtime::Runtime> runtime_ = build_runtime(4);
  std::shared_ptr<EmbeddingRecorder> embeddings_ = std::make_shared<EmbeddingRecorder>();
  std::shared_ptr<std::atomic<int>> progress_reports_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<UpsertRecorder> upserts_ = std::make_shared<UpsertRecorder>();
};

TEST_F(UploadTest, NothingToUpload) {
  {
    SCOPED_TRACE("empty tree");
    // With no file at all the upload ends with nothing upserted.
    EXPECT_EQ(upload(args(), steps()), 0U);
  }
  {
    SCOPED_TRACE("no file kept");
    // Neither file is kept: one lacks the md extension and the other lies under .git.
    tree_.file("a.txt", "text");
    tree_.file(".git/b.md", "text");
    EXPECT_EQ(upload(args(), steps()), 0U);
  }
  {
    SCOPED_TRACE("no file readable");
    // In delimiter mode this file's invalid byte makes it skipped. The files from the earlier
    // section are still in the tree.
    tree_.file("c.md", "not \xFF UTF-8");
    UploadArgs delimited = args();
    delimited.delimiter = "\n";
    EXPECT_EQ(upload(std::move(delimited), steps()), 0U);
  }
  // Across all three runs, no replaced step was ever reached.
  EXPECT_TRUE(embeddings_->pieces().empty());
  EXPECT_EQ(progress_reports_->load(), 0);
  EXPECT_EQ(upserts_->started.load(), 0);
}

TEST_F(UploadTest, MoreFilesTickingThanTheChannelHolds) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 150; ++i) {
    pieces.push_back(fmt::format("file {}", i));
    // 150 files spread over three directories, each holding one piece, which is its own text.
    tree_.file(fmt::format("d{}/f{}.md", i % 3, i), pieces.back());
  }
  // A link to a file starts no file task: its text would come twice.
  std::filesystem::create_symlink(tree_.root() / "d0/f0.md", tree_.root() / "link.md");

  // The link is not followed, so each file's single piece is upserted once, 150 in all.
  EXPECT_EQ(upload(args(), steps()), 150U);
  EXPECT_EQ(embeddings_->pieces().size(), 150U);
  expect_each_upserted_once(pieces);
  // A take reports one Progress per group besides one Sub-Progress per piece, so there are more
  // reports than pieces.
  EXPECT_GT(progress_reports_->load(), 150);
}

TEST_F(UploadTest, FailingFileTaskLeavesTheOthersCountedAndTheRunIncomplete) {
  tree_.file("good.md", "good");
  tree_.file("boom.md", "boom");
  UploadSteps failing = steps();
  // Throws for one file only; every other file goes through the real read_pieces.
  failing.read_pieces = [](const UploadArgs& upload_args, const std::filesystem::path& path) {
    if (path.filename() == "boom.md") throw std::runtime_error("cannot cut boom.md");
    return read_pieces(upload_args, path);
  };
  runtime::testing::StderrCapture capture;
  const UploadOutcome result = outcome(args(), std::move(failing));
  runtime_->release();  // every failure report is written by now
  const std::string reports = capture.finish();
  // The good file is still upserted, the failed task is counted, and the run counts as having lost
  // something.
  EXPECT_EQ(result.upserted, 1U);
  EXPECT_EQ(result.failed_tasks, 1U);
  EXPECT_TRUE(result.lost_any());
  expect_each_upserted_once({"good"});
  EXPECT_NE(reports.find("Task \"file_task\" failed: cannot cut boom.md"), std::string::npos)
      << reports;
}

TEST_F(UploadTest, FailingCoordinatorCountsThePiecesItHeldAsLost) {
  tree_.file("notes.md", "one|two|three");
  UploadArgs delimited = args();
  delimited.delimiter = "|";
  UploadSteps failing = steps();
  // The coordinator fails at its second start: the second and third pieces
  // never reach an embedding task.
  failing.start_embedding = [embeddings = embeddings_, starts = std::make_shared<int>(0)](
                                const runtime::Executor& executor, std::string /*key*/,
                                std::string piece, std::shared_ptr<GroupVectors> vectors,
                                runtime::WaitGroup::Member member, std::shared_ptr<UploadTally>) {
    if (++*starts == 2) throw std::runtime_error("no embedding start");
    embeddings->start(executor, std::move(piece), std::move(vectors), std::move(member));
  };
  runtime::testing::StderrCapture capture;
  const UploadOutcome result = outcome(std::move(delimited), std::move(failing));
  runtime_->release();
  const std::string reports = capture.finish();
  // The two pieces the coordinator held but never started count as lost, and nothing reaches the
  // index.
  EXPECT_EQ(result.upserted, 0U);
  EXPECT_EQ(result.failed_tasks, 1U);
  EXPECT_EQ(result.lost_pieces, 2U);
  EXPECT_NE(reports.find("Task \"embedding_coordinator\" failed: no embedding start"),
            std::string::npos)
      << reports;
}

TEST_F(UploadTest, FilesThatCannotBeCutAreSaidAndCounted) {
  tree_.file("good.md", "good");
  // The file's last byte is not valid UTF-8, so in delimiter mode the file gives no pieces.
  tree_.file("latin1.md", "caf\xE9");
  UploadArgs delimited = args();
  delimited.delimiter = "|";
  runtime::testing::StderrCapture capture;
  const UploadOutcome result = outcome(std::move(delimited), steps());
  const std::string lines = capture.finish();
  EXPECT_EQ(result.upserted, 1U);
  EXPECT_EQ(result.skipped_files, 1U);
  EXPECT_TRUE(result.lost_any());
  // One line per skipped file, with its path and the reason given by read_pieces.
  EXPECT_EQ(lines, fmt::format("Skipped file: {}: not valid UTF-8 text\n",
                               (tree_.root() / "latin1.md").native()));
}

TEST_F(UploadTest, DirectoriesThatCannotBeListedAreSaidAndCounted) {
  tree_.file("good.md", "good");
  // The chain is removed when it goes out of scope, before tree_ is.
  const DeepChain chain(tree_.root());
  const int refused = chain.first_refused_level();
  // Some level within the chain must pass PATH_MAX, or no directory would be refused.
  ASSERT_LE(refused, DeepChain::kLevels);
  runtime::testing::StderrCapture capture;
  const UploadOutcome result = outcome(args(), steps());
  const std::string lines = capture.finish();
  EXPECT_EQ(result.upserted, 1U);
  // Only the first refused directory is counted, since nothing below it can be listed.
  EXPECT_EQ(result.skipped_directories, 1U);
  EXPECT_TRUE(result.lost_any());
  // A path this long is cut, as every text in a line is.
  EXPECT_EQ(lines, fmt::format("Skipped directory: {}: File name too long\n",
                               one_line(chain.at(refused).native())));
}

TEST_F(UploadTest, WalkedPathThatIsNotUtf8EndsTheUpload) {
  // A file name holding a byte that is not valid UTF-8.
  tree_.file("bad-\xFF.md", "text");
  // Unlike a file whose text is not UTF-8, which is skipped, a path that is not UTF-8 ends the
  // whole upload with an exception.
  EXPECT_THROW(upload(args(), steps()), std::runtime_error);
}

// Stands in for the coordinator: takes the pending pieces on every tick and
// finishes one group of their records per take, with no embedding pause.
awaitable<void> counting_coordinator(runtime::Receiver<Tick> pieces_ready_in,
                                     std::shared_ptr<PendingPieces> pending_pieces_in,
                                     std::string /*openai_key*/,
                                     std::shared_ptr<FinishedGroups> finished_groups_in,
                                     runtime::Sender<Tick> group_ready_in,
                                     runtime::WaitGroup::Member member_in,
                                     std::shared_ptr<UploadTally> /*tally*/) {
  // Each argument moves into a local, so the frame owns it for the whole loop and the member is
  // released only when the coroutine ends.
  runtime::Sender<Tick> group_ready = std::move(group_ready_in);
  std::shared_ptr<FinishedGroups> finished_groups = std::move(finished_groups_in);
  std::shared_ptr<PendingPieces> pending_pieces = std::move(pending_pieces_in);
  runtime::Receiver<Tick> pieces_ready = std::move(pieces_ready_in);
  runtime::WaitGroup::Member member = std::move(member_in);
  for (;;) {
    const std::optional<Tick> tick = co_await pieces_ready.receive();
    if (!tick) break;
    std::vector<std::string> taken;
    {
      runtime::Locked<std::vector<std::string>> pending = co_await pending_pieces->lock();
      // The swap takes every pending piece at once and leaves the list empty for the file tasks
      // that append next.
      taken.swap(*pending);
    }
    // A tick whose pieces an earlier take already collected finds nothing and finishes no group.
    if (taken.empty()) continue;
    std::vector<pinecone::VectorRecord> group;
    group.reserve(taken.size());
    for (const std::string& piece : taken) group.push_back(record_of(piece));
    {
      runtime::Locked<Batch> finished = co_await finished_groups->lock();
      finished->push_back(std::move(group));
    }
    // The group is stored before its tick is sent, so whoever reads the tick finds the group.
    co_await group_ready.send(kTick);
  }
}

TEST_F(UploadTest, TenThousandFilesEachTakenOnce) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 10000; ++i) {
    pieces.push_back(fmt::format("{} first", i));
    pieces.push_back(fmt::format("{} second", i));
    // 10000 files in 100 directories, each holding two pieces cut at '|'.
    tree_.file(fmt::format("d{}/f{}.md", i % 100, i), fmt::format("{} first|{} second", i, i));
  }
  UploadArgs delimited = args();
  delimited.delimiter = "|";
  UploadSteps counting = steps();
  counting.coordinator = counting_coordinator;
  // 20000 records show that every piece of every file arrived, and expect_each_upserted_once
  // checks that none came twice.
  EXPECT_EQ(upload(std::move(delimited), std::move(counting)), 20000U);
  expect_each_upserted_once(pieces);
}

}  // namespace
}  // namespace sheafline
