#include "standins/standins.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "standins/demo.h"

namespace sheafline::standins {
namespace {

using namespace std::chrono_literals;
using http::Request;
using http::Response;

// Stores the awaited value in outcome, so a void coroutine can be spawned with use_future; outcome
// must outlive io.run.
template <typename T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T>* outcome) {
  outcome->emplace(co_await std::move(task));
}

// Sends `request` through a client that trusts the stand-ins at `ca_file`,
// and waits for its outcome.
Result<Response> send_trusting(const std::string& ca_file, Request request) {
  http::Settings settings;
  settings.ca_file = ca_file;
  settings.stall_timeout = 20s;
  Result<std::shared_ptr<http::Client>> client = http::Client::make(settings);
  // An error from Client::make becomes the result of the send.
  if (!client.ok()) return client.error();
  boost::asio::io_context io;
  std::optional<Result<Response>> outcome;
  auto done = boost::asio::co_spawn(io, keep(client.value()->send(std::move(request)), &outcome),
                                    boost::asio::use_future);
  // run returns when the send finishes, and get rethrows anything the coroutine threw. So outcome
  // holds a value by the time it is moved out.
  io.run();
  done.get();
  return std::move(*outcome);
}

class StandinsTest : public ::testing::Test {
 protected:
  // One process for the whole suite: it starts before the first test and ends after the last.
  static void SetUpTestSuite() { standins_ = std::make_unique<Standins>(); }
  static void TearDownTestSuite() { standins_.reset(); }
  // Each test starts from the demo account alone, with nothing recorded, no faults and no stored
  // vectors.
  void SetUp() override { standins_->reset(); }

  static Result<Response> send(Request request) {
    return send_trusting(standins_->ca_file(), std::move(request));
  }

  static std::string url(std::string_view host, std::string_view target) { return standins_->url(host, target); }

