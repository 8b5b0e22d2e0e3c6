/*
 * Runs coordinate_embeddings on its own on a four-thread runtime and checks what it reports and
 * hands on. run_coordinator appends each file's pieces to the shared pending list and sends one
 * tick per file before the coordinator starts. It then counts group-ready ticks until that channel
 * closes, and finally reads the finished groups and what the recording seams saw. Embedding tasks
 * are the fakes from EmbeddingRecorder, each adding a record whose content is its piece. Expected
 * progress values are built by hand from group sizes and compared exactly.
 */
#include "pipeline/embedding_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_steps.h"
#include "runtime/runtime_test_support.h"
#include "runtime/task.h"

namespace sheafline {
namespace {

using boost::asio::awaitable;
using runtime::testing::build_runtime;
using runtime::testing::run_to_end;
using testing::EmbeddingRecorder;

// One call to the progress reporter: the bar's name and its fraction, compared with exact float
// equality.
struct ProgressValue {
  std::string bar;
  float fraction;
  bool operator==(const ProgressValue&) const = default;
};

// What one run of the coordinator showed.
struct CoordinatorRun {
  std::vector<ProgressValue> progress;
  // Finished groups as the upload side would read them, one per group the coordinator closed.
  std::vector<std::vector<pinecone::VectorRecord>> groups;
  std::size_t group_ticks = 0;
  // Members of the upload's wait group left when group_ready closed.
  std::size_t members_at_close = 0;
  // Pieces in the order the starter received them, with start_times stamped alongside each.
  std::vector<std::string> started;
  std::vector<std::chrono::steady_clock::time_point> start_times;
};

// Shared by the seams and the test. The seams may run on any of the runtime's threads, so the
// mutex guards the lists.
struct Recorder {
  std::mutex mutex;
  std::vector<ProgressValue> progress;  // guarded by mutex
  std::vector<std::chrono::steady_clock::time_point> start_times;  // guarded by mutex
  EmbeddingRecorder embeddings;
  explicit Recorder(bool succeeds) : embeddings(succeeds) {}
};

std::vector<std::string> numbered_pieces(const std::string& prefix, std::size_t count) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(fmt::format("{}{}", prefix, i));
  return pieces;
}

// The coordinator's seams, made outside any coroutine: they record what the
// coordinator hands them.
EmbeddingStarter recording_starter(std::shared_ptr<Recorder> recorder) {
  // The time is stamped before the fake embedding task starts, so the spacing checked later is
  // between the coordinator's own starts.
  return [recorder](const runtime::Executor& on, std::string /*key*/, std::string piece,
                    std::shared_ptr<GroupVectors> vectors, runtime::WaitGroup::Member member,
                    std::shared_ptr<UploadTally> /*tally*/) {
    {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->start_times.push_back(std::chrono::steady_clock::now());
    }
    recorder->embeddings.start(on, std::move(piece), std::move(vectors), std::move(member));
  };
}

ProgressReporter recording_reporter(std::shared_ptr<Recorder> recorder) {
  return [recorder](std::string_view bar, float fraction) {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->progress.push_back({std::string(bar), fraction});
  };
}

// Appends each list of `files` to the pending pieces with its tick, as file
// tasks do, all before the coordinator starts; then runs the coordinator to
// its end and collects what reached the upload's side.
awaitable<CoordinatorRun> run_coordinator(std::vector<std::vector<std::string>> files,
                                          bool embeddings_succeed) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto recorder = std::make_shared<Recorder>(embeddings_succeed);
  auto upload_wait_group = runtime::WaitGroup::make(executor);
  auto finished_groups = std::make_shared<FinishedGroups>();
  auto pending_pieces = std::make_shared<PendingPieces>();
  runtime::ChannelEnds<Tick> pieces_ready = runtime::make_channel<Tick>(executor, kTickCapacity);
  runtime::ChannelEnds<Tick> group_ready = runtime::make_channel<Tick>(executor, kTickCapacity);
  // Every append and tick happens before the coordinator exists, so a single take may find the
  // pieces of several files.
  for (std::vector<std::string>& pieces : files) {
    {
      runtime::Locked<std::vector<std::string>> pending = co_await pending_pieces->lock();
      pending->insert(pending->end(), pieces.begin(), pieces.end());
    }
    co_await pieces_ready.sender.send(kTick);
  }
  // Closing the sending side lets the coordinator end once it has received the queued ticks.
  pieces_ready.sender.release();

