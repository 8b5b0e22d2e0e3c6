// Both cutters against `cat` of the same files to /dev/null: 32 files of
// 1 MiB of text (lines of prose with a few accented letters and emoji, a
// blank line between paragraphs), read from the page cache by both sides.
// Length mode runs at the default length (blocks of 400 bytes); delimiter
// mode cuts at blank lines.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "arguments/upload_args.h"
#include "bench/bench_support.h"
#include "bench/ratio_table.h"
#include "pipeline/cut.h"

namespace sheafline::bench {
namespace {

constexpr int kFiles = 32;
constexpr std::size_t kFileBytes = 1 << 20;

std::string text_of_one_file(int file) {
  std::string text;
  text.reserve(kFileBytes + 256);
  for (int line = 0; text.size() < kFileBytes; ++line) {
    text += fmt::format("Line {} of file {}: the café's naïve crème brûlée 😀 was a quiet ", line, file);
    text += "success, and nobody said a word about it until the next morning.\n";
    if (line % 8 == 7) text += '\n';
  }
  text.resize(kFileBytes);
  // The cut may leave half a character at the end; delimiter mode wants UTF-8.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
  return text;
}

struct TextFiles {
  TempDirectory directory{"cut"};
  std::vector<std::filesystem::path> paths;
  std::uint64_t total_bytes = 0;

  TextFiles() {
    for (int file = 0; file < kFiles; ++file) {
      const std::filesystem::path path = directory.path() / fmt::format("file-{}.md", file);
      const std::string text = text_of_one_file(file);
      std::ofstream(path, std::ios::binary) << text;
      paths.push_back(path);
      total_bytes += text.size();
    }
  }
};

const TextFiles& text_files() {
  static const TextFiles files;
  return files;
}

void cut_all(benchmark::State& state, const UploadArgs& args) {
  const TextFiles& files = text_files();
  for (auto _ : state) {
    for (const std::filesystem::path& path : files.paths) {
      std::optional<Pieces> pieces = read_pieces(args, path).pieces;
      if (!pieces) state.SkipWithError("a file could not be cut");
      benchmark::DoNotOptimize(pieces);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.total_bytes));
}

void BM_CutByLength(benchmark::State& state) { cut_all(state, UploadArgs{}); }

void BM_CutByDelimiter(benchmark::State& state) {
  UploadArgs args;
  args.delimiter = "\n\n";
  cut_all(state, args);
}

void BM_CatFiles(benchmark::State& state) {
  const TextFiles& files = text_files();
  std::vector<std::string> argv{"cat"};
  for (const std::filesystem::path& path : files.paths) argv.push_back(path.native());
  for (auto _ : state) {
    if (!run_quietly(argv)) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.total_bytes));
}

// Wall time on both sides: cat's work is done in a child.
BENCHMARK(BM_CutByLength)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutByDelimiter)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

const bool kRows[] = {
    add_ratio_row({.measure = "cut_by_length, 32 x 1 MiB, length 100",
                   .ours = "BM_CutByLength",
                   .reference = "BM_CatFiles",
                   .reference_label = "cat > /dev/null",
                   .goal = ">= 0.5"}),
    add_ratio_row({.measure = "cut_by_delimiter, 32 x 1 MiB, blank lines",
                   .ours = "BM_CutByDelimiter",
                   .reference = "BM_CatFiles",
                   .reference_label = "cat > /dev/null",
                   .goal = ""}),
};

}  // namespace
}  // namespace sheafline::bench
