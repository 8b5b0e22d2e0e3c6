/*
 * Runs the selected benchmarks, then prints the ratio table.
 */
#include "bench/ratio_table.h"

int main(int argc, char** argv) { return sheafline::bench::run_benchmarks_and_print_table(argc, argv); }
