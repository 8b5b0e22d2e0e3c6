// Whole uploads under load and under faults of the services, through the
// real executable against the stand-ins. Whatever happens, a run ends within
// its bound, every piece is either stored once or named by a failure line,
// the count line counts exactly what the index holds, and the exit status
// says whether anything was lost.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/demo.h"
#include "standins/standins.h"
#include "support/process.h"
#include "support/standins_tree_test.h"

namespace sheafline {
namespace {

using standins::Fault;
using standins::FaultAction;
using testing::EnvironmentChanges;
using testing::ProcessOutcome;

constexpr std::string_view kEmbedFailure = "Failed to embed piece: ";
constexpr std::string_view kUpsertFailure = "Failed to upload to index: ";

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// N of the last line, "N vectors upserted"; nothing without one.
std::optional<std::uint64_t> counted(const std::string& out) {
  constexpr std::string_view kTail = " vectors upserted\n";
  if (!out.ends_with(kTail)) return std::nullopt;
  const std::string_view head = std::string_view(out).substr(0, out.size() - kTail.size());
  const std::size_t line_end = head.rfind('\n');
  return std::stoull(std::string(head.substr(line_end == std::string_view::npos ? 0 : line_end + 1)));
}

class UploadLoadTest : public testing::StandinsTreeTest {
 protected:
  // `count` files of one piece each ("piece N"), in folders of 100; their
  // pieces.
  std::vector<std::string> small_files(int count) const {
    std::vector<std::string> pieces;
    for (int i = 0; i < count; ++i) {
      pieces.push_back(fmt::format("piece {}", i));
      file(fmt::format("folder-{}/note-{}.md", i / 100, i), pieces.back());
    }
    return pieces;
  }

  ProcessOutcome run(const std::vector<std::string>& options, EnvironmentChanges extra = {},
                     std::chrono::seconds limit = std::chrono::seconds(60)) const {
    EnvironmentChanges environment{{"SHEAFLINE_CHILD_RUN", "1"},
                                   {"QUILLBAY_TOKEN", std::string(standins::kDemoToken)},
                                   {"SHEAFLINE_RETRY_BASE_MS", "10"},
                                   {"SHEAFLINE_STALL_TIMEOUT_S", "2"}};
    for (const auto& [name, value] : standins_->settings()) environment.emplace(name, value);
    for (auto& [name, value] : extra) environment[name] = value;
    std::vector<std::string> args{"--dir", directory_.string(), "--fileextensions", "md"};
    args.insert(args.end(), options.begin(), options.end());
    return testing::run_process(SHEAFLINE_EXECUTABLE, args, environment, limit);
  }

  // Nothing silently lost, nothing counted twice: every stored content is one
  // of the pieces (each at most as often as it was cut), the count line
  // counts the stored records, each piece not stored has its failure line,
  // and the exit status is 1 exactly when a failure line was printed. Gives
  // the number of embedding failures.
  static std::size_t expect_accounted(const ProcessOutcome& outcome, std::vector<std::string> pieces) {
    EXPECT_NE(outcome.exit_status, -1) << "the run did not end by itself";
    const std::optional<std::uint64_t> count = counted(outcome.out);
    EXPECT_TRUE(count) << outcome.out.substr(outcome.out.size() > 500 ? outcome.out.size() - 500 : 0);
    const std::vector<std::string> contents = stored_contents();
    EXPECT_EQ(count.value_or(0), contents.size());
    std::sort(pieces.begin(), pieces.end());
    EXPECT_TRUE(std::includes(pieces.begin(), pieces.end(), contents.begin(), contents.end()))
        << "a stored content that is no piece, or one stored twice";
    const std::size_t embed_failures = occurrences(outcome.err, kEmbedFailure);
    const std::size_t upsert_failures = occurrences(outcome.err, kUpsertFailure);
    if (upsert_failures == 0) {
      EXPECT_EQ(contents.size() + embed_failures, pieces.size()) << outcome.err;
    }
    EXPECT_EQ(outcome.exit_status, embed_failures + upsert_failures > 0 ? 1 : 0) << outcome.err;
    return embed_failures;
  }

