/*
 * Derives embeddings from text deterministically. An FNV-1a hash of the text's bytes seeds a fixed
 * 64-bit mix, so the same text always gets the same vector. The small form spreads one mixed value
 * per coordinate onto a 1/1024 grid. The realistic form chains the mix through four draws per
 * coordinate and sums them into a near-normal value. realistic_embeddings_reply writes whole
 * embeddings replies as compact JSON, printing each double by hand.
 */
#include "standins/demo.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sheafline::standins {
namespace {

// A fixed mix with no state: equal inputs give equal outputs, which is what keeps the embeddings
// repeatable.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : text) {
    // The cast to unsigned char keeps bytes above 0x7F from being sign-extended before they are
    // mixed in.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A double in [-0.5, 0.5) with all 53 bits drawn.
double centred_unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1p-53 - 0.5; }

}  // namespace

std::vector<float> standin_embedding(std::string_view text) {
  const std::uint64_t hash = text_hash(text);
  std::vector<float> values;
  values.reserve(kEmbeddingDimension);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    // Coordinate i mixes hash + i and keeps a step from 0 to 2047; for example, step 1536 gives
    // (1536 − 1024) / 1024 = 0.5. The range is −1 up to 1023/1024.
    const auto step = static_cast<int>(splitmix64(hash + i) % 2048);
    values.push_back(static_cast<float>(step - 1024) / 1024.0f);
  }
  return values;
}

std::vector<double> realistic_embedding(std::string_view text) {
  // The sum of four uniform draws is near enough a normal spread; its
  // standard deviation, 1/sqrt(3), is scaled to about 1/sqrt(1536), that of
  // a unit vector's coordinates.
  constexpr double kScale = 0.0442;
  const std::uint64_t hash = text_hash(text);
  std::vector<double> values;
  values.reserve(kRealisticEmbeddingDimension);
  // The state carries on from draw to draw, so 1,536 coordinates take 6,144 mixes in sequence.
  std::uint64_t state = hash;
  for (std::size_t i = 0; i < kRealisticEmbeddingDimension; ++i) {
    double sum = 0;
    for (int draw = 0; draw < 4; ++draw) sum += centred_unit(state = splitmix64(state));
    // Four draws, each in [−0.5, 0.5), have a standard deviation of about 0.577; times 0.0442 this
    // gives about 0.0255.
    values.push_back(sum * kScale);
  }
  return values;
}

std::string realistic_embeddings_reply(const std::vector<std::string>& inputs, std::string_view model,
                                       long long prompt_tokens) {
  constexpr std::size_t kLongestDouble = 24;  // "-1.2345678901234567e-100"
  std::string body = R"({"object":"list","data":[)";
  // Room for each value plus its comma, and some framing per input and overall: for one input,
  // 1536 × 25 + 64 + 256 = 38,720 bytes.
  body.reserve(inputs.size() * (kRealisticEmbeddingDimension * (kLongestDouble + 1) + 64) + 256);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) body += ',';
    // The doubled braces print as literal braces in fmt.
    body += fmt::format(R"({{"object":"embedding","index":{},"embedding":[)", i);
    bool first = true;
    for (const double value : realistic_embedding(inputs[i])) {
      if (!first) body += ',';
      first = false;
      char digits[kLongestDouble + 8];
      // std::to_chars with no format or precision writes the shortest text that reads back as the
      // same double.
      const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
      body.append(digits, written.ptr);
    }
    body += "]}";
  }
  body += fmt::format(R"(],"model":{},"usage":{{"prompt_tokens":{},"total_tokens":{}}}}})",
                      nlohmann::json(model).dump(), prompt_tokens, prompt_tokens);
  return body;
}

}  // namespace sheafline::standins
