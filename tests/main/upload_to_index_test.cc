// Whole uploads, from a directory of real files to the stand-in index,
// through the real executable.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
using standins::RecordedRequest;
using standins::StoredNamespace;
using testing::EnvironmentChanges;
using testing::ProcessOutcome;

// Both progress bars at 1, as printed just before the count line.
constexpr std::string_view kBars = "#progress 1 Progress\n#progress 1 Sub-Progress\n";
constexpr std::string_view kEmbedFailure = "Failed to embed piece: ";
constexpr std::string_view kUpsertFailure = "Failed to upload to index: ";
// Checked against both output streams after every run() of this fixture.
const std::vector<std::string> kSecrets = {std::string(standins::kDemoToken),
                                           std::string(standins::kDemoPineconeApiKey),
                                           std::string(standins::kDemoOpenAIApiKey)};

// The output ends with both bars at 1 and the count line, the only line
// that is not a progress report.
void expect_count_line(const ProcessOutcome& outcome, std::size_t count) {
  // The count must come right after both bars, so no other output may follow them.
  EXPECT_TRUE(outcome.out.ends_with(fmt::format("{}{} vectors upserted\n", kBars, count)))
      << outcome.out;
  std::size_t other_lines = 0;
  // Splits the output into lines; if a line has no newline, it runs to the end of the text and is
  // still counted.
  for (std::size_t start = 0; start < outcome.out.size();) {
    const std::size_t end = outcome.out.find('\n', start);
    // Any line that is not a progress report counts; the count line alone should remain, so empty
    // output gives zero and fails.
    if (!std::string_view(outcome.out).substr(start).starts_with("#progress ")) ++other_lines;
    start = end == std::string::npos ? outcome.out.size() : end + 1;
  }
  EXPECT_EQ(other_lines, 1u) << outcome.out;
}

// 36 characters: lower-case hex in groups of 8-4-4-4-12, version 4, variant 10xx.
bool is_version4_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Offsets 8, 13, 18 and 23 must hold a hyphen, and every other offset a hex digit.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  // Offset 14 is the version digit and offset 19 the variant digit, which must be one of 8, 9, a
  // or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Searching again from at + 1 counts overlapping matches, e.g. "aa" twice in "aaa"; callers
  // count single newlines.
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A fault on the next `times` requests to `endpoint` that answers `status`
// and `body`.
Fault replying(std::string endpoint, int status, std::string body, int times = 1) {
  // No other field is set, so only the first `times` requests to `endpoint` meet it.
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.times = times;
  fault.action = FaultAction::kReply;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

// An embeddings reply whose elements carry these embeddings.
std::string embeddings_reply(
    const std::vector<std::vector<float>>& embeddings,
    std::string_view tail = R"(,"usage":{"prompt_tokens":1,"total_tokens":1})") {
  std::vector<std::string> data;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // The "index" field runs backwards: for {first, second}, first gets index 1 and second index
    // 0, so a test can tell array order from index order.
    data.push_back(fmt::format(R"({{"object":"embedding","embedding":[{}],"index":{}}})",
                               fmt::join(embeddings[i], ","), embeddings.size() - 1 - i));
  }
  // `tail` is appended after "model"; passing an empty tail leaves out "usage".
  return fmt::format(R"({{"object":"list","data":[{}],"model":"text-embedding-ada-002"{}}})",
                     fmt::join(data, ","), tail);
}

class UploadToIndexTest : public testing::StandinsTreeTest {
 protected:
  // Runs the child with the demo account on the directory's ".md" files,
  // `options` after the usual ones; no secret may reach its output.
  ProcessOutcome run(const std::vector<std::string>& options = {}) const {
    EnvironmentChanges environment{{"SHEAFLINE_CHILD_RUN", "1"},
                                   {"QUILLBAY_TOKEN", std::string(standins::kDemoToken)},
                                   {"SHEAFLINE_RETRY_BASE_MS", "1"}};
    for (const auto& [name, value] : standins_->settings()) environment.emplace(name, value);
    std::vector<std::string> args{"--dir", directory_.string(), "--fileextensions", "md"};
    args.insert(args.end(), options.begin(), options.end());
    // Every run also checks that no secret appears in either stream, so each test gets that check
    // for free.
    ProcessOutcome outcome = testing::run_process(SHEAFLINE_EXECUTABLE, args, environment);
    for (const std::string& secret : kSecrets) {
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << secret;
    }
    return outcome;
  }