  // The token goes in the JSON body as "uid".
  static Request account(std::string_view token) {
    return Request{"POST", url("account.localhost", "/api/getUser"), {{"Content-Type", "application/json"}},
                   nlohmann::json{{"uid", token}}.dump()};
  }
  // The controller host carries the environment, e.g. controller.demo-env.localhost, and the key
  // goes in the Api-Key header.
  static Request whoami(std::string_view environment, std::string_view key) {
    return Request{"GET", url(fmt::format("controller.{}.localhost", environment), "/actions/whoami"),
                   {{"Api-Key", std::string(key)}, {"accept", "application/json"}}, ""};
  }
  static Request describe(std::string_view environment, std::string_view key, std::string_view index) {
    return Request{"GET", url(fmt::format("controller.{}.localhost", environment), fmt::format("/databases/{}", index)),
                   {{"Api-Key", std::string(key)}, {"accept", "application/json"}}, ""};
  }
  // The caller gives the data-plane host, shaped "{index}-{project}.svc.{environment}.localhost"
  // in these tests.
  static Request upsert(std::string_view host, std::string_view key, const nlohmann::json& body) {
    return Request{"POST", url(host, "/vectors/upsert"),
                   {{"Api-Key", std::string(key)}, {"content-type", "application/json"}}, body.dump()};
  }
  // The key goes in a Bearer authorization header.
  static Request embeddings(std::string_view key, std::string_view input) {
    return Request{"POST", url("openai.localhost", "/v1/embeddings"),
                   {{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", key)}},
                   nlohmann::ordered_json{{"model", "text-embedding-ada-002"}, {"input", input}}.dump()};
  }

  static inline std::unique_ptr<Standins> standins_;
};

// name labels the failure trace, and body is compared as exact text, so key order and spacing
// matter.
struct Exchange {
  const char* name;
  Request request;
  long status;
  std::string body;  // the whole reply body, as JSON text
};

// An ASSERT returns only from this function, so the first send that fails ends the table while the
// calling test goes on.
void expect_exchanges(const std::vector<Exchange>& exchanges, Result<Response> (*send)(Request)) {
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(exchange.name);
    Result<Response> response = send(exchange.request);
    ASSERT_TRUE(response.ok()) << response.error().description;
    EXPECT_EQ(response.value().status, exchange.status);
    EXPECT_EQ(response.value().body, exchange.body);
  }
}

// The record includes a null sparse_values, which is stored and compared along with the rest.
nlohmann::json vector_record(std::string_view id, std::string_view content) {
  return nlohmann::json{{"id", id},
                        {"values", nlohmann::json::array({0.5, -0.25})},
                        {"sparse_values", nullptr},
                        {"metadata", nlohmann::json{{"content", content}}}};
}

// Takes the records by value and moves each one into the array.
nlohmann::json upsert_body(std::string_view name, std::vector<nlohmann::json> vectors) {
  nlohmann::json array = nlohmann::json::array();
  for (nlohmann::json& vector : vectors) array.push_back(std::move(vector));
  return nlohmann::json{{"namespace", name}, {"vectors", std::move(array)}};
}

// The settings name the same port and CA file that the Standins object reports.
TEST_F(StandinsTest, PrintsTheSettingsThatPointAtIt) {
  const std::string port = std::to_string(standins_->port());
  const std::map<std::string, std::string> expected = {
      {"SHEAFLINE_ACCOUNT_URL", "https://account.localhost:" + port},
      {"SHEAFLINE_OPENAI_URL", "https://openai.localhost:" + port + "/v1"},
      {"SHEAFLINE_PINECONE_DOMAIN", "localhost:" + port},
      {"SSL_CERT_FILE", standins_->ca_file()},
  };
  EXPECT_EQ(standins_->settings(), expected);
}

// times = 1 delays only the first echo request by 200 ms. send waits for each answer, so the
// second request arrives after the first was answered; for example, arrival at 1000 means an
// answer at 1200 or later.
TEST_F(StandinsTest, RecordsWhenEachRequestArrivedAndWasAnswered) {
  Fault slow;
  slow.endpoint = "echo";
  slow.times = 1;
  slow.delay_ms = 200;
  standins_->add_fault(slow);
  for (int i = 0; i < 2; ++i) {
    Result<Response> reply = send(Request{"GET", url("echo.localhost", "/"), {}, ""});
    ASSERT_TRUE(reply.ok()) << reply.error().description;
  }
  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[0].answered_ms && requests[1].answered_ms);
  // The delayed answer came no sooner than its delay; the second request
  // was sent only after the first had its answer.
  EXPECT_GE(*requests[0].answered_ms - requests[0].arrived_ms, 200);
  EXPECT_GE(requests[1].arrived_ms, *requests[0].answered_ms);
  EXPECT_GE(*requests[1].answered_ms, requests[1].arrived_ms);
}

TEST_F(StandinsTest, AnswersTheDemoAccountOnEveryService) {
  // The host is built from the index name, the project name the account check answers
  // ("demo-project", not the account's "demo"), and the environment.
  const std::string data_host = "notes-demo-project.svc.demo-env.localhost";
  const std::vector<Exchange> exchanges = {
      {"account lookup", account(kDemoToken), 200,
       R"({"OpenAIApiKey":"sk-demo-openai","PineconeApiKey":"pc-demo-key","PineconeEnvironment":"demo-env",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"demo","TopK":5,"Uid":"demo-user"})"},
      {"account check", whoami(kDemoEnvironment, kDemoPineconeApiKey), 200,
       R"({"project_name":"demo-project","user_label":"demo","user_name":"demo-user"})"},
      {"index description", describe(kDemoEnvironment, kDemoPineconeApiKey, kDemoIndex), 200,
       fmt::format(R"({{"database":{{"name":"notes","dimension":8,"metric":"cosine","replicas":1,"shards":1,)"
                   R"("pods":1,"pod_type":"p1.x1"}},"status":{{"waiting":[],"crashed":[],)"
                   R"("host":"notes-demo-project.svc.demo-env.localhost","port":{},"state":"Ready","ready":true}}}})",
                   standins_->port())},
      {"upsert",
       upsert(data_host, kDemoPineconeApiKey, upsert_body("ns", {vector_record("a", "first"), vector_record("b", "second")})),
       200, R"({"upsertedCount":2})"},
  };
  expect_exchanges(exchanges, &StandinsTest::send);

  // One namespace, holding the records in the order they were upserted.
  const std::vector<StoredNamespace> stored = standins_->vectors();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].environment, "demo-env");
  EXPECT_EQ(stored[0].index, "notes");
  EXPECT_EQ(stored[0].project, "demo-project");
  EXPECT_EQ(stored[0].name, "ns");
  EXPECT_EQ(stored[0].vectors, nlohmann::json::array({vector_record("a", "first"), vector_record("b", "second")}));
}

