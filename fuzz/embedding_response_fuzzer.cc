// The embeddings reply reader on any bytes: it must never crash, it holds to
// what json_reader_check.h asks of every strict reader, and each float it
// reads is the one nearest to the number's text.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/json_reader_check.h"
#include "openai/records.h"

namespace {

using sheafline::openai::EmbeddingResponse;

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool same_reply(const EmbeddingResponse& a, const EmbeddingResponse& b) {
  if (a.object != b.object || a.model != b.model || a.usage.prompt_tokens != b.usage.prompt_tokens ||
      a.usage.total_tokens != b.usage.total_tokens || a.data.size() != b.data.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const auto& x = a.data[i];
    const auto& y = b.data[i];
    if (x.object != y.object || x.index != y.index || x.embedding.size() != y.embedding.size()) return false;
    for (std::size_t j = 0; j < x.embedding.size(); ++j) {
      if (!same_bits(x.embedding[j], y.embedding[j])) return false;
    }
  }
  return true;
}

// Against nlohmann's tree of floats, when it takes the body.
bool nearest_floats(std::string_view body, const EmbeddingResponse& reply) {
  const std::optional<sheafline::fuzz::FloatJson> tree = sheafline::fuzz::parse_with_floats(body);
  if (!tree) return true;  // a number beyond the float range, which the reader reads as infinity
  const auto& data = tree->at("data");
  for (std::size_t i = 0; i < reply.data.size(); ++i) {
    const auto& values = data.at(i).at("embedding");
    for (std::size_t j = 0; j < reply.data[i].embedding.size(); ++j) {
      if (reply.data[i].embedding[j] != sheafline::fuzz::as_float(values.at(j))) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto outcome = sheafline::openai::read_embedding_response(body);
  sheafline::fuzz::check_json_reader(body, outcome, same_reply);
  if (outcome.ok() && !nearest_floats(body, outcome.value())) __builtin_trap();
  return 0;
}
