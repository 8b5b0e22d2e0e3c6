#include "standins/demo.h"

#include <cstdint>

namespace sheafline::standins {
namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<float> standin_embedding(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::vector<float> values;
  values.reserve(kEmbeddingDimension);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    const auto step = static_cast<int>(splitmix64(hash + i) % 2048);
    values.push_back(static_cast<float>(step - 1024) / 1024.0f);
  }
  return values;
}

}  // namespace sheafline::standins
