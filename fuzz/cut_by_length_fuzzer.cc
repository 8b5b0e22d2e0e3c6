// Length mode on any file: the first input byte picks the length (1 to 16,
// so blocks of 4 to 64 bytes), the rest is the file. The cut must give one
// piece per whole block and one for the rest (empty when the size is a
// multiple of the block), each piece valid UTF-8 and the decoding of exactly
// its block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "arguments/upload_args.h"
#include "base/utf8.h"
#include "fuzz/fuzz_file.h"
#include "pipeline/cut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  sheafline::UploadArgs args;
  args.length = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::optional<sheafline::Pieces> pieces =
      sheafline::cut_by_length(args, sheafline::fuzz::write_fuzz_file(text)).pieces;
  if (!pieces) __builtin_trap();
  const std::size_t block = 4 * args.length;
  if (pieces->size() != text.size() / block + 1) __builtin_trap();
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const std::string_view bytes = text.substr(i * block, block);
    if ((*pieces)[i] != sheafline::decode_utf8_with_replacement(bytes)) __builtin_trap();
    if (!sheafline::is_valid_utf8((*pieces)[i])) __builtin_trap();
  }
  return 0;
}
