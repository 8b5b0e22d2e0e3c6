/*
 * Tests the two ways a file becomes pieces of text. cut_by_length reads the file in blocks of four
 * times the given length and decodes each block on its own, so ill-formed or split UTF-8 becomes
 * replacement characters. cut_by_delimiter splits valid UTF-8 text at every occurrence of the
 * delimiter. read_pieces picks between the two from UploadArgs and gives the reason when a file
 * yields no pieces. Two generators, a numbered text and edge-heavy random bytes, feed a second
 * decoder that the length mode is checked against.
 */
#include "pipeline/cut.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "temp_tree.h"

namespace sheafline {
namespace {

using testing::TempTree;

// UTF-8 bytes of U+FFFD, the replacement character that each ill-formed or cut sequence becomes in
// the expected pieces.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

UploadArgs length_args(std::uint64_t length) {
  UploadArgs args;
  args.length = length;
  return args;
}

UploadArgs delimiter_args(std::string delimiter) {
  UploadArgs args;
  args.delimiter = std::move(delimiter);
  return args;
}

// Text of `size` bytes in which each byte tells its place, so pieces that
// come from the wrong place differ.
std::string numbered_text(std::size_t size) {
  std::string text;
  // The place mixes into each byte with a second term that steps every 26 bytes, so the text does
  // not repeat with period 26. Byte 0 is 'a', byte 1 is 'h', and byte 26 is 'b' rather than 'a'
  // again.
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return text;
}

TEST(CutByLengthTest, BlocksOfFourTimesLength) {
  struct Case {
    std::size_t file_size;
    std::vector<std::size_t> piece_sizes;
  };
  std::vector<std::size_t> fifty_blocks(50, 400);
  fifty_blocks.push_back(0);
  // With length 100 a block is 400 bytes. A file whose size is a whole number of blocks, 0
  // included, still ends with an empty piece: 800 bytes give 400, 400 and 0, and 20000 bytes give
  // fifty full blocks and then an empty one.
  const Case cases[] = {
      {1000, {400, 400, 200}},
      {800, {400, 400, 0}},
      {0, {0}},
      {399, {399}},
      {20000, fifty_blocks},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes", c.file_size));
    const std::string text = numbered_text(c.file_size);
    const auto path = tree.file("f.txt", text);
    const std::optional<Pieces> pieces = cut_by_length(length_args(100), path).pieces;
    ASSERT_TRUE(pieces);
    ASSERT_EQ(pieces->size(), c.piece_sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      // Walking offset through the expected sizes checks that the pieces are the file's bytes in
      // order, with no gap and no overlap.
      EXPECT_EQ((*pieces)[i], text.substr(offset, c.piece_sizes[i])) << "piece " << i;
      offset += c.piece_sizes[i];
    }
  }
}

TEST(CutByLengthTest, CharactersCutByABlockBoundary) {
  const std::string a398(398, 'a');
  const std::string a399(399, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> pieces;
  };
  // Each case places bytes around the 400-byte boundary. The halves of a character on either side
  // are each replaced on their own. The two lead bytes at the end of the first block give one
  // replacement, and each stray continuation byte at the start of the second block gives one. A
  // character ending exactly at byte 400 stays whole. In the ill-formed case the last two bytes
  // give two replacements, because the second is outside what the first allows and is then read
  // alone. NUL passes through, and a leading byte-order mark is kept.
  const Case cases[] = {
      {"two-byte character after its first byte", a399 + "\xC3\xA9z",
       {a399 + std::string(kFffd), std::string(kFffd) + "z"}},
      {"four-byte character after its second byte", a398 + "\xF0\x9F\x98\x80z",
       {a398 + std::string(kFffd), std::string(kFffd) + std::string(kFffd) + "z"}},
      {"whole character inside a block", a398 + "\xC3\xA9z", {a398 + "\xC3\xA9", "z"}},
      {"ill-formed bytes and NUL", std::string("a\xFF\0b\xE0\x80", 6),
       {std::string("a") + std::string(kFffd) + std::string("\0b", 2) + std::string(kFffd) +
        std::string(kFffd)}},
      {"byte-order mark kept", "\xEF\xBB\xBFhi", {"\xEF\xBB\xBFhi"}},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Pieces> pieces =
        cut_by_length(length_args(100), tree.file("f", c.bytes)).pieces;
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, c.pieces);
  }
}

TEST(CutByLengthTest, BlockBufferGrowsOnlyAsTheFileNeeds) {
  TempTree tree;
  // A block of 2^62 bytes could never be allocated; the file needs 5.
  const std::optional<Pieces> pieces =
      cut_by_length(length_args(std::uint64_t{1} << 60), tree.file("f", "small")).pieces;
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, Pieces{"small"});
  // Larger than the reader's buffer, smaller than the block.
  const std::string text = numbered_text(3 * kReadBufferBytes + 5);
  // The reader fills its buffer several times for this text, and the pieces must join those reads
  // into the one block, giving a single piece equal to the whole text.
  EXPECT_EQ(cut_by_length(length_args(1 << 20), tree.file("g", text)).pieces, Pieces{text});
}