  static std::vector<RecordedRequest> requests_to(std::string_view host_start) {
    std::vector<RecordedRequest> found;
    // Prefix match, so the hosts of one service are all counted; e.g. "openai." covers the
    // embeddings host.
    for (RecordedRequest& request : standins_->requests()) {
      if (request.host.starts_with(host_start)) found.push_back(std::move(request));
    }
    return found;
  }
  static std::vector<RecordedRequest> embeddings_requests() { return requests_to("openai."); }
  static std::vector<RecordedRequest> upsert_requests() {
    // The data host of index "notes", where upserts go.
    return requests_to("notes-demo-project.");
  }

  // The one namespace that holds vectors; fails the test unless there is one.
  static StoredNamespace only_namespace() {
    std::vector<StoredNamespace> stored = standins_->vectors();
    // On failure it returns an empty StoredNamespace, so the caller's own checks go on and report
    // what they see.
    if (stored.size() != 1) {
      ADD_FAILURE() << stored.size() << " namespaces hold vectors";
      return {};
    }
    return stored[0];
  }

  // Each stored record: a well-formed id of its own, the stand-in's
  // embedding of its content, the content alone as metadata. Gives the
  // contents, sorted.
  static std::vector<std::string> checked_contents(const StoredNamespace& stored) {
    std::vector<std::string> contents;
    std::vector<std::string> ids;
    for (const auto& vector : stored.vectors) {
      // at() throws if a record has no "id", which fails the test.
      const std::string id = vector.at("id").get<std::string>();
      EXPECT_TRUE(is_version4_id(id)) << id;
      ids.push_back(id);
      EXPECT_TRUE(vector.at("sparse_values").is_null());
      // The metadata must hold "content" and nothing else.
      EXPECT_EQ(vector.at("metadata").size(), 1u);
      const std::string content = vector.at("metadata").at("content").get<std::string>();
      // The stored values must equal standin_embedding of the same content, which ties each vector
      // to its own piece.
      EXPECT_EQ(vector.at("values").get<std::vector<float>>(), standins::standin_embedding(content))
          << content;
      contents.push_back(content);
    }
    // After sorting, equal ids sit side by side, so adjacent_find finds any id given twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id given twice";
    std::sort(contents.begin(), contents.end());
    return contents;
  }

  // Every stored content was sent once as an embeddings input.
  static void expect_inputs(std::vector<std::string> expected) {
    std::vector<std::string> inputs;
    for (const RecordedRequest& request : embeddings_requests()) {
      inputs.push_back(nlohmann::json::parse(request.body).at("input").get<std::string>());
    }
    std::sort(inputs.begin(), inputs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inputs, expected);
  }

};


