// Runs the real executable as the child run against the stand-in services.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/standins.h"
#include "support/process.h"
#include "support/standins_tree_test.h"

namespace sheafline {
namespace {

using standins::Fault;
using standins::FaultAction;
using testing::EnvironmentChanges;
using testing::ProcessOutcome;

// Prefix of the line printed when the index description fails; the refused-key test checks that it
// is absent.
constexpr const char* kInvalidCredentials = "Invalid Pinecone Credentials: ";

// An account with the given Pinecone key, environment and index; ordered_json keeps the members in
// the order written here.
nlohmann::ordered_json user_with(std::string_view pinecone_key, std::string_view environment,
                                 std::string_view index) {
  return {{"OpenAIApiKey", "sk-test"},       {"PineconeApiKey", pinecone_key},
          {"PineconeEnvironment", environment}, {"PineconeIndex", index},
          {"PineconeProjectName", "proj"},   {"TopK", 3},
          {"Uid", "uid-1"}};
}

class UploadRunTest : public testing::StandinsTreeTest {
 protected:
  // `environment` is taken by value and filled by emplace, so any entry the caller passes wins
  // over the fixed ones and the settings.
  ProcessOutcome run(std::string_view token, EnvironmentChanges environment = {}) const {
    environment.emplace("SHEAFLINE_CHILD_RUN", "1");
    environment.emplace("QUILLBAY_TOKEN", std::string(token));
    for (const auto& [name, value] : standins_->settings()) environment.emplace(name, value);
    return testing::run_process(SHEAFLINE_EXECUTABLE,
                                {"--dir", directory_.string(), "--fileextensions", "md"}, environment);
  }

  // No secret of the run may reach its output.
  static void expect_no_secret(const ProcessOutcome& outcome, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << secret;
    }
  }

};


// With no files in the directory, both bars still reach 1 and the count is zero.
TEST_F(UploadRunTest, CompleteRunPrintsTheBarsAndTheCount) {
  ProcessOutcome outcome = run("demo-token");
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "#progress 1 Progress\n#progress 1 Sub-Progress\n0 vectors upserted\n");
  EXPECT_EQ(outcome.err, "");
  expect_no_secret(outcome, {"demo-token", "pc-demo-key", "sk-demo-openai"});
}

TEST_F(UploadRunTest, PineconeRequestsAsTheyReachTheService) {
  ProcessOutcome outcome = run("demo-token");
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  std::vector<standins::RecordedRequest> pinecone;
  // Exact host match; only the requests to the controller host are kept.
  for (auto& request : standins_->requests()) {
    if (request.host == "controller.demo-env.localhost") pinecone.push_back(request);
  }
  // Two requests in order: the account check, then the description of index "notes".
  ASSERT_EQ(pinecone.size(), 2u);
  EXPECT_EQ(pinecone[0].path, "/actions/whoami");
  EXPECT_EQ(pinecone[1].path, "/databases/notes");
  for (const auto& request : pinecone) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    // A vector, so the comparison checks the header order as well as the values; Host carries the
    // port of standins_.
    const std::vector<standins::Header> expected{
        {"Host", "controller.demo-env.localhost:" + std::to_string(standins_->port())},
        {"Api-Key", "pc-demo-key"},
        {"accept", "application/json"},
        {"content-type", "application/json"}};
    EXPECT_EQ(request.headers, expected);
  }
}

// A 401 from the account check ends the run with status 101 and the service's code and message,
// before any index description.
TEST_F(UploadRunTest, RefusedPineconeKeyEndsTheMainTask) {
  standins_->add_user("t", user_with("wrong-key", "demo-env", "notes"));
  ProcessOutcome outcome = run("t");
  EXPECT_EQ(outcome.exit_status, 101);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Pinecone client not opened: Pinecone account check: status 401: code "
                             "16, message \"Invalid API Key\", details []"),
            std::string::npos)
      << outcome.err;
  // The invalid-credentials line belongs to a failed index description, so it must not appear
  // here.
  EXPECT_EQ(outcome.err.find(kInvalidCredentials), std::string::npos);
  expect_no_secret(outcome, {"wrong-key", "sk-test"});
}

TEST_F(UploadRunTest, EnvironmentThatIsNoHostLabelIsRefusedBeforeAnyRequest) {
  // A dot and a slash make this environment unusable as a host label, so the run refuses it before
  // any request to the controller.
  standins_->add_user("t", user_with("pc-demo-key", "evil.example/x", "notes"));
  ProcessOutcome outcome = run("t");
  EXPECT_EQ(outcome.exit_status, 101);
  EXPECT_NE(outcome.err.find("the Pinecone environment name is not usable in a host name"),
            std::string::npos)
      << outcome.err;
  // Only the account lookup reached standins_.
  EXPECT_EQ(standins_->requests().size(), 1u);  // the account lookup alone
}