  EmbeddingStarter start = recording_starter(recorder);
  ProgressReporter report = recording_reporter(recorder);
  runtime::start_task(executor,
                      coordinate_embeddings(std::move(pieces_ready.receiver), pending_pieces,
                                            "sk-key", finished_groups,
                                            std::move(group_ready.sender), upload_wait_group->join(),
                                            std::make_shared<UploadTally>(), start, report),
                      "embedding_coordinator");
  // From here the coordinator holds the only reference to the pending list.
  pending_pieces.reset();

  CoordinatorRun run;
  while (co_await group_ready.receiver.receive()) ++run.group_ticks;
  run.members_at_close = upload_wait_group->member_count();
  {
    runtime::Locked<std::vector<std::vector<pinecone::VectorRecord>>> finished =
        co_await finished_groups->lock();
    run.groups = *finished;
  }
  std::lock_guard<std::mutex> lock(recorder->mutex);
  run.progress = recorder->progress;
  run.start_times = recorder->start_times;
  run.started = recorder->embeddings.pieces();
  co_return run;
}

// The values that a take of `size` pieces reports, written out by hand for
// each group: "Progress" then every piece's "Sub-Progress".
std::vector<ProgressValue> take_values(const std::vector<float>& progress,
                                       const std::vector<std::size_t>& group_sizes) {
  // For group g this gives one "Progress" value of progress[g], then one "Sub-Progress" value p
  // divided by the group's size for each piece p, starting at 0.
  std::vector<ProgressValue> values;
  for (std::size_t g = 0; g < group_sizes.size(); ++g) {
    values.push_back({"Progress", progress[g]});
    for (std::size_t p = 0; p < group_sizes[g]; ++p) {
      values.push_back({"Sub-Progress", static_cast<float>(p) / static_cast<float>(group_sizes[g])});
    }
  }
  return values;
}

std::vector<std::string> contents(const std::vector<pinecone::VectorRecord>& group) {
  std::vector<std::string> texts;
  texts.reserve(group.size());
  // Sorted, because the fake embedding tasks add their records in whatever order they finish.
  for (const pinecone::VectorRecord& record : group) texts.push_back(record.metadata->at("content"));
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(EmbeddingCoordinatorTest, ProgressAndGroupsOfOneTake) {
  struct Case {
    std::size_t pieces;
    std::vector<float> progress;
    std::vector<std::size_t> group_sizes;
  };
  // Groups hold at most 100 pieces, and the Progress of group g is g divided by the number of
  // groups. For example, 250 pieces give groups of 100, 100 and 50, reported as 0, 1/3 and 2/3.
  const Case cases[] = {
      {1, {0.0F}, {1}},
      {100, {0.0F}, {100}},
      {101, {0.0F, 0.5F}, {100, 1}},
      {250, {0.0F, 1.0F / 3.0F, 2.0F / 3.0F}, {100, 100, 50}},
  };
  std::unique_ptr<runtime::Runtime> runtime = build_runtime(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} pieces", c.pieces));
    const std::vector<std::string> pieces = numbered_pieces("p", c.pieces);
    const CoordinatorRun run = run_to_end(*runtime, run_coordinator({pieces}, true));
    EXPECT_EQ(run.progress, take_values(c.progress, c.group_sizes));
    EXPECT_EQ(run.started, pieces);
    ASSERT_EQ(run.groups.size(), c.group_sizes.size());
    EXPECT_EQ(run.group_ticks, c.group_sizes.size());
    std::size_t first = 0;
    for (std::size_t g = 0; g < run.groups.size(); ++g) {
      std::vector<std::string> expected(pieces.begin() + static_cast<std::ptrdiff_t>(first),
                                        pieces.begin() + static_cast<std::ptrdiff_t>(first + c.group_sizes[g]));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(contents(run.groups[g]), expected) << "group " << g;
      first += c.group_sizes[g];
    }
    // Every wait-group member handed to an embedding must already be released when group_ready
    // closes.
    EXPECT_EQ(run.members_at_close, 0U);
    // No two starts within one millisecond of the steady clock.
    for (std::size_t i = 1; i < run.start_times.size(); ++i) {
      ASSERT_LT(std::chrono::floor<std::chrono::milliseconds>(run.start_times[i - 1]),
                std::chrono::floor<std::chrono::milliseconds>(run.start_times[i]))
          << "start " << i;
    }
  }
}

