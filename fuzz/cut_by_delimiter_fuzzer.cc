// Delimiter mode on any file: the first input byte gives the delimiter's
// length (0 to 3 bytes, taken next), the rest is the file. A file that is not
// UTF-8 gives nothing; any other gives pieces that join back with the
// delimiter into the file, none holding the delimiter (with the empty
// delimiter: one character each, between two empty pieces).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arguments/upload_args.h"
#include "base/utf8.h"
#include "fuzz/fuzz_file.h"
#include "pipeline/cut.h"

namespace {

// One whole character: valid UTF-8 as long as its lead byte says.
bool is_one_character(std::string_view piece) {
  if (piece.empty() || !sheafline::is_valid_utf8(piece)) return false;
  const auto lead = static_cast<unsigned char>(piece[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return piece.size() == length;
}

bool pieces_fit(const sheafline::Pieces& pieces, std::string_view text, std::string_view delimiter) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += delimiter;
    joined += pieces[i];
  }
  if (joined != text) return false;
  if (delimiter.empty()) {
    if (pieces.size() < 2 || !pieces.front().empty() || !pieces.back().empty()) return false;
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
      if (!is_one_character(pieces[i])) return false;
    }
    return true;
  }
  for (const std::string& piece : pieces) {
    if (piece.find(delimiter) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t delimiter_size = data[0] % 4;
  if (size < 1 + delimiter_size) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view delimiter = input.substr(1, delimiter_size);
  const std::string_view text = input.substr(1 + delimiter_size);
  sheafline::UploadArgs args;
  args.delimiter = std::string(delimiter);
  const std::optional<sheafline::Pieces> pieces =
      sheafline::cut_by_delimiter(args, sheafline::fuzz::write_fuzz_file(text)).pieces;
  if (pieces.has_value() != sheafline::is_valid_utf8(text)) __builtin_trap();
  if (pieces && !pieces_fit(*pieces, text, delimiter)) __builtin_trap();
  return 0;
}
