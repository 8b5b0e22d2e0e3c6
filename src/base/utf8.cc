#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace sheafline {

namespace {

// The index of the first byte at or after `i` that is not ASCII, or `size`.
// Eight bytes at a time: most text is ASCII throughout.
std::size_t skip_ascii(const unsigned char* bytes, std::size_t size, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i;
}

// How a sequence that starts with `lead` goes on: its length (0 for a byte
// that starts none) and the range allowed for its second byte; the later
// bytes are always 0x80 to 0xBF.
struct SequenceShape {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

SequenceShape shape_of(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong below
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates above
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong below
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// The number of bytes from `i` that belong to the sequence begun there: its
// whole length when well-formed, else the length of its longest well-formed
// start (at least 1). `complete` tells which.
std::size_t sequence_extent(const unsigned char* bytes, std::size_t size, std::size_t i,
                            bool& complete) {
  const SequenceShape shape = shape_of(bytes[i]);
  complete = false;
  if (shape.length == 0) return 1;
  std::size_t k = 1;
  for (; k < shape.length && i + k < size; ++k) {
    const unsigned char low = k == 1 ? shape.low : 0x80;
    const unsigned char high = k == 1 ? shape.high : 0xBF;
    if (bytes[i + k] < low || bytes[i + k] > high) return k;
  }
  complete = k == shape.length;
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = skip_ascii(bytes, size, 0); i < size; i = skip_ascii(bytes, size, i)) {
    bool complete = false;
    i += sequence_extent(bytes, size, i, complete);
    if (!complete) return false;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  bool complete = false;
  const std::size_t extent = sequence_extent(reinterpret_cast<const unsigned char*>(text.data()),
                                             text.size(), at, complete);
  return complete ? extent : 0;
}

std::string decode_utf8_with_replacement(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::string decoded;
  decoded.reserve(size);
  std::size_t kept = 0;  // start of the well-formed bytes not yet copied
  for (std::size_t i = skip_ascii(bytes, size, 0); i < size; i = skip_ascii(bytes, size, i)) {
    bool complete = false;
    const std::size_t extent = sequence_extent(bytes, size, i, complete);
    if (!complete) {
      decoded.append(text.substr(kept, i - kept));
      decoded.append(kReplacement);
      kept = i + extent;
    }
    i += extent;
  }
  decoded.append(text.substr(kept));
  return decoded;
}

}  // namespace sheafline