TEST(EmbeddingCoordinatorTest, SpotValuesOfTheBars) {
  std::unique_ptr<runtime::Runtime> runtime = build_runtime(4);
  const CoordinatorRun run = run_to_end(*runtime, run_coordinator({numbered_pieces("p", 150)}, true));
  // 150 pieces make groups of 100 and 50, so 2 + 150 values. Index 0 is Progress 0, indexes 1 to
  // 100 are 0/100 to 99/100, index 101 is Progress 0.5, and indexes 102 to 151 are 0/50 to 49/50.
  ASSERT_EQ(run.progress.size(), 152U);
  EXPECT_EQ(run.progress[2], (ProgressValue{"Sub-Progress", 0.01F}));
  EXPECT_EQ(run.progress[100], (ProgressValue{"Sub-Progress", 0.99F}));
  EXPECT_EQ(run.progress[101], (ProgressValue{"Progress", 0.5F}));
  EXPECT_EQ(run.progress[103], (ProgressValue{"Sub-Progress", 0.02F}));
  EXPECT_EQ(run.progress[151], (ProgressValue{"Sub-Progress", 0.98F}));
}

TEST(EmbeddingCoordinatorTest, OneTakeCollectsEveryFileAppendedBeforeIt) {
  std::unique_ptr<runtime::Runtime> runtime = build_runtime(4);
  const CoordinatorRun run =
      run_to_end(*runtime, run_coordinator({{"a0", "a1", "a2"}, {"b0", "b1"}}, true));
  // The second tick finds the list empty and causes nothing.
  EXPECT_EQ(run.progress, take_values({0.0F}, {5}));
  // Pieces start in the order the files appended them.
  EXPECT_EQ(run.started, (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));
  ASSERT_EQ(run.groups.size(), 1U);
  EXPECT_EQ(run.group_ticks, 1U);
}

TEST(EmbeddingCoordinatorTest, NoTickAndFailedEmbeddings) {
  std::unique_ptr<runtime::Runtime> runtime = build_runtime(4);
  {
    SCOPED_TRACE("no tick");
    // With no file, pieces_ready closes before any tick, so the coordinator reports nothing and
    // finishes no group.
    const CoordinatorRun run = run_to_end(*runtime, run_coordinator({}, true));
    EXPECT_TRUE(run.progress.empty());
    EXPECT_TRUE(run.groups.empty());
    EXPECT_EQ(run.group_ticks, 0U);
    EXPECT_EQ(run.members_at_close, 0U);
  }
  {
    SCOPED_TRACE("every embedding failed");
    // The failing fakes add no record, yet the take still finishes one group, left empty, and
    // sends its tick.
    const CoordinatorRun run = run_to_end(*runtime, run_coordinator({{"x", "y"}}, false));
    ASSERT_EQ(run.groups.size(), 1U);
    EXPECT_TRUE(run.groups[0].empty());
    EXPECT_EQ(run.group_ticks, 1U);
  }
}

}  // namespace
}  // namespace sheafline