TEST_F(UploadToIndexTest, EveryPieceReachesTheIndexInEachCuttingMode) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> files;
    std::string name_space;
    std::vector<std::string> pieces;
  };
  // Each case lists its pieces in sorted order; only ".md" files are read, so c.txt never appears.
  const Case cases[] = {
      {"length, default namespace",
       {"--length", "2"},
       {{"a.md", "12345678abc"}, {"sub/b.md", "caf\xC3\xA9!"}, {"c.txt", "not taken"}},
       "",
       {"12345678", "abc", "caf\xC3\xA9!"}},
      {"delimiter, a namespace of its own",
       {"--delimiter", "|", "--namespace", "journal"},
       {{"a.md", "one|two|same|same"}, {"deep/er/b.md", "three|"}},
       "journal",
       {"", "one", "same", "same", "three", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    // The files of the previous case are removed so they do not add pieces to this one.
    std::filesystem::remove_all(directory_);
    for (const auto& [path, text] : c.files) file(path, text);

    const ProcessOutcome outcome = run(c.options);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    expect_count_line(outcome, c.pieces.size());

    const StoredNamespace stored = only_namespace();
    EXPECT_EQ(stored.index, "notes");
    // With no --namespace, the stored name is the empty string.
    EXPECT_EQ(stored.name, c.name_space);
    EXPECT_EQ(checked_contents(stored), c.pieces);
    expect_inputs(c.pieces);
  }
}

TEST_F(UploadToIndexTest, RequestBytesOfBothRequests) {
  // A quote, a backslash, a newline and a tab test the JSON escaping; there is no "|", so the file
  // is one piece.
  const std::string piece = "say \"hi\" C:\\dir\nnext\tline";
  const std::string escaped = R"(say \"hi\" C:\\dir\nnext\tline)";
  file("a.md", piece);
  const ProcessOutcome outcome = run({"--delimiter", "|"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

  const std::vector<RecordedRequest> embeddings = embeddings_requests();
  ASSERT_EQ(embeddings.size(), 1u);
  // Exact bytes, member order included: model first, then input.
  const std::string embeddings_body =
      R"({"model":"text-embedding-ada-002","input":")" + escaped + R"("})";
  EXPECT_EQ(embeddings[0].method, "POST");
  EXPECT_EQ(embeddings[0].path, "/v1/embeddings");
  EXPECT_EQ(embeddings[0].body, embeddings_body);
  // Compared as an ordered vector, so header order and the exact Content-Length both count.
  const std::vector<standins::Header> embeddings_headers = {
      {"Host", fmt::format("openai.localhost:{}", standins_->port())},
      {"content-type", "application/json"},
      {"authorization", fmt::format("Bearer {}", standins::kDemoOpenAIApiKey)},
      {"accept", "*/*"},
      {"Content-Length", std::to_string(embeddings_body.size())},
  };
  EXPECT_EQ(embeddings[0].headers, embeddings_headers);

  const std::vector<RecordedRequest> upserts = upsert_requests();
  ASSERT_EQ(upserts.size(), 1u);
  const StoredNamespace stored = only_namespace();
  ASSERT_EQ(stored.vectors.size(), 1u);
  // The id is read back from the stored record because it is generated per run, and then spliced
  // into the expected body.
  const std::string id = stored.vectors[0].at("id").get<std::string>();
  const std::string upsert_body =
      fmt::format(R"({{"namespace":"","vectors":[{{"id":"{}","values":[{}],)"
                  R"("sparse_values":null,"metadata":{{"content":"{}"}}}}]}})",
                  id, fmt::join(standins::standin_embedding(piece), ","), escaped);
  EXPECT_EQ(upserts[0].method, "POST");
  EXPECT_EQ(upserts[0].path, "/vectors/upsert");
  EXPECT_EQ(upserts[0].body, upsert_body);
  const std::vector<standins::Header> upsert_headers = {
      {"Host", fmt::format("notes-demo-project.svc.demo-env.localhost:{}", standins_->port())},
      {"Api-Key", std::string(standins::kDemoPineconeApiKey)},
      {"accept", "application/json"},
      {"content-type", "application/json"},
      {"Content-Length", std::to_string(upsert_body.size())},
  };
  EXPECT_EQ(upserts[0].headers, upsert_headers);
}

TEST_F(UploadToIndexTest, EmbeddingsReplies) {
  const std::vector<float> first{0.5F, -0.25F, 0.125F};
  const std::vector<float> second{1.0F, 2.0F, 3.0F};
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::vector<float>> stored;  // the values of each stored record
  };
  // Only the first array element is stored, even though its "index" field is 1; an empty data
  // array or a missing usage both lose the piece.
  const Case cases[] = {
      {"two elements: the first in the array",
       replying("embeddings", 200, embeddings_reply({first, second})),
       {first}},
      {"status 201 is a success",
       replying("embeddings", 201, embeddings_reply({second})),
       {second}},
      {"empty data", replying("embeddings", 200, embeddings_reply({})), {}},
      {"no usage", replying("embeddings", 200, embeddings_reply({first}, "")), {}},
  };
  file("a.md", "the piece");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    standins_->add_fault(c.fault);
    const ProcessOutcome outcome = run({"--delimiter", "|"});
    expect_count_line(outcome, c.stored.size());
    // Holds in every case: success needs one request, and a reply that cannot be used is final and
    // is not sent again.
    EXPECT_EQ(embeddings_requests().size(), 1u) << "a final failure is not tried again";
    std::vector<std::vector<float>> stored;
    for (const StoredNamespace& name_space : standins_->vectors()) {
      for (const auto& vector : name_space.vectors) {
        stored.push_back(vector.at("values").get<std::vector<float>>());
        EXPECT_EQ(vector.at("metadata").at("content"), "the piece");
      }
    }
    EXPECT_EQ(stored, c.stored);
    // An empty `stored` marks a failed piece: status 1 and exactly one error line.
    if (c.stored.empty()) {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_TRUE(outcome.err.starts_with(kEmbedFailure)) << outcome.err;
      EXPECT_EQ(occurrences(outcome.err, "\n"), 1u) << outcome.err;
    } else {
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_EQ(outcome.err, "");
    }
  }
}

TEST_F(UploadToIndexTest, RefusedEmbeddingIsSaidOnceAndTheRestGoesOn) {
  file("a.md", "one|two|three");
  // times is 1, so only one of the three pieces meets the 400; the other two are stored.
  standins_->add_fault(replying(
      "embeddings", 400,
      R"({"error":{"message":"bad\u001b[2Jinput","type":"invalid_request_error","code":null}})"));
  const ProcessOutcome outcome = run({"--delimiter", "|"});
  EXPECT_EQ(outcome.exit_status, 1);
  expect_count_line(outcome, 2);
  // Three requests for three pieces: the refused one was not retried.
  EXPECT_EQ(embeddings_requests().size(), 3u);
  EXPECT_TRUE(outcome.err.starts_with(kEmbedFailure)) << outcome.err;
  EXPECT_EQ(occurrences(outcome.err, "\n"), 1u) << outcome.err;
  // The escape character in the service's message appears as the text \x1b, not as the raw byte.
  EXPECT_NE(outcome.err.find("bad\\x1b[2Jinput"), std::string::npos) << outcome.err;
  EXPECT_EQ(only_namespace().vectors.size(), 2u);
}

// A reply in which a number runs straight into the next is no JSON: it fails
// its piece, and the value is never read as the number's first part.
TEST_F(UploadToIndexTest, AReplyWithANumberRunIntoTheNextFailsItsPieceAlone) {
  struct Case {
    const char* name;
    std::string body;
    const char* description;
  };
  // Each body has a digit run straight into "-1e400"; the description gives the column where
  // parsing stops.
  const Case cases[] = {
      {"in the embedding",
       R"({"object":"list","data":[{"object":"embedding","embedding":[0.5,7-1e400],"index":0}],)"
       R"("model":"text-embedding-ada-002","usage":{"prompt_tokens":1,"total_tokens":1}})",
       "expected `,` or `]` at line 1 column 66"},
      {"in a member passed over",
       R"({"object":"list","data":[{"object":"embedding","embedding":[0.5],"index":0,"extra":1-1e400}],)"
       R"("model":"text-embedding-ada-002","usage":{"prompt_tokens":1,"total_tokens":1}})",
       "expected `,` or `}` at line 1 column 85"},
  };
  file("a.md", "one|two|three");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    // Only one piece gets the bad reply; the other two are embedded and stored.
    standins_->add_fault(replying("embeddings", 200, c.body));
    const ProcessOutcome outcome = run({"--delimiter", "|"});
    EXPECT_EQ(outcome.exit_status, 1);
    expect_count_line(outcome, 2);
    EXPECT_EQ(outcome.err, fmt::format("{}OpenAI embeddings request: status 200, the reply cannot be read: {}\n",
                                       kEmbedFailure, c.description));
    EXPECT_EQ(embeddings_requests().size(), 3u);
    EXPECT_EQ(only_namespace().vectors.size(), 2u);
  }
}

TEST_F(UploadToIndexTest, UpsertFailingForOneGroupOfThree) {
  // 250 pieces: groups of 100, 100 and 50; the second group's upsert is refused.
  std::vector<std::string> pieces;
  pieces.reserve(250);
  // {:03} pads the numbers to three digits, so string order matches number order, e.g. "piece 007"
  // sorts before "piece 100".
  for (int i = 0; i < 250; ++i) pieces.push_back(fmt::format("piece {:03}", i));
  file("a.md", fmt::format("{}", fmt::join(pieces, "|")));
  // Added before the refusal and also limited to one upsert: the first group meets this fault, so
  // the 400 below meets the second group.
  Fault first_passes;
  first_passes.endpoint = "upsert";
  first_passes.times = 1;
  standins_->add_fault(first_passes);
  standins_->add_fault(
      replying("upsert", 400, R"({"code":3,"message":"refused\nhere","details":[]})"));

  const ProcessOutcome outcome = run({"--delimiter", "|"});
  EXPECT_EQ(outcome.exit_status, 1);
  expect_count_line(outcome, 150);
  // The newline in the service's message appears as a space, which keeps the failure on one line.
  EXPECT_EQ(outcome.err,
            std::string(kUpsertFailure) +
                "Pinecone upsert: status 400: code 3, message \"refused here\", details []\n");

  const std::vector<RecordedRequest> upserts = upsert_requests();
  ASSERT_EQ(upserts.size(), 3u) << "a refused group is not sent again";
  std::vector<std::size_t> sizes;
  sizes.reserve(upserts.size());
  for (const RecordedRequest& request : upserts) {
    sizes.push_back(nlohmann::json::parse(request.body).at("vectors").size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  const StoredNamespace stored = only_namespace();
  EXPECT_EQ(stored.vectors.size(), 150u);
  const std::vector<std::string> contents = checked_contents(stored);
  // Only pieces 200 to 249 sort at or above "piece 200", so this shows the third group was stored
  // after the second was refused.
  EXPECT_EQ(std::count_if(contents.begin(), contents.end(),
                          [](const std::string& content) { return content >= "piece 200"; }),
            50);
}

TEST_F(UploadToIndexTest, TransientFailuresAreTriedAgainAndNothingIsLost) {
  file("a.md", "one|two|three");
  // A 429 on the first embeddings request and a 503 on the first upsert, each for one request
  // only.
  standins_->add_fault(replying(
      "embeddings", 429,
      R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})"));
  standins_->add_fault(replying("upsert", 503, "busy"));

  const ProcessOutcome outcome = run({"--delimiter", "|"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  expect_count_line(outcome, 3);
  // Three pieces plus one retry of the rate-limited request.
  EXPECT_EQ(embeddings_requests().size(), 4u);
  const std::vector<RecordedRequest> upserts = upsert_requests();
  ASSERT_EQ(upserts.size(), 2u);
  // Equal bodies mean the ids were fixed before the first send, so a retry cannot store the same
  // piece twice under new ids.
  EXPECT_EQ(upserts[0].body, upserts[1].body) << "the same request, the same ids";
  EXPECT_EQ(checked_contents(only_namespace()), (std::vector<std::string>{"one", "three", "two"}));
}

TEST_F(UploadToIndexTest, ThousandPiecesKeepTheEmbeddingsPace) {
  std::vector<std::string> pieces;
  pieces.reserve(1000);
  for (int i = 0; i < 1000; ++i) pieces.push_back(fmt::format("p{}", i));
  file("a.md", fmt::format("{}", fmt::join(pieces, "|")));
  const ProcessOutcome outcome = run({"--delimiter", "|"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  expect_count_line(outcome, 1000);

  std::vector<RecordedRequest> embeddings = embeddings_requests();
  ASSERT_EQ(embeddings.size(), 1000u);
  // At each arrival, the requests that arrived earlier and were not yet
  // answered are in flight with it; an answer in the same millisecond as an
  // arrival counts as before it.
  std::vector<std::pair<std::int64_t, int>> events;
  for (const RecordedRequest& request : embeddings) {
    ASSERT_TRUE(request.answered_ms.has_value());
    // Each request adds +1 at its arrival and -1 at its answer.
    events.emplace_back(request.arrived_ms, 1);
    events.emplace_back(*request.answered_ms, -1);
  }
  // Pairs sort by time, then by change, so -1 comes before +1 in the same millisecond; that is how
  // an answer counts as before an arrival.
  std::sort(events.begin(), events.end());
  int in_flight = 0;
  int most_in_flight = 0;
  for (const auto& [when, change] : events) {
    in_flight += change;
    most_in_flight = std::max(most_in_flight, in_flight);
  }
  // At most 100 embeddings requests may be in flight at once.
  EXPECT_LE(most_in_flight, 100);

  // A thousand starts at most one per millisecond span 999 ms at least, and
  // load only stretches them; how close two arrivals come depends on each
  // connection's set-up, so the pace itself is the coordinator's test.
  const auto [first, last] = std::minmax_element(
      embeddings.begin(), embeddings.end(),
      [](const RecordedRequest& a, const RecordedRequest& b) { return a.arrived_ms < b.arrived_ms; });
  EXPECT_GE(last->arrived_ms - first->arrived_ms, 999);
}

}  // namespace
}  // namespace sheafline
