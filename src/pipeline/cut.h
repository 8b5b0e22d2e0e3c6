#ifndef SHEAFLINE_PIPELINE_CUT_H_
#define SHEAFLINE_PIPELINE_CUT_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arguments/upload_args.h"

namespace sheafline {

// The pieces of one file, in their order in the file.
using Pieces = std::vector<std::string>;

// The size of the buffered reader of length mode.
inline constexpr std::size_t kReadBufferBytes = 8192;

// Cuts the file at `path` by the mode of `args`: cut_by_delimiter when
// `args.delimiter` is set (even empty), else cut_by_length. Nothing when the
// file cannot be read. Blocks on the file system; needs no lock.
std::optional<Pieces> read_pieces(const UploadArgs& args, const std::filesystem::path& path);

// The whole file, which must be valid UTF-8, cut at every occurrence of
// `*args.delimiter` (leftmost first, never overlapping); the texts between
// occurrences, before the first and after the last are the pieces, empty
// ones included. An empty delimiter cuts at every character boundary, start
// and end included. Nothing when the file cannot be read or is not UTF-8.
std::optional<Pieces> cut_by_delimiter(const UploadArgs& args, const std::filesystem::path& path);

// The file in blocks of 4 * `args.length` bytes (at least 1; the product
// must fit 64 bits), each block decoded on its own with U+FFFD for every
// ill-formed sequence; a file whose size is a multiple of the block ends with
// an empty piece. Nothing when the file cannot be opened. A read that fails
// later ends the cut with the pieces cut so far. The block buffer grows only
// as far as the file needs.
std::optional<Pieces> cut_by_length(const UploadArgs& args, const std::filesystem::path& path);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_CUT_H_
