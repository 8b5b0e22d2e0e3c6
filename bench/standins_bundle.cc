#include "bench/standins_bundle.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench/bench_support.h"

namespace sheafline::bench {

const standins::Standins& shared_standins() {
  static const standins::Standins running({"--realistic-embeddings"});
  return running;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const std::string& system_size_bundle() {
  // Constructed before `path` and so destroyed after it; the bundle file is removed at exit.
  static const TempDirectory directory("bundle");
  static const std::string path = [] {
    std::string bundle = (directory.path() / "bundle.pem").native();
    std::ofstream(bundle, std::ios::binary) << read_file(kSystemBundle) << '\n'
                                            << read_file(shared_standins().ca_file());
    return bundle;
  }();
  return path;
}

}  // namespace sheafline::bench