TEST_F(StandinsTest, EmbedsEachTextTheSameWay) {
  // Copies each literal into a std::string. Includes the empty text and text with a quote and a
  // line break, which must survive JSON escaping.
  for (const std::string text : {"hello world", "", "quote \" and line\nbreak"}) {
    SCOPED_TRACE(text);
    Result<Response> response = send(embeddings(kDemoOpenAIApiKey, text));
    ASSERT_TRUE(response.ok()) << response.error().description;
    EXPECT_EQ(response.value().status, 200);
    const nlohmann::json reply = nlohmann::json::parse(response.value().body);
    nlohmann::json embedding = nlohmann::json::array();
    for (const float value : standin_embedding(text)) embedding.push_back(static_cast<double>(value));
    const nlohmann::json item{{"object", "embedding"}, {"embedding", embedding}, {"index", 0}};
    // prompt_tokens is copied from the reply, so any count is accepted, but total_tokens must
    // equal it.
    const nlohmann::json usage{{"prompt_tokens", reply["usage"]["prompt_tokens"]},
                               {"total_tokens", reply["usage"]["prompt_tokens"]}};
    EXPECT_EQ(reply, (nlohmann::json{{"object", "list"},
                                     {"data", nlohmann::json::array({item})},
                                     {"model", "text-embedding-ada-002"},
                                     {"usage", usage}}));
    EXPECT_EQ(standin_embedding(text).size(), kEmbeddingDimension);
  }
  // Different texts must give different vectors.
  EXPECT_NE(standin_embedding("a"), standin_embedding("b"));
}

// The benchmarks' setting: embeddings as long and as precise as the real
// service's, printed as it prints them, and an index of their dimension.
TEST(RealisticStandinsTest, AnswersFullPrecisionEmbeddingsOfTheRealLength) {
  // A separate process from the suite's, with realistic embeddings; it stops when this test ends.
  const Standins realistic({"--realistic-embeddings"});
  auto send = [&realistic](Request request) {
    return send_trusting(realistic.ca_file(), std::move(request));
  };
  const std::string text = "A piece of a note, \"quoted\".";
  Result<Response> reply = send(Request{"POST", realistic.url("openai.localhost", "/v1/embeddings"),
                                        {{"content-type", "application/json"},
                                         {"authorization", fmt::format("Bearer {}", kDemoOpenAIApiKey)}},
                                        nlohmann::json{{"model", "text-embedding-ada-002"}, {"input", text}}.dump()});
  ASSERT_TRUE(reply.ok()) << reply.error().description;
  ASSERT_EQ(reply.value().status, 200);
  const std::string& body = reply.value().body;
  // The body must match the helper's output byte for byte, not just be equal as JSON.
  EXPECT_EQ(body, realistic_embeddings_reply({text}, "text-embedding-ada-002", 6));
  EXPECT_GT(body.size(), 30'000u);

  // Every value reads back exactly, is small, and is no float widened.
  const std::vector<double> values = nlohmann::json::parse(body)["data"][0]["embedding"].get<std::vector<double>>();
  EXPECT_EQ(values, realistic_embedding(text));
  ASSERT_EQ(values.size(), kRealisticEmbeddingDimension);
  int negative = 0;
  for (const double value : values) {
    EXPECT_LT(std::abs(value), 0.25);
    // A value that survives a round trip through float unchanged would be a widened float, so
    // every value must change when rounded to float.
    EXPECT_NE(static_cast<double>(static_cast<float>(value)), value) << value;
    negative += value < 0 ? 1 : 0;
  }
  // The count of negative values must lie strictly between the two bounds, so the signs are mixed.
  EXPECT_GT(negative, 600);
  EXPECT_LT(negative, 936);

  Result<Response> index = send(Request{"GET", realistic.url("controller.demo-env.localhost", "/databases/notes"),
                                        {{"Api-Key", std::string(kDemoPineconeApiKey)}}, ""});
  ASSERT_TRUE(index.ok()) << index.error().description;
  // The index's dimension follows the embedding mode.
  EXPECT_EQ(nlohmann::json::parse(index.value().body)["database"]["dimension"], kRealisticEmbeddingDimension);
}

TEST_F(StandinsTest, RefusesWhatItDoesNotKnow) {
  // Each wrong input gets the error status and body that the matching service sends.
  const std::vector<Exchange> exchanges = {
      {"unknown token", account("no-such-token"), 401, R"({"error":"Unknown token"})"},
      {"account check with a wrong key", whoami(kDemoEnvironment, "wrong"), 401,
       R"({"code":16,"message":"Invalid API Key","details":[]})"},
      {"description with a wrong key", describe(kDemoEnvironment, "wrong", kDemoIndex), 401,
       R"({"code":16,"message":"Invalid API Key","details":[]})"},
      {"an unknown index", describe(kDemoEnvironment, kDemoPineconeApiKey, "other"), 404,
       R"({"code":5,"message":"Index 'other' not found","details":[]})"},
      {"upsert at the settings' project name, not the account check's",
       upsert("notes-demo.svc.demo-env.localhost", kDemoPineconeApiKey, upsert_body("", {})), 404,
       R"({"code":5,"message":"No index at notes-demo","details":[]})"},
      {"upsert that is no upsert request",
       upsert("notes-demo-project.svc.demo-env.localhost", kDemoPineconeApiKey, {{"vectors", 1}}), 400,
       R"({"code":3,"message":"The body is not an upsert request","details":[]})"},
      {"embeddings with a wrong key", embeddings("sk-wrong", "x"), 401,
       R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,)"
       R"("code":"invalid_api_key"}})"},
  };
  expect_exchanges(exchanges, &StandinsTest::send);

  // An environment it does not serve has no certificate.
  Result<Response> unknown = send(whoami("no-env", kDemoPineconeApiKey));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().description,
            fmt::format("GET {}: SSL: no alternative certificate subject name matches target host name "
                        "'controller.no-env.localhost'",
                        url("controller.no-env.localhost", "/actions/whoami")));
}

