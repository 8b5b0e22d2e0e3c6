// Upserts through an index handle against the stand-in data plane over real TLS.

#include "pinecone/index_handle.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "standins/demo.h"
#include "standins/standins.h"
#include "support/environment.h"
#include "support/run_task.h"

namespace sheafline::pinecone {
namespace {

using standins::Fault;
using standins::FaultAction;
using standins::RecordedRequest;
using standins::Standins;
using testing::run_task;
using testing::set_environment;
using testing::unset_environment;

// Follows the data-plane form <index>-<project>.svc.<environment>.<domain> for the demo index,
// project and environment.
constexpr const char* kDataPlaneHost = "notes-demo-project.svc.demo-env.localhost";

// All tests in the suite share one Standins service, started once. Its settings are exported to
// the environment, and SHEAFLINE_RETRY_BASE_MS of 10 keeps waits between retries short.
class UpsertTest : public ::testing::Test {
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
  void SetUp() override { standins_->reset(); }

  // Makes its own http::Client and throws if that fails, because this helper returns an
  // IndexHandle and has no Result to carry the error. The project placed in AccountInfo decides
  // the host the handle addresses.
  static IndexHandle handle(std::string key = std::string(standins::kDemoPineconeApiKey),
                            std::string index = std::string(standins::kDemoIndex)) {
    Result<std::shared_ptr<http::Client>> client = http::Client::make();
    if (!client.ok()) throw std::runtime_error(client.error().description);
    return IndexHandle(client.value(), std::move(index), std::move(key), std::string(standins::kDemoEnvironment),
                       AccountInfo{std::string(standins::kDemoWhoamiProject), "demo", "demo-user"});
  }

  // run_task drives the upsert task to completion and returns its count or failure.
  static Result<std::uint64_t> upsert(const IndexHandle& index, std::string name_space,
                                      std::vector<VectorRecord> records) {
    return run_task(index.upsert(std::move(name_space), std::move(records)));
  }

  // Ids run from id-0 to id-(count-1) with the same two values each time. Calling it again gives
  // the same ids, so a second upsert replaces records rather than adding them.
  static std::vector<VectorRecord> records(int count) {
    std::vector<VectorRecord> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      list.push_back({"id-" + std::to_string(i), {0.5f, -0.25f}, std::nullopt,
                      std::map<std::string, std::string>{{"content", "piece " + std::to_string(i)}}});
    }
    return list;
  }

  static void add_reply(int status, std::string body, int times = 1) {
    Fault fault;
    fault.endpoint = "upsert";
    fault.times = times;
    fault.action = FaultAction::kReply;
    fault.status = status;
    fault.body = std::move(body);
    standins_->add_fault(fault);
  }

  static std::unique_ptr<Standins> standins_;
};

std::unique_ptr<Standins> UpsertTest::standins_;

// The expected body shows that an empty namespace is still sent as "", sparse_values is written as
// null, floats appear in shortest form (0.1), and content is escaped as JSON with UTF-8 passed
// through. The key travels in the Api-Key header, and the header list is compared in order.
TEST_F(UpsertTest, RequestAsItReachesTheService) {
  const std::string content = "say \"hi\" C:\\dir\nnext\tline caf\xC3\xA9";
  std::vector<VectorRecord> group = {
      {"3f2a6c1e-0b7d-4c1a-9e5f-2d8b7a6c5e4f", {0.5f, -0.25f, 0.1f}, std::nullopt,
       std::map<std::string, std::string>{{"content", content}}},
      {"9b1c2d3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e", {1.0f}, std::nullopt,
       std::map<std::string, std::string>{{"content", ""}}},
  };
  const IndexHandle index = handle();
  Result<std::uint64_t> count = upsert(index, "", group);
  ASSERT_TRUE(count.ok()) << count.error().description;
  EXPECT_EQ(count.value(), 2u);

  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.host, kDataPlaneHost);
  EXPECT_EQ(request.path, "/vectors/upsert");
  const std::string body =
      "{\"namespace\":\"\",\"vectors\":[{\"id\":\"3f2a6c1e-0b7d-4c1a-9e5f-2d8b7a6c5e4f\","
      "\"values\":[0.5,-0.25,0.1],\"sparse_values\":null,\"metadata\":{\"content\":\"say \\\"hi\\\" "
      "C:\\\\dir\\nnext\\tline caf\xC3\xA9\"}},{\"id\":\"9b1c2d3e-4f5a-4b6c-8d7e-0f1a2b3c4d5e\","
      "\"values\":[1],\"sparse_values\":null,\"metadata\":{\"content\":\"\"}}]}";
  EXPECT_EQ(request.body, body);
  const std::vector<standins::Header> headers = {
      {"Host", std::string(kDataPlaneHost) + ":" + std::to_string(standins_->port())},
      {"Api-Key", "pc-demo-key"},
      {"accept", "application/json"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(request.headers, headers);

  // The service stored both records under the empty namespace, and the content of the first came
  // back unchanged.
  const std::vector<standins::StoredNamespace> stored = standins_->vectors();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "");
  ASSERT_EQ(stored[0].vectors.size(), 2u);
  EXPECT_EQ(stored[0].vectors[0]["metadata"]["content"], content);
}

// Upserting three records to "first" twice leaves three stored records, not six. The upsert of an
// empty list still sends a request and reports 0, which is why four requests are recorded.
TEST_F(UpsertTest, OneHandleForManyUpsertsAndNamespaces) {
  const IndexHandle index = handle();
  for (const char* name_space : {"first", "second", "first"}) {
    Result<std::uint64_t> count = upsert(index, name_space, records(3));
    ASSERT_TRUE(count.ok()) << count.error().description;
    EXPECT_EQ(count.value(), 3u);
  }
  Result<std::uint64_t> empty = upsert(index, "first", {});
  ASSERT_TRUE(empty.ok()) << empty.error().description;
  EXPECT_EQ(empty.value(), 0u);
  const std::vector<standins::StoredNamespace> stored = standins_->vectors();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "first");
  EXPECT_EQ(stored[0].vectors.size(), 3u);  // the same ids again replace their records
  EXPECT_EQ(stored[1].name, "second");
  // The handle's one HTTP client kept its connection for every upsert.
  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const RecordedRequest& request : requests) EXPECT_EQ(request.connection, requests[0].connection);
}

