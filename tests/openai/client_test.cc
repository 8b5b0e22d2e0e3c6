// The embeddings client against the stand-in embeddings service over real TLS.

#include "openai/client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/demo.h"
#include "standins/standins.h"
#include "support/environment.h"
#include "support/run_task.h"

namespace sheafline::openai {
namespace {

using standins::Fault;
using standins::FaultAction;
using standins::RecordedRequest;
using standins::Standins;
using testing::run_task;
using testing::set_environment;
using testing::unset_environment;

// The elements are listed with index 1 before index 0. SuccessfulReplies expects the embeddings as
// {0.5,-1} then {2}, so the client keeps the array's order and does not sort by index. The unknown
// "extra" member is read without error.
constexpr const char* kTwoElements =
    R"({"object":"list","data":[{"object":"embedding","embedding":[0.5,-1],"index":1},)"
    R"({"object":"embedding","embedding":[2],"index":0}],"model":"m","extra":{"a":[1]},)"
    R"("usage":{"prompt_tokens":1,"total_tokens":1}})";
// A well-formed reply whose data array is empty; it reads as a success with no embeddings.
constexpr const char* kEmptyData =
    R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":0,"total_tokens":0}})";

// All tests in the suite share one Standins service, started once. Its settings are exported to
// the environment so the client reaches it. SHEAFLINE_RETRY_BASE_MS is set to 10 so retried
// requests wait only briefly between tries.
class OpenAIClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standins_ = std::make_unique<Standins>();
    for (const auto& [name, value] : standins_->settings()) set_environment(name, value);
    set_environment("SHEAFLINE_RETRY_BASE_MS", "10");
  }
  static void TearDownTestSuite() {
    unset_environment("SHEAFLINE_RETRY_BASE_MS");
    standins_.reset();
  }
  // Clearing faults and recorded requests before each test lets every test count its requests from
  // zero.
  void SetUp() override { standins_->reset(); }

  // Builds a new Client for each call with the given key and sends one request for kEmbeddingModel
  // with an empty user field. run_task drives the returned task to completion before returning.
  static Result<EmbeddingResponse> embed(std::string piece,
                                         std::string key = std::string(standins::kDemoOpenAIApiKey)) {
    const Client client(std::move(key));
    return run_task(client.create_embedding(EmbeddingRequest{std::string(kEmbeddingModel), std::move(piece), {}}));
  }

  // Queues a fault on the embeddings endpoint that answers the next `times` requests with this
  // status, body and headers. Queued faults are used in the order they were added:
  // TransientFailures queues 429, 500 and a close, and only the fourth try gets the normal answer.
  static void add_reply(int status, std::string body, int times = 1, std::vector<standins::Header> headers = {}) {
    Fault fault;
    fault.endpoint = "embeddings";
    fault.times = times;
    fault.action = FaultAction::kReply;
    fault.status = status;
    fault.body = std::move(body);
    fault.headers = std::move(headers);
    standins_->add_fault(fault);
  }

  static std::unique_ptr<Standins> standins_;
};

std::unique_ptr<Standins> OpenAIClientTest::standins_;

// The piece holds a quote, a backslash, a newline, a tab and multi-byte UTF-8. The expected body
// shows the first four escaped in JSON and the UTF-8 bytes passed through unchanged.
TEST_F(OpenAIClientTest, RequestAsItReachesTheService) {
  const std::string piece = "say \"hi\" C:\\dir\nnext\tline caf\xC3\xA9 \xE2\x82\xAC";
  Result<EmbeddingResponse> reply = embed(piece);
  ASSERT_TRUE(reply.ok()) << reply.error().description;
  ASSERT_EQ(reply.value().data.size(), 1u);
  // The service derives the embedding from the text it received, so equality with
  // standin_embedding(piece) shows the input arrived byte for byte.
  EXPECT_EQ(reply.value().data[0].embedding, standins::standin_embedding(piece));
  EXPECT_EQ(reply.value().model, kEmbeddingModel);

  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.host, "openai.localhost");
  EXPECT_EQ(request.path, "/v1/embeddings");
  // Only model and input appear, in that order; no "user" member is written because the request
  // left it empty.
  const std::string body =
      "{\"model\":\"text-embedding-ada-002\",\"input\":\"say \\\"hi\\\" C:\\\\dir\\nnext\\tline "
      "caf\xC3\xA9 \xE2\x82\xAC\"}";
  EXPECT_EQ(request.body, body);
  // The headers are compared as an ordered list, so the order and letter case of the names must
  // match. Host carries the service's port, and Content-Length is the byte count of the body
  // above.
  const std::vector<standins::Header> headers = {
      {"Host", "openai.localhost:" + std::to_string(standins_->port())},
      {"content-type", "application/json"},
      {"authorization", "Bearer sk-demo-openai"},
      {"accept", "*/*"},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(request.headers, headers);
}

