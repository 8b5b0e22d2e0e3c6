// The embeddings reply reader and the upsert body writer against nlohmann's
// own parse and dump of the same bytes: a reply as the real service sends it
// (one embedding of 1,536 doubles in their shortest form, 16 or 17 digits
// each, about 33 KB: the benchmarks' stand-ins' own reply), and an upsert
// body of 100 records of such embeddings read into floats, each with a
// 400-byte piece under "content".

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/ratio_table.h"
#include "openai/records.h"
#include "pinecone/vector_record.h"
#include "standins/demo.h"

namespace sheafline::bench {
namespace {

constexpr int kRecords = 100;
constexpr std::size_t kPieceBytes = 399;

std::string embedding_reply() {
  return standins::realistic_embeddings_reply({note_text(kPieceBytes)}, "text-embedding-ada-002-v2", 62);
}

std::vector<pinecone::VectorRecord> upsert_records() {
  std::vector<pinecone::VectorRecord> records(kRecords);
  for (int r = 0; r < kRecords; ++r) {
    records[r].id = fmt::format("3f2a9c1e-5b7d-4e08-9a61-{:012}", r);
    records[r].values.reserve(standins::kRealisticEmbeddingDimension);
    for (const double value : standins::realistic_embedding(fmt::format("piece {}", r))) {
      records[r].values.push_back(static_cast<float>(value));
    }
    std::string content = fmt::format("Piece {}: \"quoted\", a tab\there, café, ", r);
    content.resize(400, 'x');
    records[r].metadata = std::map<std::string, std::string>{{"content", content}};
  }
  return records;
}

void BM_ReadEmbeddingReply(benchmark::State& state) {
  const std::string body = embedding_reply();
  for (auto _ : state) {
    Result<openai::EmbeddingResponse> reply = openai::read_embedding_response(body);
    if (!reply.ok()) state.SkipWithError(reply.error().description.c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParseEmbeddingReply(benchmark::State& state) {
  const std::string body = embedding_reply();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_WriteUpsertBody(benchmark::State& state) {
  const std::vector<pinecone::VectorRecord> records = upsert_records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = pinecone::write_upsert_request("", records);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same body, read into nlohmann's tree once and dumped each time.
void BM_NlohmannDumpUpsertBody(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(pinecone::write_upsert_request("", upsert_records()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = value.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadEmbeddingReply);
BENCHMARK(BM_NlohmannParseEmbeddingReply);
BENCHMARK(BM_WriteUpsertBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpUpsertBody)->Unit(benchmark::kMillisecond);

const bool kRows[] = {
    add_ratio_row({.measure = "embeddings reply reader, 1,536 values, 33 KB",
                   .ours = "BM_ReadEmbeddingReply",
                   .reference = "BM_NlohmannParseEmbeddingReply",
                   .reference_label = "nlohmann::json::parse",
                   .goal = ">= 2"}),
    add_ratio_row({.measure = "upsert body writer, 100 records of 1,536 values",
                   .ours = "BM_WriteUpsertBody",
                   .reference = "BM_NlohmannDumpUpsertBody",
                   .reference_label = "nlohmann::json::dump",
                   .goal = ">= 1.5"}),
};

}  // namespace
}  // namespace sheafline::bench
