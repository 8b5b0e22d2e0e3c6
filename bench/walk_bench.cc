// The walk of a tree of 100,000 entries (100 directories of 999 files each,
// and the directories themselves) against `find` listing the same tree to
// /dev/null. Both sides read warm directory listings.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/ratio_table.h"
#include "pipeline/walk.h"

namespace sheafline::bench {
namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999;
constexpr std::int64_t kEntries = 1 + kDirectories * (1 + kFilesPerDirectory);

struct Tree {
  TempDirectory directory{"walk"};

  Tree() {
    for (int d = 0; d < kDirectories; ++d) {
      const std::filesystem::path sub = directory.path() / fmt::format("folder-{:03}", d);
      std::filesystem::create_directory(sub);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        // Most files are notes; some are left out by the extension test.
        std::ofstream(sub / fmt::format("note-{:04}.{}", f, f % 10 == 0 ? "png" : "md"));
      }
    }
  }
};

const Tree& tree() {
  static const Tree made;
  return made;
}

void BM_Walk(benchmark::State& state) {
  const std::filesystem::path root = tree().directory.path();
  const std::vector<std::string> ignore{".obsidian", ".git"};
  const std::vector<std::string> fileextensions{".md"};
  for (auto _ : state) {
    DirectoryWalk walk(root, ignore, fileextensions);
    std::int64_t kept = 0;
    while (walk.next()) ++kept;
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Find(benchmark::State& state) {
  const std::vector<std::string> argv{"find", tree().directory.path().native()};
  for (auto _ : state) {
    if (!run_quietly(argv)) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_Walk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->UseRealTime()->Unit(benchmark::kMillisecond);

// The goal is a time of at most 1.5 times find's: a rate of at least 1/1.5.
const bool kRows[] = {
    add_ratio_row({.measure = "walk, 100,000 entries (entries/s)",
                   .ours = "BM_Walk",
                   .reference = "BM_Find",
                   .reference_label = "find > /dev/null",
                   .goal = ">= 0.67"}),
};

}  // namespace
}  // namespace sheafline::bench
