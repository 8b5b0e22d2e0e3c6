#ifndef SHEAFLINE_BENCH_RATIO_TABLE_H_
#define SHEAFLINE_BENCH_RATIO_TABLE_H_

// The benchmarks' one table: each row sets a rate of ours beside a reference
// rate measured in the same run, since on a shared machine only ratios mean
// anything. Rows are registered beside their benchmarks, one call each.

#include <string>

namespace sheafline::bench {

struct RatioRow {
  std::string measure;    // what is compared, with its unit: "... MB/s"
  std::string ours;       // the benchmark function of ours
  std::string reference;  // the benchmark function it is measured against
  // With no reference benchmark: a fixed rate, such as a pacing limit.
  double reference_rate = 0;
  std::string reference_label;  // how the table names the reference
  std::string goal;             // the ratio wanted, e.g. ">= 0.95"; may be empty
  // A figure in place of a rate: the user counter of this name of `ours`,
  // shown with `unit`, and as the ratio itself when there is no reference
  // rate (a figure that is a ratio already, or one with a fixed limit).
  std::string counter;
  std::string unit;
  // With `counter` and `reference`: the counter of this name of the
  // reference, in the same unit, that the figure is divided by.
  std::string reference_counter;
};

// Adds a row; returns true so that it can initialise a static.
bool add_ratio_row(RatioRow row);

// Runs the benchmarks that the command line selects (Google Benchmark's own
// flags), printing their usual report, then prints the table in Markdown.
// Rates are each benchmark's median over its repetitions when there are
// several, else its one run; the rate is bytes per second (shown as MB/s)
// when the benchmark counted bytes, else items per second.
int run_benchmarks_and_print_table(int argc, char** argv);

}  // namespace sheafline::bench

#endif  // SHEAFLINE_BENCH_RATIO_TABLE_H_