// Any status from 200 to 299 is read as a reply, shown by the 201 and 299 cases.
TEST_F(OpenAIClientTest, SuccessfulReplies) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::vector<std::vector<float>> embeddings;
  };
  const Case cases[] = {
      {"two elements, in the array's order", 200, kTwoElements, {{0.5f, -1.0f}, {2.0f}}},
      {"empty data", 200, kEmptyData, {}},
      {"status 201", 201, kTwoElements, {{0.5f, -1.0f}, {2.0f}}},
      {"status 299", 299, kEmptyData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting inside the loop keeps one case's queued fault and recorded requests from leaking
    // into the next.
    standins_->reset();
    add_reply(c.status, c.body);
    Result<EmbeddingResponse> reply = embed("piece");
    ASSERT_TRUE(reply.ok()) << reply.error().description;
    std::vector<std::vector<float>> embeddings;
    for (const Embedding& element : reply.value().data) embeddings.push_back(element.embedding);
    EXPECT_EQ(embeddings, c.embeddings);
  }
}

// The line and column in each description are where the JSON reader stopped. For "no usage", the
// text is 39 characters long and column 39 is its closing brace. For "a member twice", column 46
// is the end of the second "model" key. A non-2xx reply with an error record shows its message
// with newline and tab turned into spaces, followed by the code in parentheses unless the code is
// null. A body that is not an error record gives just the status. 304 counts as a failure.
TEST_F(OpenAIClientTest, FailedReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string description;
  };
  const std::string no_usage = R"({"object":"list","data":[],"model":"m"})";
  const std::string twice =
      R"({"object":"list","data":[],"model":"m","model":"n","usage":{"prompt_tokens":0,"total_tokens":0}})";
  const std::string element_without_index =
      R"({"object":"list","data":[{"object":"embedding","embedding":[1]}],"model":"m",)"
      R"("usage":{"prompt_tokens":0,"total_tokens":0}})";
  const Case cases[] = {
      {"no usage", 200, no_usage,
       "OpenAI embeddings request: status 200, the reply cannot be read: missing field `usage` at line 1 "
       "column 39"},
      {"a member twice", 200, twice,
       "OpenAI embeddings request: status 200, the reply cannot be read: duplicate field `model` at line 1 "
       "column 46"},
      {"an element without index", 201, element_without_index,
       "OpenAI embeddings request: status 201, the reply cannot be read: missing field `index` at line 1 "
       "column 63"},
      {"not JSON", 200, "<html>", "OpenAI embeddings request: status 200, the reply cannot be read: "
                                  "expected value at line 1 column 1"},
      {"error record", 400,
       R"({"error":{"message":"Bad input.\nSee\tdocs","type":"invalid_request_error","param":null,"code":null}})",
       "OpenAI embeddings request: status 400: Bad input. See docs"},
      {"error record echoing the key", 403,
       R"({"error":{"message":"Key sk-demo-openai is blocked","code":"blocked"}})",
       "OpenAI embeddings request: status 403: Key [the key] is blocked (blocked)"},
      {"no error record", 404, "Not Found", "OpenAI embeddings request: status 404"},
      {"status 304", 304, "", "OpenAI embeddings request: status 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    add_reply(c.status, c.body);
    Result<EmbeddingResponse> reply = embed("piece");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().description, c.description);
    EXPECT_EQ(standins_->requests().size(), 1u);  // final: not tried again
  }
}

// A key the service does not know gets a 401 reply. The description carries the service's message
// but not the key, and a single request shows that a 401 is not retried.
TEST_F(OpenAIClientTest, UnknownKeyIsRefusedAndNeverShown) {
  Result<EmbeddingResponse> reply = embed("piece", "sk-not-known-secret");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().description,
            "OpenAI embeddings request: status 401: Incorrect API key provided. (invalid_api_key)");
  EXPECT_EQ(standins_->requests().size(), 1u);
}

// A key containing CR LF would add a header line, so the client refuses it before connecting; the
// empty request list shows that nothing was sent.
TEST_F(OpenAIClientTest, KeyThatCannotBeSentFailsWithoutARequest) {
  Result<EmbeddingResponse> reply = embed("piece", "sk-line\r\nX-Other: 1");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().description, "OpenAI embeddings request: the key cannot stand in a header value");
  EXPECT_TRUE(standins_->requests().empty());
}

// A 429 with code rate_limit_exceeded, a 500 and a dropped connection are each retried. The fourth
// try succeeds, and every try must carry the same body and headers.
TEST_F(OpenAIClientTest, TransientFailuresAreTriedAgainWithTheSameRequest) {
  add_reply(429, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})");
  add_reply(500, R"({"error":{"message":"Server error"}})");
  Fault close;
  close.endpoint = "embeddings";
  close.times = 1;
  close.action = FaultAction::kClose;
  standins_->add_fault(close);
  Result<EmbeddingResponse> reply = embed("the \"same\" piece\n");
  ASSERT_TRUE(reply.ok()) << reply.error().description;
  EXPECT_EQ(reply.value().data.at(0).embedding, standins::standin_embedding("the \"same\" piece\n"));

  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.body, requests[0].body);
    EXPECT_EQ(request.headers, requests[0].headers);
  }
  // Every try has an HTTP client, and so a connection, of its own.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i].connection, requests[i - 1].connection);
}

