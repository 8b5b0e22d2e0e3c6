#ifndef SHEAFLINE_BENCH_STANDINS_BUNDLE_H_
#define SHEAFLINE_BENCH_STANDINS_BUNDLE_H_

// The stand-in services for the benchmarks, started once per process in a
// process of their own (so that their CPU time is not ours), answering
// embeddings as the real service does (1,536 doubles in full precision, an
// index of that dimension); and a CA bundle as large as a real one: the
// system's trusted roots with the stand-ins' CA appended, so that loading the
// roots costs what it costs in a real run.

#include <filesystem>
#include <string>

#include "standins/standins.h"

namespace sheafline::bench {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

const standins::Standins& shared_standins();

// The system's bundle followed by the stand-ins' CA, written once.
const std::string& system_size_bundle();

}  // namespace sheafline::bench

#endif  // SHEAFLINE_BENCH_STANDINS_BUNDLE_H_
