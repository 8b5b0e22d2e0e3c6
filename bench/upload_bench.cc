// The whole upload through the real executable against the stand-ins, which
// answer at once: the figures are Sheafline's own. The stand-ins are trusted
// through a bundle of the system's size, as a real run loads the system's
// roots. Two runs:
// - many pieces (50 files of 100 pieces of 400 bytes): pieces per second
//   against the pacing limit of one embedding start per millisecond, and the
//   child's CPU seconds per 1,000 pieces;
// - much text (two files of 32 MiB cut into blocks of 8 MiB): the child's
//   peak memory against the size of the text.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/ratio_table.h"
#include "bench/standins_bundle.h"
#include "standins/demo.h"

namespace sheafline::bench {
namespace {

constexpr double kPacingLimit = 1000;  // embedding starts per second

// `files` files of `pieces_per_file` blocks of `block` bytes each but the
// last, which is one byte short, so that no empty piece follows.
struct UploadTree {
  UploadTree(int files, std::uint64_t pieces_per_file, std::uint64_t block);

  TempDirectory directory{"upload"};
  std::uint64_t pieces = 0;
  std::uint64_t bytes = 0;
};

UploadTree::UploadTree(int files, std::uint64_t pieces_per_file, std::uint64_t block) {
  UploadTree& tree = *this;
  std::string text;
  for (std::uint64_t i = 0; text.size() < pieces_per_file * block - 1; ++i) {
    text += fmt::format("Line {}: a note about the garden, the weather and the week ahead.\n", i);
  }
  text.resize(pieces_per_file * block - 1);
  for (int file = 0; file < files; ++file) {
    std::ofstream(tree.directory.path() / fmt::format("note-{:03}.md", file), std::ios::binary) << text;
    tree.pieces += pieces_per_file;
    tree.bytes += text.size();
  }
}

const UploadTree& many_pieces() {
  static const UploadTree tree(50, 100, 400);
  return tree;
}

const UploadTree& much_text() {
  static const UploadTree tree(2, 4, std::uint64_t{8} << 20);
  return tree;
}

ChildRun upload(const UploadTree& tree, std::uint64_t length) {
  const standins::Standins& services = shared_standins();
  services.reset();  // the stored vectors of earlier runs go
  std::vector<std::string> environment{"SHEAFLINE_CHILD_RUN=1",
                                       fmt::format("QUILLBAY_TOKEN={}", standins::kDemoToken)};
  for (const auto& [name, value] : services.settings()) {
    environment.push_back(name + "=" + (name == "SSL_CERT_FILE" ? system_size_bundle() : value));
  }
  return run_measured(SHEAFLINE_EXECUTABLE,
                      {"--dir", tree.directory.path().native(), "--fileextensions", "md", "--length",
                       std::to_string(length)},
                      environment);
}

bool uploaded_all(benchmark::State& state, const ChildRun& run, const UploadTree& tree) {
  const std::string count_line = fmt::format("{} vectors upserted\n", tree.pieces);
  if (run.exit_status == 0 && run.out.ends_with(count_line)) return true;
  state.SkipWithError(fmt::format("the upload ended with status {}, not with \"{}\"", run.exit_status,
                                  count_line.substr(0, count_line.size() - 1)).c_str());
  return false;
}

void BM_UploadManyPieces(benchmark::State& state) {
  const UploadTree& tree = many_pieces();
  double cpu = 0;
  for (auto _ : state) {
    const ChildRun run = upload(tree, 100);
    if (!uploaded_all(state, run, tree)) return;
    state.SetIterationTime(run.wall_seconds);
    cpu += run.cpu_seconds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree.pieces));
  state.counters["cpu_s_per_1000_pieces"] = cpu / (static_cast<double>(state.iterations() * tree.pieces) / 1000);
}

void BM_UploadMuchText(benchmark::State& state) {
  const UploadTree& tree = much_text();
  long peak_kib = 0;
  for (auto _ : state) {
    const ChildRun run = upload(tree, std::uint64_t{2} << 20);  // blocks of 8 MiB
    if (!uploaded_all(state, run, tree)) return;
    state.SetIterationTime(run.wall_seconds);
    peak_kib = std::max(peak_kib, run.peak_memory_kib);
  }
  state.counters["peak_memory_per_text"] = static_cast<double>(peak_kib) * 1024 / static_cast<double>(tree.bytes);
  state.counters["peak_memory_mib"] = static_cast<double>(peak_kib) / 1024;
}

BENCHMARK(BM_UploadManyPieces)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadMuchText)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

const bool kRows[] = {
    add_ratio_row({.measure = "whole upload, 5,000 pieces (pieces/s)",
                   .ours = "BM_UploadManyPieces",
                   .reference_rate = kPacingLimit,
                   .reference_label = "pacing limit",
                   .goal = ">= 0.95"}),
    add_ratio_row({.measure = "whole upload, CPU s per 1,000 pieces",
                   .ours = "BM_UploadManyPieces",
                   .reference_label = "",
                   .goal = "<= 0.5",
                   .counter = "cpu_s_per_1000_pieces",
                   .unit = " s"}),
    add_ratio_row({.measure = "whole upload, 64 MiB of text: peak memory / text",
                   .ours = "BM_UploadMuchText",
                   .reference_label = "",
                   .goal = "< 4",
                   .counter = "peak_memory_per_text",
                   .unit = ""}),
};

}  // namespace
}  // namespace sheafline::bench
