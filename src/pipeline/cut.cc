#include "pipeline/cut.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.h"
#include "base/utf8.h"

namespace sheafline {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_reading(const std::filesystem::path& path) {
  return File(std::fopen(path.c_str(), "rb"));
}

// The operating system's description of the last failed call's error.
std::string last_error() { return std::system_category().message(errno); }

FileCut no_pieces(std::string failure) { return FileCut{std::nullopt, std::move(failure)}; }

// The whole file, or the description of why it could not be read.
Result<std::string> read_whole(const std::filesystem::path& path) {
  File file = open_for_reading(path);
  if (!file) return Error{last_error()};
  std::string text;
  char chunk[kReadBufferBytes];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return Error{last_error()};
  return text;
}

// The length in bytes of the UTF-8 character that starts at `text[i]`; the
// text is valid UTF-8.
std::size_t character_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

Pieces cut_at_every_character(std::string_view text) {
  Pieces pieces{std::string()};
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = character_length(text, i);
    pieces.emplace_back(text.substr(i, length));
    i += length;
  }
  pieces.emplace_back();
  return pieces;
}

Pieces cut_at(std::string_view text, std::string_view delimiter) {
  Pieces pieces;
  std::size_t start = 0;
  for (std::size_t found = text.find(delimiter); found != std::string_view::npos;
       found = text.find(delimiter, start)) {
    pieces.emplace_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// Reads up to `block_size` bytes into `block`, growing it only while the
// file goes on; the number read. `failure` is set when the read failed.
std::size_t read_block(std::FILE* file, std::uint64_t block_size, std::string& block,
                       std::string& failure) {
  std::size_t filled = 0;
  for (;;) {
    if (filled == block.size()) {
      if (filled == block_size) return filled;
      const std::uint64_t wanted = std::max<std::uint64_t>(kReadBufferBytes, 2 * block.size());
      block.resize(static_cast<std::size_t>(std::min(block_size, wanted)));
    }
    const std::size_t room = block.size() - filled;
    const std::size_t got = std::fread(block.data() + filled, 1, room, file);
    filled += got;
    if (got < room) {
      if (std::ferror(file) != 0) failure = last_error();
      return filled;
    }
  }
}

}  // namespace

FileCut read_pieces(const UploadArgs& args, const std::filesystem::path& path) {
  if (args.delimiter) return cut_by_delimiter(args, path);
  return cut_by_length(args, path);
}

FileCut cut_by_delimiter(const UploadArgs& args, const std::filesystem::path& path) {
  // read_pieces comes here only with a delimiter; a cut must still end if a
  // caller slips by without one.
  if (!args.delimiter) {
    assert(false && "no delimiter to cut at");
    return no_pieces("no delimiter to cut at");
  }
  Result<std::string> text = read_whole(path);
  if (!text.ok()) return no_pieces(text.error().description);
  if (!is_valid_utf8(text.value())) return no_pieces(std::string(kNotUtf8Text));
  if (args.delimiter->empty()) return FileCut{cut_at_every_character(text.value()), {}};
  return FileCut{cut_at(text.value(), *args.delimiter), {}};
}

FileCut cut_by_length(const UploadArgs& args, const std::filesystem::path& path) {
  // The argument check refuses both; a cut must still end if one slips by.
  if (args.length == 0 || args.length > std::numeric_limits<std::uint64_t>::max() / 4) {
    assert(false && "length refused by the argument check");
    return no_pieces("the length is out of range");
  }
  const std::uint64_t block_size = 4 * args.length;
  File file = open_for_reading(path);
  if (!file) return no_pieces(last_error());
  char read_buffer[kReadBufferBytes];
  std::setvbuf(file.get(), read_buffer, _IOFBF, sizeof read_buffer);

  FileCut cut{Pieces{}, {}};
  std::string block;
  for (;;) {
    const std::size_t got = read_block(file.get(), block_size, block, cut.failure);
    if (!cut.cut_whole()) break;
    cut.pieces->push_back(decode_utf8_with_replacement(std::string_view(block.data(), got)));
    if (got < block_size) break;
  }
  file.reset();  // before read_buffer goes
  if (cut.pieces->empty()) cut.pieces.reset();  // not one block could be read
  return cut;
}

}  // namespace sheafline
