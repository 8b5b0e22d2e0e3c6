// The whole upload through the real executable against the stand-ins, which
// answer at once with embeddings as long and as precise as the real
// service's: the figures are Sheafline's own. The stand-ins are trusted
// through a bundle of the system's size, as a real run loads the system's
// roots. Three trees, cut in length mode:
// - 50 files of 100 pieces of 400 bytes, and 3,000 files of 399 bytes (one
//   piece each): pieces per second against the pacing limit of one embedding
//   start per millisecond, and the child's CPU time per piece against the
//   transport floor (transport_floor_bench.cc);
// - much text (two files of 32 MiB cut into blocks of 8 MiB): the child's
//   peak memory against the size of the text.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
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
constexpr std::uint64_t kDefaultLength = 100;  // blocks of 400 bytes

// `files` files of `pieces_per_file` blocks of `block` bytes each but the
// last, which is one byte short, so that no empty piece follows.
struct UploadTree {
  UploadTree(int files, std::uint64_t pieces_per_file, std::uint64_t block);

  TempDirectory directory{"upload"};
  std::uint64_t pieces = 0;
  std::uint64_t bytes = 0;
};

UploadTree::UploadTree(int files, std::uint64_t pieces_per_file, std::uint64_t block) {
  const std::string text = note_text(pieces_per_file * block - 1);
  for (int file = 0; file < files; ++file) {
    std::ofstream(directory.path() / fmt::format("note-{:04}.md", file), std::ios::binary) << text;
    pieces += pieces_per_file;
    bytes += text.size();
  }
}

const UploadTree& hundred_piece_files() {
  static const UploadTree tree(50, 100, 4 * kDefaultLength);
  return tree;
}

const UploadTree& one_piece_files() {
  static const UploadTree tree(3000, 1, 4 * kDefaultLength);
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

// Wall time as the iteration's time, so that the rate is pieces per second;
// CPU time (user and system, all threads of the child) per piece beside it.
void upload_pieces(benchmark::State& state, const UploadTree& tree) {
  double cpu = 0;
  for (auto _ : state) {
    const ChildRun run = upload(tree, kDefaultLength);
    if (!uploaded_all(state, run, tree)) return;
    state.SetIterationTime(run.wall_seconds);
    cpu += run.cpu_seconds;
  }
  const auto pieces = static_cast<double>(state.iterations() * tree.pieces);
  state.SetItemsProcessed(static_cast<std::int64_t>(pieces));
  state.counters["cpu_ms_per_piece"] = cpu * 1000 / pieces;
}

void BM_UploadHundredPieceFiles(benchmark::State& state) { upload_pieces(state, hundred_piece_files()); }
void BM_UploadOnePieceFiles(benchmark::State& state) { upload_pieces(state, one_piece_files()); }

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

BENCHMARK(BM_UploadHundredPieceFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadOnePieceFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadMuchText)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

RatioRow pace_row(std::string measure, std::string ours) {
  return {.measure = std::move(measure),
          .ours = std::move(ours),
          .reference_rate = kPacingLimit,
          .reference_label = "pacing limit",
          .goal = ">= 0.95"};
}

RatioRow cpu_row(std::string measure, std::string ours) {
  return {.measure = std::move(measure),
          .ours = std::move(ours),
          .reference = "BM_TransportFloor",
          .reference_label = "libcurl floor, per request",
          .goal = "<= 1.5",
          .counter = "cpu_ms_per_piece",
          .unit = " ms",
          .reference_counter = "cpu_ms_per_request"};
}

const bool kRows[] = {
    add_ratio_row(pace_row("whole upload, 50 files of 100 pieces (pieces/s)", "BM_UploadHundredPieceFiles")),
    add_ratio_row(pace_row("whole upload, 3,000 files of one piece (pieces/s)", "BM_UploadOnePieceFiles")),
    add_ratio_row(cpu_row("whole upload, 50 files of 100 pieces: CPU per piece", "BM_UploadHundredPieceFiles")),
    add_ratio_row(cpu_row("whole upload, 3,000 files of one piece: CPU per piece", "BM_UploadOnePieceFiles")),
    add_ratio_row({.measure = "whole upload, 64 MiB of text: peak memory / text",
                   .ours = "BM_UploadMuchText",
                   .reference_label = "",
                   .goal = "<= 3",
                   .counter = "peak_memory_per_text",
                   .unit = ""}),
};

}  // namespace
}  // namespace sheafline::bench