  static Fault embeddings_fault(FaultAction action, int times) {
    Fault fault;
    fault.endpoint = "embeddings";
    fault.action = action;
    fault.times = times;
    return fault;
  }

};


// 10,000 files take at least 10 s at one embedding start per millisecond,
// which keeps the run short under the sanitizers; the benchmark uploads more.
TEST_F(UploadLoadTest, TenThousandSmallFilesArriveOnce) {
  const std::vector<std::string> pieces = small_files(10'000);
  const ProcessOutcome outcome = run({}, {}, std::chrono::seconds(240));
  EXPECT_EQ(expect_accounted(outcome, pieces), 0u);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(UploadLoadTest, FilesOfAHundredMegabytesArriveWhole) {
  constexpr std::size_t kFileBytes = 100'000'000;
  constexpr std::size_t kLength = 8 << 20;  // blocks of 32 MiB: four pieces a file
  std::vector<std::string> pieces;
  for (int f = 0; f < 2; ++f) {
    std::string text;
    text.reserve(kFileBytes + 100);
    for (int line = 0; text.size() < kFileBytes; ++line) text += fmt::format("file {} line {}\n", f, line);
    text.resize(kFileBytes);
    file(fmt::format("large-{}.md", f), text);
    for (std::size_t at = 0; at < text.size(); at += 4 * kLength) pieces.push_back(text.substr(at, 4 * kLength));
  }
  const ProcessOutcome outcome = run({"--length", std::to_string(kLength)}, {}, std::chrono::seconds(240));
  EXPECT_EQ(expect_accounted(outcome, pieces), 0u);
  EXPECT_EQ(outcome.exit_status, 0);
}

// Faults that end before the tries do: every piece arrives in the end.
TEST_F(UploadLoadTest, PassingFaultsLoseNothing) {
  struct Case {
    const char* name;
    Fault fault;
  };
  Fault slow = embeddings_fault(FaultAction::kNone, 0);
  slow.delay_ms = 300;
  Fault throttled = embeddings_fault(FaultAction::kReply, 8);
  throttled.status = 429;
  throttled.body = R"({"error":{"message":"Rate limit reached"}})";
  Fault unavailable = throttled;
  unavailable.status = 503;
  unavailable.body = R"({"error":{"message":"Server busy"}})";
  Fault cut = embeddings_fault(FaultAction::kTruncate, 8);
  cut.status = 200;
  cut.body = R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":0,"total_tokens":0}})";
  const Case cases[] = {{"slow answers", slow},
                        {"a burst of 429", throttled},
                        {"a burst of 503", unavailable},
                        {"connections closed mid-reply", cut}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    std::filesystem::remove_all(directory_);
    const std::vector<std::string> pieces = small_files(20);
    // The first tries meet the faults; the second ones find them gone.
    standins_->add_fault(c.fault);
    const ProcessOutcome outcome = run({});
    EXPECT_EQ(expect_accounted(outcome, pieces), 0u) << outcome.err;
  }
}

// Faults that outlast every try: each piece is lost with its line, and the
// run still ends, counts what arrived and says that data was lost.
TEST_F(UploadLoadTest, LastingFaultsEndTheRunWithTheirLines) {
  struct Case {
    const char* name;
    Fault fault;
    EnvironmentChanges environment;
    std::string reason;
  };
  Fault oversized = embeddings_fault(FaultAction::kReply, 0);
  oversized.body_size = 100'000;
  // Ended by the stall time-out; libcurl measures the speed over several
  // seconds, so each of the five tries takes some 7 s even at 1 s.
  Fault silent = embeddings_fault(FaultAction::kNone, 0);
  silent.delay_ms = 600'000;
  Fault cut = embeddings_fault(FaultAction::kTruncate, 0);
  cut.body = std::string(2000, ' ') + "{}";
  Fault failing = embeddings_fault(FaultAction::kReply, 0);
  failing.status = 500;
  failing.body = R"({"error":{"message":"Server error"}})";
  const Case cases[] = {
      {"a body past the reply bound", oversized, {{"SHEAFLINE_MAX_REPLY_BYTES", "4096"}}, "larger than 4096 bytes"},
      {"no answer at all", silent, {{"SHEAFLINE_STALL_TIMEOUT_S", "1"}}, ""},
      {"every connection closed mid-reply", cut, {}, ""},
      {"every answer 500", failing, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    std::filesystem::remove_all(directory_);
    // One file of three pieces: one group, whose embeddings run at once.
    file("three.md", "one|two|three");
    const std::vector<std::string> pieces{"one", "two", "three"};
    standins_->add_fault(c.fault);
    const ProcessOutcome outcome = run({"--delimiter", "|"}, c.environment, std::chrono::seconds(120));
    EXPECT_EQ(expect_accounted(outcome, pieces), pieces.size());
    EXPECT_EQ(counted(outcome.out), 0u);
    if (!c.reason.empty()) {
      EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    }
  }
}

TEST_F(UploadLoadTest, LastingUpsertFailureIsReported) {
  const std::vector<std::string> pieces = small_files(5);
  Fault failing;
  failing.endpoint = "upsert";
  failing.action = FaultAction::kReply;
  failing.status = 503;
  failing.body = R"({"code":14,"message":"unavailable"})";
  standins_->add_fault(failing);
  const ProcessOutcome outcome = run({});
  expect_accounted(outcome, pieces);
  // One line per group; the files may come in one take or several.
  EXPECT_GE(occurrences(outcome.err, kUpsertFailure), 1u) << outcome.err;
  EXPECT_EQ(counted(outcome.out), 0u);
  EXPECT_EQ(outcome.exit_status, 1);
}

}  // namespace
}  // namespace sheafline
