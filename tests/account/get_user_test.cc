// The account lookup against the stand-in account service over real TLS.

#include "account/get_user.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "standins/standins.h"
#include "support/environment.h"
#include "support/run_task.h"

namespace sheafline {
namespace {

using standins::Fault;
using standins::FaultAction;
using standins::Standins;
using testing::run_task;
using testing::set_environment;

// A complete User reply. Its Uid "u-1" and TopK 7 are the values that the status and
// unknown-member tests look for.
constexpr const char* kUserBody =
    R"({"OpenAIApiKey":"sk-1","PineconeApiKey":"pc-1","PineconeEnvironment":"env-1",)"
    R"("PineconeIndex":"idx","PineconeProjectName":"proj","TopK":7,"Uid":"u-1"})";

class GetUserTest : public ::testing::Test {
 protected:
  // One Standins serves the whole suite, and each of its settings is set in the process
  // environment once, before any test runs.
  static void SetUpTestSuite() {
    standins_ = std::make_unique<Standins>();
    for (const auto& [name, value] : standins_->settings()) set_environment(name, value);
  }
  static void TearDownTestSuite() { standins_.reset(); }
  // Each test, and each case inside a test, calls reset() first, so the single-request count and
  // the added faults belong to that case alone.
  void SetUp() override { standins_->reset(); }

  // Runs the get_user coroutine to its end through run_task and returns its Result, so the tests
  // stay synchronous.
  static Result<User> lookup(std::string token) { return run_task(get_user(std::move(token))); }

  static std::unique_ptr<Standins> standins_;
};

std::unique_ptr<Standins> GetUserTest::standins_;

TEST_F(GetUserTest, RequestAsItReachesTheService) {
  struct Case {
    const char* name;
    std::string token;
    std::string body;
  };
  const Case cases[] = {
      {"plain", "demo-token", R"({"uid":"demo-token"})"},
      {"escapes", std::string("a\"b\\c\x01\n", 7), R"({"uid":"a\"b\\c\u0001\n"})"},
      {"empty", "", R"({"uid":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    (void)lookup(c.token);
    auto requests = standins_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].host, "account.localhost");
    EXPECT_EQ(requests[0].path, "/api/getUser");
    EXPECT_EQ(requests[0].body, c.body);
    std::vector<std::string> names;
    for (const auto& header : requests[0].headers) names.push_back(header.name);
    // Compared as an ordered list, so both the header order and the lowercase spelling of accept
    // are fixed.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "accept", "Content-Length"}));
    EXPECT_EQ(*requests[0].header("accept"), "*/*");
    EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  }
}

TEST_F(GetUserTest, DemoAccount) {
  Result<User> user = lookup("demo-token");
  ASSERT_TRUE(user.ok()) << user.error().description;
  EXPECT_EQ(user.value().PineconeApiKey, "pc-demo-key");
  EXPECT_EQ(user.value().PineconeEnvironment, "demo-env");
  EXPECT_EQ(user.value().PineconeIndex, "notes");
  EXPECT_EQ(user.value().TopK, 5u);
}

// With status 401 or 500 the body is still read as a User, so the status never turns a lookup into
// an error.
TEST_F(GetUserTest, StatusIsNotLookedAt) {
  for (int status : {401, 500}) {
    SCOPED_TRACE(status);
    standins_->reset();
    Fault fault;
    fault.endpoint = "account";
    fault.action = FaultAction::kReply;
    fault.status = status;
    fault.body = kUserBody;
    standins_->add_fault(fault);
    Result<User> user = lookup("anything");
    ASSERT_TRUE(user.ok()) << user.error().description;
    EXPECT_EQ(user.value().Uid, "u-1");
    EXPECT_EQ(user.value().TopK, 7u);
  }
}

// Each body that is not a User gives an error made of a fixed prefix and the parser's message,
// with its line and column.
TEST_F(GetUserTest, RepliesThatAreNotAUser) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"error":"Unknown token"})", "missing field `OpenAIApiKey` at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html><body>Bad gateway</body></html>", "expected value at line 1 column 1"},
      {R"({"OpenAIApiKey":"a","PineconeApiKey":"b","PineconeEnvironment":"c","PineconeIndex":"d",)"
       R"("PineconeProjectName":"e","TopK":-1,"Uid":"g"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 122"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    standins_->reset();
    standins_->add_user_body("t", c.body);
    Result<User> user = lookup("t");
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().description,
              std::string("the reply of the account service is not a User: ") + c.message);
  }
}

// Unknown members are passed over whatever valid JSON they hold, but not
// without a bound on their nesting.
TEST_F(GetUserTest, UnknownMembersArePassedOverWithinTheNestingBound) {
  // kUserBody without its opening brace, so each case can put its own members first and keep every
  // known field after them.
  const std::string fields = std::string(kUserBody).substr(1);
  struct Case {
    std::string body;
    const char* message;  // nullptr: the User is read
  };
  // The first body has a huge number and a lone surrogate escape under unknown names and is still
  // read. The second opens 4 MiB of arrays and must fail with the recursion-limit message.
  const Case cases[] = {
      {R"({"big":1e400,"odd":"\udc00",)" + fields, nullptr},
      {R"({"deep":)" + std::string(std::size_t{4} * 1024 * 1024, '[') + "," + fields,
       "recursion limit exceeded at line 1 column 136"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    standins_->reset();
    Fault fault;
    fault.endpoint = "account";
    fault.action = FaultAction::kReply;
    fault.status = 200;
    fault.body = c.body;
    standins_->add_fault(fault);
    Result<User> user = lookup("t");
    if (c.message == nullptr) {
      ASSERT_TRUE(user.ok()) << user.error().description;
      EXPECT_EQ(user.value().Uid, "u-1");
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().description,
                std::string("the reply of the account service is not a User: ") + c.message);
    }
  }
}

TEST_F(GetUserTest, TransportFailureNamesTheRequestNotTheToken) {
  Fault fault;
  fault.endpoint = "account";
  fault.action = FaultAction::kClose;
  standins_->add_fault(fault);
  Result<User> user = lookup("secret-token-value");
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(user.error().description.starts_with("POST https://account.localhost:"))
      << user.error().description;
  // The token goes in the request body, and the error must name the method and URL but never
  // contain the token.
  EXPECT_EQ(user.error().description.find("secret-token-value"), std::string::npos);
}

}  // namespace
}  // namespace sheafline
