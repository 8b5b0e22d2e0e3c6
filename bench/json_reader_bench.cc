// The JSON reader against nlohmann's own parse of the same bytes: a large
// account reply (the seven fields after many members that the reader passes
// over: objects, long escaped texts, arrays of floats like embeddings), and a
// small one, where the cost per call shows.

#include <cstddef>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/user.h"
#include "bench/ratio_table.h"

namespace sheafline::bench {
namespace {

constexpr const char* kUserFields =
    R"("OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
    R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":5,"Uid":"u-3")";

// About 1 MiB: 256 history entries, each a text and 256 floats, then the fields.
std::string large_user_reply() {
  std::string body = R"({"history":[)";
  for (int entry = 0; entry < 256; ++entry) {
    if (entry > 0) body += ',';
    body += fmt::format(R"({{"id":"entry-{}","text":"line one\nline \"two\" \u00e9 {}","values":[)", entry,
                        std::string(120, 'x'));
    for (int value = 0; value < 256; ++value) {
      if (value > 0) body += ',';
      body += fmt::format("{:.6f}", ((entry * 257 + value) % 2001 - 1000) / 1024.0);
    }
    body += "]}";
  }
  body += "],";
  body += kUserFields;
  body += '}';
  return body;
}

std::string small_user_reply() { return fmt::format("{{{}}}", kUserFields); }

void read_with_sheafline(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Result<User> user = read_user(body);
    if (!user.ok()) state.SkipWithError(user.error().description.c_str());
    benchmark::DoNotOptimize(user);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void parse_with_nlohmann(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadLargeUser(benchmark::State& state) { read_with_sheafline(state, large_user_reply()); }
void BM_NlohmannParseLargeUser(benchmark::State& state) { parse_with_nlohmann(state, large_user_reply()); }
void BM_ReadSmallUser(benchmark::State& state) { read_with_sheafline(state, small_user_reply()); }
void BM_NlohmannParseSmallUser(benchmark::State& state) { parse_with_nlohmann(state, small_user_reply()); }

BENCHMARK(BM_ReadLargeUser);
BENCHMARK(BM_NlohmannParseLargeUser);
BENCHMARK(BM_ReadSmallUser);
BENCHMARK(BM_NlohmannParseSmallUser);

const bool kRows[] = {
    add_ratio_row({.measure = "JSON reader, 1 MiB account reply",
                   .ours = "BM_ReadLargeUser",
                   .reference = "BM_NlohmannParseLargeUser",
                   .reference_label = "nlohmann::json::parse",
                   .goal = ""}),
    add_ratio_row({.measure = "JSON reader, 163-byte account reply",
                   .ours = "BM_ReadSmallUser",
                   .reference = "BM_NlohmannParseSmallUser",
                   .reference_label = "nlohmann::json::parse",
                   .goal = ""}),
};

}  // namespace
}  // namespace sheafline::bench
