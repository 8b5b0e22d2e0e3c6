/*
 * Rewrites outside text as one printable line. one_line steps through the text one well-formed
 * UTF-8 sequence at a time, or one byte where none starts. Line breaks and tabs become spaces, and
 * must_escape code points and stray bytes become \xNN escapes. It stops once the next piece would
 * pass kOneLineMaxBytes.
 */
#include "base/one_line.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sheafline {
namespace {

// The code point of the well-formed sequence `bytes` (1 to 4 bytes).
std::uint32_t code_point(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C2 9B this gives (0x02 << 6) | 0x1B = 0x9B.
  std::uint32_t point = lead & (0x7Fu >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    point = (point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3Fu);
  }
  return point;
}

bool must_escape(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

std::string escaped(std::string_view bytes) {
  std::string text;
  // Each byte gets its own escape, so U+202E (E2 80 AE) becomes "\xe2\x80\xae", twelve bytes.
  for (char c : bytes) text += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  return text;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void trim_trailing_spaces(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(std::min(text.size(), kOneLineMaxBytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    // A length of 0 marks an ill-formed byte; only that one byte is taken, and the next byte is
    // tried afresh.
    const std::string_view unit = text.substr(i, length == 0 ? 1 : length);
    std::string piece;
    if (unit == "\n" || unit == "\r" || unit == "\t") {
      piece = " ";
    } else if (length == 0 || must_escape(code_point(unit))) {
      piece = escaped(unit);
    } else {
      piece = unit;
    }
    // A piece is never split: an escape that does not fit whole is dropped whole.
    if (line.size() + piece.size() > kOneLineMaxBytes) {
      trim_trailing_spaces(line);
      // The marker appears only when something other than white space was cut. It is appended past
      // the limit, so the result can exceed kOneLineMaxBytes by its length.
      if (!is_blank(text.substr(i))) line += kOneLineCutMarker;
      return line;
    }
    line += piece;
    i += unit.size();
  }
  // This also removes spaces that came from trailing line breaks or tabs.
  trim_trailing_spaces(line);
  return line;
}

}  // namespace sheafline