TEST(CutByDelimiterTest, Table) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> pieces;
  };
  // Matches do not overlap and are taken from the left, so "aaa" cut at "aa" leaves "" and "a",
  // and matching is case-sensitive. A delimiter at either end gives an empty piece there, and text
  // with none, even empty text, is one piece. An empty delimiter cuts between whole characters,
  // multi-byte ones included, with an empty piece at each end, so empty text gives two empty
  // pieces.
  const Case cases[] = {
      {"one\ntwo", "\n", {"one", "two"}},
      {"\nab", "\n", {"", "ab"}},
      {"ab\n", "\n", {"ab", ""}},
      {"a\n\nb", "\n", {"a", "", "b"}},
      {"aaa", "aa", {"", "a"}},
      {"ABab", "AB", {"", "ab"}},
      {"abab", "AB", {"abab"}},
      {"no cut here", "--", {"no cut here"}},
      {"", "--", {""}},
      {"a--b--", "--", {"a", "b", ""}},
      {"a\xC3\xA9\xF0\x9F\x98\x80", "", {"", "a", "\xC3\xA9", "\xF0\x9F\x98\x80", ""}},
      {"", "", {"", ""}},
      {"\xEF\xBB\xBFx|y", "|", {"\xEF\xBB\xBFx", "y"}},
      {std::string("a\0b", 3), std::string("\0", 1), {"a", "b"}},
  };
  TempTree tree;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("text '{}' delimiter '{}'", c.text, c.delimiter));
    EXPECT_EQ(cut_by_delimiter(delimiter_args(c.delimiter), tree.file("f", c.text)).pieces, c.pieces);
  }
}

TEST(ReadPiecesTest, ModesAndUnreadableFiles) {
  TempTree tree;
  const auto bad = tree.file("bad", "a\xFF" "b");
  const auto utf16 = tree.file("utf16", std::string("\xFF\xFEh\0i\0", 6));
  const auto missing = tree.root() / "missing";
  const auto directory = tree.dir("a-directory");
  struct Case {
    const char* what;
    UploadArgs args;
    std::filesystem::path path;
    std::optional<Pieces> pieces;
    std::string failure;
  };
  const Case cases[] = {
      // One bad byte: the delimiter mode takes nothing, the length mode replaces it.
      {"bad byte, delimiter", delimiter_args("\n"), bad, std::nullopt, "not valid UTF-8 text"},
      {"bad byte, length", length_args(100), bad, Pieces{"a" + std::string(kFffd) + "b"}, ""},
      {"UTF-16, delimiter", delimiter_args("\n"), utf16, std::nullopt, "not valid UTF-8 text"},
      {"cannot be opened, delimiter", delimiter_args("\n"), missing, std::nullopt,
       "No such file or directory"},
      {"cannot be opened, length", length_args(100), missing, std::nullopt,
       "No such file or directory"},
      // A read that fails at once: nothing could be read.
      {"read fails, length", length_args(100), directory, std::nullopt, "Is a directory"},
      {"read fails, delimiter", delimiter_args("\n"), directory, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileCut cut = read_pieces(c.args, c.path);
    EXPECT_EQ(cut.pieces, c.pieces);
    // The failure text is empty exactly when the case expects pieces, and otherwise gives the
    // system's reason or the UTF-8 refusal.
    EXPECT_EQ(cut.failure, c.failure);
  }
}

// A second decoder, written from the WHATWG Encoding Standard's UTF-8
// decoder step by step, for comparison.
std::string reference_decode(const std::string& bytes) {
  std::string out;
  // Encodes a code point as 1 to 4 UTF-8 bytes, chosen by the range it falls in.
  auto emit = [&out](std::uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  };
  // code_point gathers the bits read so far, bytes_needed and bytes_seen count the continuation
  // bytes due and read, and lower and upper bound the next continuation byte.
  std::uint32_t code_point = 0;
  int bytes_seen = 0;
  int bytes_needed = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed == 0) {
      ++i;
      if (byte <= 0x7F) {
        emit(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // These lead bytes narrow the range of the first continuation byte, so that overlong
        // forms, surrogates and values past U+10FFFF end as replacements.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x7;
      } else {
        // A byte that cannot start a sequence is one replacement by itself and is consumed.
        emit(0xFFFD);
      }
      continue;
    }
    // A byte outside the allowed range ends the partial sequence with a single replacement,
    // however many bytes it had, and the state resets so that this byte can start a new sequence.
    if (byte < lower || byte > upper) {
      code_point = 0;
      bytes_needed = 0;
      bytes_seen = 0;
      lower = 0x80;
      upper = 0xBF;
      emit(0xFFFD);
      continue;  // the byte is read again
    }
    ++i;
    // The narrowed range applies only to the first continuation byte and is widened again here.
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++bytes_seen != bytes_needed) continue;
    emit(code_point);
    code_point = 0;
    bytes_needed = 0;
    bytes_seen = 0;
  }
  // Input that stops mid-sequence gives one replacement for all of that sequence's bytes.
  if (bytes_needed != 0) emit(0xFFFD);
  return out;
}

