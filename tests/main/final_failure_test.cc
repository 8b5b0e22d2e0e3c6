// Failures that another try cannot change, through the real executable: the
// request is sent once, its piece is said lost, and the rest goes on.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/demo.h"
#include "standins/standins.h"
#include "support/process.h"
#include "support/standins_tree_test.h"

namespace sheafline {
namespace {

using standins::Fault;
using standins::FaultAction;
using standins::RecordedRequest;
using testing::EnvironmentChanges;
using testing::ProcessOutcome;

// Fixture for runs whose failures a retry cannot fix; its helpers count the requests that
// standins_ recorded during the child run.
class FinalFailureTest : public testing::StandinsTreeTest {
 protected:
  // Runs the child with the demo account on the directory's ".md" files, cut
  // at "|", with `extra` in its environment.
  ProcessOutcome run(const EnvironmentChanges& extra) const {
    // The fixed entries go in first, so the emplace on the next line cannot replace them when
    // standins_->settings() names the same variable.
    EnvironmentChanges environment{{"SHEAFLINE_CHILD_RUN", "1"},
                                   {"QUILLBAY_TOKEN", std::string(standins::kDemoToken)},
                                   {"SHEAFLINE_RETRY_BASE_MS", "1"}};
    // emplace leaves an existing name alone, so a setting from standins_ only adds variables that
    // are not already set.
    for (const auto& [name, value] : standins_->settings()) environment.emplace(name, value);
    // operator[] overwrites, so `extra` wins over both the fixed entries and the settings; the
    // first case uses it to set SHEAFLINE_MAX_REPLY_BYTES to 4096.
    for (const auto& [name, value] : extra) environment[name] = value;
    return testing::run_process(SHEAFLINE_EXECUTABLE,
                                {"--dir", directory_.string(), "--fileextensions", "md", "--delimiter", "|"},
                                environment);
  }

  // How many embeddings requests carried each input.
  static std::map<std::string, int> embeddings_inputs() {
    // Keyed by the body's "input" string, so the test can show that each piece went out exactly
    // once, including the one that failed.
    std::map<std::string, int> inputs;
    for (const RecordedRequest& request : standins_->requests()) {
      if (!request.host.starts_with("openai.")) continue;
      // The body must be JSON with a string "input" member; otherwise at() or get() throws and the
      // test fails.
      ++inputs[nlohmann::json::parse(request.body).at("input").get<std::string>()];
    }
    return inputs;
  }

  // Compares the whole host name, unlike the prefix match used for the embeddings host above.
  static std::size_t requests_to(std::string_view host) {
    std::size_t count = 0;
    for (const RecordedRequest& request : standins_->requests()) count += request.host == host ? 1 : 0;
    return count;
  }
};

TEST_F(FinalFailureTest, AnEmbeddingsRequestThatCannotSucceedIsSentOnce) {
  // The redirect target is a different host from the embeddings one, so any request recorded there
  // means the run followed the redirect and sent its key along.
  const std::string embeddings = standins_->url("openai.localhost", "/v1/embeddings");
  const std::string elsewhere = standins_->url("echo.localhost", "/v1/embeddings");
  struct Case {
    const char* name;
    Fault fault;
    EnvironmentChanges environment;
    std::string reason;
  };
  // times is 1, so only the first embeddings request gets the 8192-byte body, twice the 4096-byte
  // bound that its case sets.
  Fault large;
  large.endpoint = "embeddings";
  large.times = 1;
  large.action = FaultAction::kReply;
  large.body_size = 8192;
  Fault redirect;
  redirect.endpoint = "embeddings";
  redirect.times = 1;
  redirect.action = FaultAction::kReply;
  redirect.status = 307;
  redirect.headers = {{"Location", elsewhere}};
  // The bound leaves room for every other reply of the run.
  const Case cases[] = {
      {"a reply past the bound", large, {{"SHEAFLINE_MAX_REPLY_BYTES", "4096"}},
       "the reply is larger than 4096 bytes"},
      {"a redirect to another host", redirect, {},
       fmt::format("a redirect to another address ({}) was refused", elsewhere)},
  };
  // With "|" as the delimiter this gives two pieces, "one" and "two"; one meets the fault and the
  // other is stored, hence "1 vectors upserted".
  file("a.md", "one|two");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case so that the request counts below cover this run only.
    standins_->reset();
    standins_->add_fault(c.fault);
    const ProcessOutcome outcome = run(c.environment);
    // The run still ends with status 1, even though it carried on past the lost piece.
    EXPECT_EQ(outcome.exit_status, 1) << outcome.err;
    EXPECT_EQ(outcome.err, fmt::format("Failed to embed piece: POST {}: {}\n", embeddings, c.reason));
    // ends_with, because progress lines come before the count.
    EXPECT_TRUE(outcome.out.ends_with("\n1 vectors upserted\n")) << outcome.out;
    // Each input was counted once, so the failed piece was not sent again.
    EXPECT_EQ(embeddings_inputs(), (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
    EXPECT_EQ(requests_to("echo.localhost"), 0u) << "the key went to another host";
  }
}

}  // namespace
}  // namespace sheafline