TEST_F(StandinsTest, ServesWhatTheAdminAddsUntilReset) {
  // The user's OpenAIApiKey "sk-test" becomes a key the embeddings service accepts.
  nlohmann::ordered_json user{{"OpenAIApiKey", "sk-test"}, {"PineconeApiKey", "pc-test"},
                              {"PineconeEnvironment", "test-env"}, {"PineconeIndex", "idx"},
                              {"PineconeProjectName", "p"}, {"TopK", 3}, {"Uid", "u"}};
  standins_->add_user("test-token", user);
  // A body that is not JSON is still answered verbatim.
  standins_->add_user_body("odd-token", "[not json");
  standins_->add_pinecone_key(PineconeKey{"pc-test", "test-env", "proj", "lab", "name"});
  // The dimension 4 and metric dotproduct show up in the description, and the data-plane host uses
  // the key's project "proj".
  standins_->add_index(PineconeIndex{"test-env", "idx", 4, "dotproduct"});
  standins_->add_openai_key("sk-extra");

  const std::vector<Exchange> added = {
      {"added user", account("test-token"), 200, user.dump()},
      {"verbatim account reply", account("odd-token"), 200, "[not json"},
      {"added key", whoami("test-env", "pc-test"), 200,
       R"({"project_name":"proj","user_label":"lab","user_name":"name"})"},
      {"added index", describe("test-env", "pc-test", "idx"), 200,
       fmt::format(R"({{"database":{{"name":"idx","dimension":4,"metric":"dotproduct","replicas":1,"shards":1,)"
                   R"("pods":1,"pod_type":"p1.x1"}},"status":{{"waiting":[],"crashed":[],)"
                   R"("host":"idx-proj.svc.test-env.localhost","port":{},"state":"Ready","ready":true}}}})",
                   standins_->port())},
      {"upsert to the added index", upsert("idx-proj.svc.test-env.localhost", "pc-test", upsert_body("", {})), 200,
       R"({"upsertedCount":0})"},
  };
  expect_exchanges(added, &StandinsTest::send);
  // Both the key from the added user and the separately added key are accepted.
  for (const std::string_view key : {"sk-test", "sk-extra"}) {
    SCOPED_TRACE(key);
    Result<Response> response = send(embeddings(key, "x"));
    ASSERT_TRUE(response.ok()) << response.error().description;
    EXPECT_EQ(response.value().status, 200);
  }

  standins_->reset();
  const std::vector<Exchange> after_reset = {
      {"user gone", account("test-token"), 401, R"({"error":"Unknown token"})"},
      {"demo user kept", account(kDemoToken), 200, nlohmann::ordered_json::parse(R"({"OpenAIApiKey":"sk-demo-openai",)"
                                                                                 R"("PineconeApiKey":"pc-demo-key",)"
                                                                                 R"("PineconeEnvironment":"demo-env",)"
                                                                                 R"("PineconeIndex":"notes",)"
                                                                                 R"("PineconeProjectName":"demo",)"
                                                                                 R"("TopK":5,"Uid":"demo-user"})")
                                                       .dump()},
  };
  expect_exchanges(after_reset, &StandinsTest::send);
  // Once reset removes the added key, this send fails outright instead of returning a status.
  EXPECT_FALSE(send(whoami("test-env", "pc-test")).ok());
  EXPECT_TRUE(standins_->vectors().empty());
  // Only the two requests after the reset are left; admin requests are never kept.
  EXPECT_EQ(standins_->requests().size(), 2u);
}

