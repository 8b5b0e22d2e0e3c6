// What the executable says and how it ends when some data of the tree cannot
// reach the index, against the stand-in services.

#include <filesystem>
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

using testing::EnvironmentChanges;
using testing::ProcessOutcome;

class SkippedDataTest : public testing::StandinsTreeTest {
 protected:
  ProcessOutcome run(std::string_view token, const std::vector<std::string>& options = {}) const {
    // Runs against the fixture's own directory; run_in lets a test pass any other path as --dir.
    return run_in(directory_, token, options);
  }

  static ProcessOutcome run_in(const std::filesystem::path& dir, std::string_view token,
                               const std::vector<std::string>& options = {}) {
    // Unlike the other fixtures, no retry setting is added, and the token is chosen by each test.
    EnvironmentChanges environment{{"SHEAFLINE_CHILD_RUN", "1"},
                                   {"QUILLBAY_TOKEN", std::string(token)}};
    // emplace keeps the two fixed entries if the settings name them too.
    for (const auto& [name, value] : standins_->settings()) environment.emplace(name, value);
    // There is no --delimiter unless a test passes one in `options`.
    std::vector<std::string> args{"--dir", dir.string(), "--fileextensions", "md"};
    args.insert(args.end(), options.begin(), options.end());
    return testing::run_process(SHEAFLINE_EXECUTABLE, args, environment);
  }

  // Counts requests whose host begins with `host_start`, so one prefix covers every host of a
  // service.
  static std::size_t requests_to(std::string_view host_start) {
    std::size_t count = 0;
    for (const standins::RecordedRequest& request : standins_->requests()) {
      if (request.host.starts_with(host_start)) ++count;
    }
    return count;
  }
};

TEST_F(SkippedDataTest, LatinOneNoteIsSaidInDelimiterModeAndTheRunEndsIncomplete) {
  // With the "|" delimiter, good.md yields the two pieces "alpha" and "beta".
  file("good.md", "alpha|beta");
  // These bytes are not valid UTF-8 text, so delimiter mode skips the whole file.
  file("latin1.md", "caf\xE9 cr\xE8me");
  const ProcessOutcome outcome = run(standins::kDemoToken, {"--delimiter", "|"});
  EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
  // The message names the file by its native path and is the only line on the error stream.
  EXPECT_EQ(outcome.err, fmt::format("Skipped file: {}: not valid UTF-8 text\n",
                                     (directory_ / "latin1.md").native()));
  // Only good.md's two pieces are counted; the skipped file adds none, yet the exit status is 1.
  EXPECT_TRUE(outcome.out.ends_with("2 vectors upserted\n")) << outcome.out;
  EXPECT_EQ(stored_contents(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(SkippedDataTest, LatinOneNoteIsKeptInLengthMode) {
  file("good.md", "alpha|beta");
  file("latin1.md", "caf\xE9");
  // No --delimiter: good.md stays one piece with its "|" kept, and the invalid file is stored
  // rather than skipped.
  const ProcessOutcome outcome = run(standins::kDemoToken);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(outcome.out.ends_with("2 vectors upserted\n")) << outcome.out;
  // The invalid byte is stored as the bytes shown here, the file is not reported, and the exit
  // status is 0.
  EXPECT_EQ(stored_contents(), (std::vector<std::string>{"alpha|beta", "caf\xEF\xBF\xBD"}));
}

TEST_F(SkippedDataTest, DirWhoseStatusCannotBeReadIsSaidAndTheRunEndsIncomplete) {
  file("notes.md", "text");
  // The link points at itself, so resolving it never ends and the system reports the loop.
  std::filesystem::create_symlink(directory_ / "loop", directory_ / "loop");
  struct Case {
    const char* what;
    std::filesystem::path dir;
    std::string reason;  // empty when nothing is said
  };
  // Each case's dir cannot be read in a different way; "missing" expects no message at all, so an
  // absent directory is not reported.
  const Case cases[] = {
      {"a link loop", directory_ / "loop", "Too many levels of symbolic links"},
      {"a path through a file", directory_ / "notes.md/sub", "Not a directory"},
      {"a name too long", directory_ / std::string(256, 'n'), "File name too long"},
      {"not there", directory_ / "missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessOutcome outcome = run_in(c.dir, standins::kDemoToken);
    // The status is 1 exactly when a message is expected, and 0 for the silent missing case.
    EXPECT_EQ(outcome.exit_status, c.reason.empty() ? 0 : 1) << outcome.err;
    EXPECT_EQ(outcome.err, c.reason.empty() ? std::string()
                                            : fmt::format("Skipped directory: {}: {}\n",
                                                          c.dir.native(), c.reason));
    // No case reads a file, so every run reports zero vectors.
    EXPECT_TRUE(outcome.out.ends_with("0 vectors upserted\n")) << outcome.out;
  }
}

TEST_F(SkippedDataTest, ProjectNameThatIsNoHostLabelEndsTheRunBeforeAnyEmbedding) {
  // The key's account reports project "bad.name", which has a dot; the user below says "proj", and
  // the expected message names "bad.name … from the account check", so the name is taken from that
  // check.
  standins_->add_pinecone_key({.key = "pc-bad-project", .environment = "demo-env",
                               .project_name = "bad.name"});
  standins_->add_user("t", {{"OpenAIApiKey", standins::kDemoOpenAIApiKey},
                            {"PineconeApiKey", "pc-bad-project"},
                            {"PineconeEnvironment", "demo-env"},
                            {"PineconeIndex", standins::kDemoIndex},
                            {"PineconeProjectName", "proj"},
                            {"TopK", 3},
                            {"Uid", "uid-1"}});
  file("note.md", "text");
  const ProcessOutcome outcome = run("t");
  // Status 101, not the 1 that a skipped file gives, and nothing reaches the standard output.
  EXPECT_EQ(outcome.exit_status, 101) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Pinecone index handle not made: the Pinecone project name is not "
                             "usable in a host name (letters, digits and inner hyphens only, at "
                             "most 63): \"bad.name\", from the account check"),
            std::string::npos)
      << outcome.err;
  // The run stops before any piece is embedded.
  EXPECT_EQ(requests_to("openai."), 0u);
  // The account lookup and the account check; no index description.
  EXPECT_EQ(standins_->requests().size(), 2u);
}

}  // namespace
}  // namespace sheafline
