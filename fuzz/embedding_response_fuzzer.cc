// The embeddings reply reader on any bytes: it must never crash, it holds to
// what json_reader_check.h asks of every strict reader, and each float that it
// reads is, bit for bit, the one that strtof gives for the number's text as
// the judge read it: the nearest, its sign kept, infinity past the range.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/json_judge.h"
#include "fuzz/json_reader_check.h"
#include "openai/records.h"

namespace {

using sheafline::fuzz::JudgedValue;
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

// The reply's values against the judge's reading of the body.
bool as_judged(const JudgedValue& body, const EmbeddingResponse& reply) {
  const JudgedValue* data = body.member("data");
  if (data == nullptr || data->elements.size() != reply.data.size()) return false;
  for (std::size_t i = 0; i < reply.data.size(); ++i) {
    const JudgedValue* values = data->elements[i].member("embedding");
    if (values == nullptr || values->elements.size() != reply.data[i].embedding.size()) return false;
    for (std::size_t j = 0; j < values->elements.size(); ++j) {
      const std::string& text = values->elements[j].text;
      if (!same_bits(reply.data[i].embedding[j], std::strtof(text.c_str(), nullptr))) return false;
    }
  }
  const JudgedValue* model = body.member("model");
  return model != nullptr && model->text == reply.model && !model->lone_surrogate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto outcome = sheafline::openai::read_embedding_response(body);
  const auto judged = sheafline::fuzz::check_json_reader(body, outcome, same_reply);
  // What the reader takes, the judge has taken: check_json_reader traps otherwise.
  if (outcome.ok() && (!judged.value || !as_judged(*judged.value, outcome.value()))) __builtin_trap();
  return 0;
}