// Random bytes drawn mostly from the values where UTF-8's rules change, with
// runs of ASCII between them, as in text.
std::string random_bytes(std::mt19937& random, std::size_t size) {
  static constexpr unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                             0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
                                             0xFE, 0xFF};
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<std::size_t> edge(0, std::size(kEdges) - 1);
  std::uniform_int_distribution<std::size_t> ascii_run(0, 19);
  std::string bytes;
  // Steps cycle in fours: one fully random byte, two bytes from kEdges, then a run of 0 to 19 'a's
  // cut to what is left. The result therefore has exactly `size` bytes, and size 0 gives an empty
  // string.
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    if (i % 4 == 3) {
      bytes.append(std::min(ascii_run(random), size - bytes.size()), 'a');
    } else {
      bytes.push_back(static_cast<char>(i % 4 == 0 ? any(random) : kEdges[edge(random)]));
    }
  }
  return bytes;
}

TEST(LengthModeDecoderTest, AgreesWithAnIndependentDecoder) {
  // A fixed seed makes every round the same from run to run, so the bytes printed with a failure
  // can be replayed.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> size(0, 80);
  for (int round = 0; round < 20000; ++round) {
    const std::string bytes = random_bytes(random, size(random));
    const std::string decoded = decode_utf8_with_replacement(bytes);
    ASSERT_EQ(decoded, reference_decode(bytes)) << "bytes " << fmt::format("{:02x}", fmt::join(bytes, " "));
    // Output must always be valid, and input must come back unchanged exactly when it was already
    // valid.
    ASSERT_TRUE(is_valid_utf8(decoded));
    ASSERT_EQ(is_valid_utf8(bytes), decoded == bytes);
  }
}

TEST(LengthModeDecoderTest, EachBlockOfAFileDecodedOnItsOwn) {
  std::mt19937 random(7);
  TempTree tree;
  // Blocks of 4 and 12 bytes are short next to a four-byte sequence, so most sequences are split
  // across a boundary.
  for (std::uint64_t length : {1, 3, 7, 100}) {
    SCOPED_TRACE(fmt::format("length {}", length));
    const std::string bytes = random_bytes(random, 5000);
    const std::optional<Pieces> pieces =
        cut_by_length(length_args(length), tree.file("f", bytes)).pieces;
    ASSERT_TRUE(pieces);
    const std::size_t block = 4 * length;
    // With length 100, 5000 bytes are 12 full blocks of 400 and one of 200. With length 1 they are
    // 1250 full blocks of 4 and a trailing empty piece, which reference_decode of an empty
    // substring matches.
    ASSERT_EQ(pieces->size(), bytes.size() / block + 1);
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      ASSERT_EQ((*pieces)[i], reference_decode(bytes.substr(i * block, block))) << "piece " << i;
    }
  }
}

}  // namespace
}  // namespace sheafline