// The 503 carries Retry-After of one second, and the next try gets the normal answer.
TEST_F(OpenAIClientTest, RetryAfterIsWaitedFor) {
  add_reply(503, "{}", 1, {{"Retry-After", "1"}});
  Result<EmbeddingResponse> reply = embed("piece");
  ASSERT_TRUE(reply.ok()) << reply.error().description;
  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // answered_ms is set only for a request that got a reply, and the first try did get one.
  ASSERT_TRUE(requests[0].answered_ms.has_value());
  // The back-off here is 10 ms: only the service's second made the client wait this long.
  EXPECT_GE(requests[1].arrived_ms - *requests[0].answered_ms, 1000);
}

// This is also a 429, but with code insufficient_quota; unlike rate_limit_exceeded it is final. So
// the retry decision depends on the code and not on the status alone. With times 0 the fault would
// answer every try, yet only one request is recorded.
TEST_F(OpenAIClientTest, FinalFailuresAreNotTriedAgain) {
  add_reply(429,
            R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota",)"
            R"("param":null,"code":"insufficient_quota"}})",
            0);
  Result<EmbeddingResponse> reply = embed("piece");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().description,
            "OpenAI embeddings request: status 429: You exceeded your current quota. (insufficient_quota)");
  EXPECT_EQ(standins_->requests().size(), 1u);
}

// Both cases stop after exactly five requests. For closed connections the description begins with
// the method and URL of the transport failure. For 502 it begins with the service's status.
TEST_F(OpenAIClientTest, GivesUpAfterFiveTries) {
  struct Case {
    const char* name;
    FaultAction action;
    int status;
    std::string description_start;
  };
  const Case cases[] = {
      {"closed connections", FaultAction::kClose, 200,
       "POST https://openai.localhost:" + std::to_string(standins_->port()) + "/v1/embeddings: "},
      {"status 502", FaultAction::kReply, 502, "OpenAI embeddings request: status 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Fault fault;
    fault.endpoint = "embeddings";
    fault.action = c.action;
    fault.status = c.status;
    fault.body = "Bad gateway";
    standins_->add_fault(fault);
    Result<EmbeddingResponse> reply = embed("piece");
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().description.starts_with(c.description_start)) << reply.error().description;
    EXPECT_EQ(standins_->requests().size(), 5u);
  }
}

// Accepted values are a lowercase https scheme, a host name or IPv4 address, an optional port and
// a path. A trailing slash is dropped and valid percent escapes are kept as written. Refused
// values include an uppercase or other scheme, an @ or backslash before the host, a query, a
// fragment, an empty host or label, a label starting with a hyphen, an empty port or one outside 1
// to 65535, a bad percent escape, a space, a control character and a missing scheme.
TEST(EmbeddingsServiceUrlTest, OnlyWellFormedHttpsAddresses) {
  struct Case {
    const char* value;
    const char* url;  // null: refused
  };
  const Case cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"https://openai.localhost:8443/v1/", "https://openai.localhost:8443/v1"},
      {"https://10.0.0.1/v1", "https://10.0.0.1/v1"},
      {"https://proxy.example/openai%2Dv1/v1", "https://proxy.example/openai%2Dv1/v1"},
      {"http://api.openai.com/v1", nullptr},
      {"HTTPS://api.openai.com/v1", nullptr},
      {"https://evil.example@api.openai.com/v1", nullptr},
      {"https://api.openai.com@evil.example/v1", nullptr},
      {"https://api.openai.com/v1?to=evil.example", nullptr},
      {"https://api.openai.com/v1#x", nullptr},
      {"https://api.openai.com\\@evil.example/v1", nullptr},
      {"https:///v1", nullptr},
      {"https://a..b/v1", nullptr},
      {"https://-a/v1", nullptr},
      {"https://api.openai.com:/v1", nullptr},
      {"https://api.openai.com:0/v1", nullptr},
      {"https://api.openai.com:65536/v1", nullptr},
      {"https://api.openai.com/v1/%zz", nullptr},
      {"https://api.openai.com/v 1", nullptr},
      {"https://api.openai.com/v1\n", nullptr},
      {"api.openai.com/v1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_environment("SHEAFLINE_OPENAI_URL", c.value);
    Result<std::string> url = embeddings_service_url();
    if (c.url == nullptr) {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().description,
                "SHEAFLINE_OPENAI_URL is not an https address of the form https://host[:port][/path]");
    } else {
      ASSERT_TRUE(url.ok()) << url.error().description;
      EXPECT_EQ(url.value(), c.url);
    }
  }
  // When the variable is unset, embeddings_service_url falls back to the public OpenAI address.
  unset_environment("SHEAFLINE_OPENAI_URL");
  Result<std::string> fallback = embeddings_service_url();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value(), "https://api.openai.com/v1");
}

TEST(EmbeddingRequestTest, UserOnlyWhenPresent) {
  EXPECT_EQ(write_embedding_request({"m", "", {}}), R"({"model":"m","input":""})");
  EXPECT_EQ(write_embedding_request({"m", "a\x01", "u\"1"}), R"({"model":"m","input":"a\u0001","user":"u\"1"})");
}

}  // namespace
}  // namespace sheafline::openai