// The count is whatever upsertedCount says, even below the number sent. A 201 is not read as a
// success: its body is read as an error record, which lacks `code`. An empty 204 body fails at
// column 0. For "no upsertedCount", column 14 is the closing brace of the 14-character body; for
// "negative count", column 19 is the end of -3. An error record's details are printed back as
// JSON.
TEST_F(UpsertTest, Replies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string outcome;  // the count, or the failure's description
  };
  const Case cases[] = {
      {"a lower count is still a success", 200, R"({"upsertedCount":1,"extra":{"a":[1]}})", "1"},
      {"no upsertedCount", 200, R"({"upserted":3})",
       "Pinecone upsert: status 200, the reply cannot be read: missing field `upsertedCount` at line 1 column 14"},
      {"negative count", 200, R"({"upsertedCount":-3})",
       "Pinecone upsert: status 200, the reply cannot be read: invalid value: integer `-3`, expected u64 at line "
       "1 column 19"},
      {"status 201", 201, R"({"upsertedCount":3})",
       "Pinecone upsert: status 201, the reply cannot be read: missing field `code` at line 1 column 19"},
      {"status 204", 204, "",
       "Pinecone upsert: status 204, the reply cannot be read: EOF while parsing a value at line 1 column 0"},
      {"error record", 400, R"({"code":3,"message":"Vector dimension 3 does not match","details":[{"a":1}]})",
       "Pinecone upsert: status 400: code 3, message \"Vector dimension 3 does not match\", details [{\"a\":1}]"},
  };
  // One handle serves every case, while reset clears the queued fault and recorded requests for
  // each.
  const IndexHandle index = handle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    add_reply(c.status, c.body);
    Result<std::uint64_t> count = upsert(index, "", records(3));
    EXPECT_EQ(count.ok() ? std::to_string(count.value()) : count.error().description, c.outcome);
    EXPECT_EQ(standins_->requests().size(), 1u);  // final: not tried again
  }
}

// The wrong key and the unknown index are refused by the service with its status and error record.
// The index name with a dot and slash fails inside the handle, so its description has no status.
// In every case nothing is stored.
TEST_F(UpsertTest, RefusalsOfTheService) {
  struct Case {
    const char* name;
    std::string key;
    std::string index;
    std::string description;
  };
  const Case cases[] = {
      {"wrong key", "pc-wrong-secret", "notes",
       R"(Pinecone upsert: status 401: code 16, message "Invalid API Key", details [])"},
      {"unknown index", "pc-demo-key", "other",
       R"(Pinecone upsert: status 404: code 5, message "No index at other-demo-project", details [])"},
      {"index name that is not a host label", "pc-demo-key", "evil.example/x",
       "the Pinecone index name is not usable in a host name (letters, digits and inner hyphens only, at most 63)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Result<std::uint64_t> count = upsert(handle(c.key, c.index), "", records(1));
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().description, c.description);
    EXPECT_TRUE(standins_->vectors().empty());
  }
}

// A 429 and a 504 are both retried, and the third try stores the two records once. Every try sends
// the same body.
TEST_F(UpsertTest, TransientFailuresAreTriedAgainWithTheSameBody) {
  add_reply(429, R"({"code":8,"message":"Too many requests","details":[]})");
  add_reply(504, "Gateway Timeout");
  Result<std::uint64_t> count = upsert(handle(), "ns", records(2));
  ASSERT_TRUE(count.ok()) << count.error().description;
  EXPECT_EQ(count.value(), 2u);
  const std::vector<RecordedRequest> requests = standins_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& request : requests) EXPECT_EQ(request.body, requests[0].body);
  const std::vector<standins::StoredNamespace> stored = standins_->vectors();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].vectors.size(), 2u);
}

// With times 0 every try gets the 503. The handle stops after five tries, reports the last reply's
// error record and stores nothing.
TEST_F(UpsertTest, GivesUpAfterFiveTries) {
  add_reply(503, R"({"code":14,"message":"Service unavailable","details":[]})", 0);
  Result<std::uint64_t> count = upsert(handle(), "", records(1));
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().description,
            R"(Pinecone upsert: status 503: code 14, message "Service unavailable", details [])");
  EXPECT_EQ(standins_->requests().size(), 5u);
  EXPECT_TRUE(standins_->vectors().empty());
}

}  // namespace
}  // namespace sheafline::pinecone