TEST_F(UploadRunTest, AnAccountReplyLargerThanTheBoundEndsTheRunWithAReport) {
  // Far more than the run could hold unnoticed, were it read whole.
  constexpr std::int64_t kOffered = std::int64_t{512} << 20;
  // The bound is checked both with a declared length and with a chunked body, which announces no
  // size.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    standins_->reset();
    Fault huge;
    huge.endpoint = "account";
    huge.action = FaultAction::kReply;
    huge.body_size = kOffered;
    huge.chunked = chunked;
    standins_->add_fault(huge);
    ProcessOutcome outcome = run("demo-token", {{"SHEAFLINE_MAX_REPLY_BYTES", "1048576"}});
    EXPECT_EQ(outcome.exit_status, 101) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(fmt::format("account lookup failed: POST {}: the reply is larger than 1048576 bytes",
                                           standins_->url("account.localhost", "/api/getUser"))),
              std::string::npos)
        << outcome.err;
    // 536,870,912 / 1024 / 2 is 262,144 KiB, so the peak must stay under half the offered size;
    // reading the reply whole would go past that.
    EXPECT_LT(outcome.peak_memory_kib, kOffered / 1024 / 2);
  }
}

TEST_F(UploadRunTest, AnAccountReplyWithANumberRunIntoTheNextEndsTheRunBeforeAnyOtherService) {
  // The count value "3-3e42949672963" has a minus sign straight after a digit, which JSON does not
  // allow, so parsing stops there.
  standins_->add_user_body(
      "t", R"({"OpenAIApiKey":"sk-demo-openai","PineconeApiKey":"pc-demo-key","PineconeEnvironment":"demo-env",)"
           R"("PineconeIndex":"notes","PineconeProjectName":"demo","count":3-3e42949672963,"TopK":5,"Uid":"demo-user"})");
  ProcessOutcome outcome = run("t");
  EXPECT_EQ(outcome.exit_status, 101) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("the reply of the account service is not a User: "
                             "expected `,` or `}` at line 1 column 160"),
            std::string::npos)
      << outcome.err;
  // The run ends at the account reply, before any other service is asked.
  EXPECT_EQ(standins_->requests().size(), 1u);  // the account lookup alone
}

TEST_F(UploadRunTest, FailedIndexDescription) {
  // Each case gives an index name and an optional fault on the index description, and the one
  // error line that results.
  struct Case {
    const char* name;
    std::string index;
    Fault fault;
    std::string line;
  };
  // `none` keeps an empty endpoint, and the loop adds no fault for it.
  Fault none;
  Fault not_a_description;
  not_a_description.endpoint = "describe_index";
  not_a_description.action = FaultAction::kReply;
  not_a_description.status = 200;
  not_a_description.body = R"({"database":{}})";
  // Copies not_a_description and changes only its status and body; control_characters then copies
  // this one in the same way.
  Fault not_an_error_record = not_a_description;
  not_an_error_record.status = 503;
  not_an_error_record.body = "<html>busy</html>";
  Fault control_characters = not_an_error_record;
  control_characters.status = 404;
  // The message holds a newline and an escape character; the expected line shows the newline as a
  // space and the escape as \x1b, so the service's text cannot drive the terminal.
  control_characters.body = R"({"code":5,"message":"gone\n\u001b[31mred","details":[]})";
  // Instead of a reply, the connection is closed; this is checked after the loop, since the
  // message is not fixed.
  Fault closed;
  closed.endpoint = "describe_index";
  closed.action = FaultAction::kClose;
  const Case cases[] = {
      {"unknown index", "missing", none,
       "Pinecone index description: status 404: code 5, message \"Index 'missing' not found\", "
       "details []"},
      {"200 without a description", "notes", not_a_description,
       "Pinecone index description: status 200, the reply cannot be read: missing field `name` at "
       "line 1 column 14"},
      {"error status without an error record", "notes", not_an_error_record,
       "Pinecone index description: status 503, the reply cannot be read: expected value at line 1 "
       "column 1"},
      {"an index name that is no host label", "a.b/../x", none,
       "the Pinecone index name is not usable in a host name (letters, digits and inner hyphens "
       "only, at most 63)"},
      {"control characters in the service's message", "notes", control_characters,
       "Pinecone index description: status 404: code 5, message \"gone \\x1b[31mred\", details []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    standins_->add_user("t", user_with("pc-demo-key", "demo-env", c.index));
    // Only cases with an endpoint add a fault; "unknown index" relies on standins_ not knowing
    // "missing".
    if (!c.fault.endpoint.empty()) standins_->add_fault(c.fault);
    // A subdirectory exists, yet nothing is printed on the output, so the description fails before
    // any progress.
    std::filesystem::create_directories(directory_ / "sub");
    ProcessOutcome outcome = run("t");
    // Every case ends with status 1, not the 101 of a refused account check.
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kInvalidCredentials + c.line + "\n");
  }

  standins_->reset();
  standins_->add_user("t", user_with("pc-demo-key", "demo-env", "notes"));
  standins_->add_fault(closed);
  ProcessOutcome outcome = run("t");
  EXPECT_EQ(outcome.exit_status, 1);
  // The message starts with the prefix and the GET to the controller; the rest depends on how the
  // connection failed.
  EXPECT_TRUE(outcome.err.starts_with(std::string(kInvalidCredentials) + "GET https://controller."))
      << outcome.err;
  // The only newline is the last character, so the failure is one line.
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1);
}

}  // namespace
}  // namespace sheafline
