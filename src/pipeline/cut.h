#ifndef SHEAFLINE_PIPELINE_CUT_H_
#define SHEAFLINE_PIPELINE_CUT_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments/upload_args.h"

namespace sheafline {

// The pieces of one file, in their order in the file.
using Pieces = std::vector<std::string>;

// The size of the buffered reader of length mode.
inline constexpr std::size_t kReadBufferBytes = 8192;

// The reason given for a file that delimiter mode cannot cut.
inline constexpr std::string_view kNotUtf8Text = "not valid UTF-8 text";

// What cutting one file gave.
struct FileCut {
  // The pieces, in their order in the file; nothing when no piece could be
  // cut. A file that could be read yields at least one piece.
  std::optional<Pieces> pieces;
  // Why the file, or the rest of it, was not cut (the operating system's
  // description of an open or read error, or kNotUtf8Text); empty when the
  // whole file was cut.
  std::string failure;

  bool cut_whole() const { return failure.empty(); }
};

// Cuts the file at `path` by the mode of `args`: cut_by_delimiter when
// `args.delimiter` is set (even empty), else cut_by_length. Blocks on the
// file system; needs no lock.
FileCut read_pieces(const UploadArgs& args, const std::filesystem::path& path);

// The whole file, which must be valid UTF-8, cut at every occurrence of
// `*args.delimiter` (leftmost first, never overlapping); the texts between
// occurrences, before the first and after the last are the pieces, empty
// ones included. An empty delimiter cuts at every character boundary, start
// and end included. No piece when the file cannot be read or is not UTF-8.
FileCut cut_by_delimiter(const UploadArgs& args, const std::filesystem::path& path);

// The file in blocks of 4 * `args.length` bytes (at least 1; the product
// must fit 64 bits), each block decoded on its own with U+FFFD for every
// ill-formed sequence; a file whose size is a multiple of the block ends with
// an empty piece. No piece when the file cannot be opened. A read that fails
// later ends the cut with the pieces cut so far, and with its failure. The
// block buffer grows only as far as the file needs.
FileCut cut_by_length(const UploadArgs& args, const std::filesystem::path& path);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_CUT_H_