// Replacing record "a" keeps its first position in the namespace. Namespace "" is listed before
// "other", and each holds only its own records.
TEST_F(StandinsTest, UpsertReplacesARecordByIdAndKeepsNamespacesApart) {
  const std::string host = "notes-demo-project.svc.demo-env.localhost";
  const nlohmann::json bodies[] = {
      upsert_body("", {vector_record("a", "one"), vector_record("b", "two")}),
      upsert_body("", {vector_record("a", "three")}),
      upsert_body("other", {vector_record("a", "four")}),
  };
  for (const nlohmann::json& body : bodies) {
    Result<Response> response = send(upsert(host, kDemoPineconeApiKey, body));
    ASSERT_TRUE(response.ok()) << response.error().description;
    EXPECT_EQ(response.value().status, 200);
  }
  const std::vector<StoredNamespace> stored = standins_->vectors();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "");
  EXPECT_EQ(stored[0].vectors, nlohmann::json::array({vector_record("a", "three"), vector_record("b", "two")}));
  EXPECT_EQ(stored[1].name, "other");
  EXPECT_EQ(stored[1].vectors, nlohmann::json::array({vector_record("a", "four")}));
}

// The first fault replies 503 "busy" to the next two embeddings requests only. The second fault
// closes whoami connections only on the other-env controller host.
TEST_F(StandinsTest, AFaultHitsOnlyTheRequestsItNames) {
  Fault fault;
  fault.endpoint = "embeddings";
  fault.times = 2;
  fault.action = FaultAction::kReply;
  fault.status = 503;
  fault.body = "busy";
  standins_->add_fault(fault);
  Fault elsewhere;
  elsewhere.endpoint = "whoami";
  elsewhere.host = "controller.other-env.localhost";
  elsewhere.action = FaultAction::kClose;
  standins_->add_fault(elsewhere);

  // The account and demo-env whoami requests match neither fault, so they get their usual 401
  // replies.
  const std::vector<Exchange> exchanges = {
      {"account lookup untouched", account("no-such-token"), 401, R"({"error":"Unknown token"})"},
      {"account check on another host untouched", whoami(kDemoEnvironment, "wrong"), 401,
       R"({"code":16,"message":"Invalid API Key","details":[]})"},
      {"first embedding", embeddings(kDemoOpenAIApiKey, "x"), 503, "busy"},
      {"second embedding", embeddings(kDemoOpenAIApiKey, "x"), 503, "busy"},
  };
  expect_exchanges(exchanges, &StandinsTest::send);
  // The third embeddings request comes after the first fault's two uses, so it gets the usual
  // answer.
  Result<Response> third = send(embeddings(kDemoOpenAIApiKey, "x"));
  ASSERT_TRUE(third.ok()) << third.error().description;
  EXPECT_EQ(third.value().status, 200);
}

// An unknown action, a body that is not JSON and an unknown target must each be refused, and admin
// throws runtime_error for any status other than 200.
TEST_F(StandinsTest, AdminRefusesWhatItCannotRead) {
  EXPECT_THROW(standins_->admin("POST", "/faults", R"({"endpoint":"echo","action":"explode"})"), std::runtime_error);
  EXPECT_THROW(standins_->admin("POST", "/users", "not json"), std::runtime_error);
  EXPECT_THROW(standins_->admin("GET", "/nothing"), std::runtime_error);
}

}  // namespace
}  // namespace sheafline::standins
