/*
 * Collects rows that other files register from their static initialisers. It then runs the
 * selected benchmarks through a console reporter that also keeps each benchmark's rate and
 * counters. Afterwards it prints one Markdown line per row whose benchmarks produced figures: a
 * rate against a rate, a counter against a counter, or a counter against a fixed rate.
 */
#include "bench/ratio_table.h"

#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace sheafline::bench {
namespace {

std::vector<RatioRow>& rows() {
  // A function-local static is built on first use, so add_ratio_row works from other files' static
  // initialisers whatever order they run in.
  static std::vector<RatioRow> registered;
  return registered;
}

struct Rate {
  double per_second = 0;
  bool bytes = false;
};

struct Kept {
  Rate rate;
  std::map<std::string, double> counters;
  // Set once a median aggregate has been stored, so later plain runs of the same name cannot
  // overwrite it.
  bool median = false;
};

// The console report as usual, keeping each benchmark's rate for the table.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) keep(run);
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<Rate> rate(const std::string& function) const {
    auto found = rates_.find(function);
    if (found == rates_.end()) return std::nullopt;
    return found->second.rate;
  }

  std::optional<double> counter(const std::string& function, const std::string& name) const {
    auto found = rates_.find(function);
    if (found == rates_.end()) return std::nullopt;
    auto value = found->second.counters.find(name);
    if (value == found->second.counters.end()) return std::nullopt;
    return value->second;
  }

 private:

  void keep(const Run& run) {
    if (run.error_occurred) return;
    // Plain runs and the median are kept; means, standard deviations and other aggregates are
    // dropped. Plain runs are reported before their aggregates, so with repetitions the median
    // wins; without repetitions the last run stands.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) return;
    Kept& kept = rates_[run.run_name.function_name];
    if (kept.median && !median) return;
    for (const auto& [name, value] : run.counters) kept.counters[name] = value.value;
    // Plain look-ups: clang-tidy 16 crashes on optionals declared in these conditions.
    const auto bytes = run.counters.find("bytes_per_second");
    const auto items = run.counters.find("items_per_second");
    // Bytes take precedence over items; with neither counter, the rate kept earlier is left as it
    // was.
    if (bytes != run.counters.end()) {
      kept.rate = {bytes->second.value, true};
    } else if (items != run.counters.end()) {
      kept.rate = {items->second.value, false};
    }
    kept.median = median;
  }

  std::map<std::string, Kept> rates_;
};

std::string format_rate(const Rate& rate) {
  // Megabytes here are decimal: 2.5e8 bytes per second shows as 250.0 MB/s.
  if (rate.bytes) return fmt::format("{:.1f} MB/s", rate.per_second / 1e6);
  return fmt::format("{:.0f} /s", rate.per_second);
}

void print_figure_row(const RateCollector& collector, const RatioRow& row) {
  const std::optional<double> figure = collector.counter(row.ours, row.counter);
  if (!figure) return;  // not selected in this run
  if (!row.reference_counter.empty()) {
    const std::optional<double> reference = collector.counter(row.reference, row.reference_counter);
    if (!reference || *reference <= 0) return;  // not selected in this run
    std::printf("| %s | %.3g%s | %s: %.3g%s | %.2f | %s |\n", row.measure.c_str(), *figure, row.unit.c_str(),
                row.reference_label.c_str(), *reference, row.unit.c_str(), *figure / *reference, row.goal.c_str());
    return;
  }
  // With no fixed rate the figure itself is the ratio, so a counter of 0.8 prints a ratio of 0.80.
  const double ratio = row.reference_rate > 0 ? *figure / row.reference_rate : *figure;
  std::printf("| %s | %.3g%s | %s | %.2f | %s |\n", row.measure.c_str(), *figure, row.unit.c_str(),
              row.reference_label.c_str(), ratio, row.goal.c_str());
}

void print_table(const RateCollector& collector) {
  std::puts("");
  std::puts("| measure | Sheafline | reference | ratio | goal |");
  std::puts("|---|---|---|---|---|");
  for (const RatioRow& row : rows()) {
    if (!row.counter.empty()) {
      print_figure_row(collector, row);
      continue;
    }
    const std::optional<Rate> ours = collector.rate(row.ours);
    std::optional<Rate> reference;
    if (!row.reference.empty()) {
      reference = collector.rate(row.reference);
    } else if (row.reference_rate > 0) {
      // A fixed rate borrows the unit of ours, so both columns format alike.
      reference = Rate{row.reference_rate, ours && ours->bytes};
    }
    if (!ours || !reference) continue;  // not selected in this run
    const std::string label = row.reference_label.empty() ? row.reference : row.reference_label;
    // The ratio is ours over the reference, so a value above 1 means faster than the reference.
    std::printf("| %s | %s | %s: %s | %.2f | %s |\n", row.measure.c_str(), format_rate(*ours).c_str(),
                label.c_str(), format_rate(*reference).c_str(),
                ours->per_second / reference->per_second, row.goal.c_str());
  }
}

}  // namespace

bool add_ratio_row(RatioRow row) {
  rows().push_back(std::move(row));
  return true;
}

int run_benchmarks_and_print_table(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 2 when flags remain that Google Benchmark did not consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Printed after Shutdown, so the table follows the whole console report.
  print_table(collector);
  return 0;
}

}  // namespace sheafline::bench
