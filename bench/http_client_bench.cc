// One HTTPS request on a new client each time, with a full TLS handshake, to
// the stand-ins' echo service: with a bundle of the system's size against a
// one-certificate bundle. Process CPU time on both sides (the engine threads
// do the TLS work), so the ratio is what the system's roots cost per client.

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_table.h"
#include "bench/standins_bundle.h"
#include "http/client.h"
#include "tests/support/run_task.h"

namespace sheafline::bench {
namespace {

boost::asio::awaitable<Result<http::Response>> one_request(std::optional<std::string> ca_file, std::string url) {
  http::Settings settings;
  settings.ca_file = ca_file;
  Result<std::shared_ptr<http::Client>> made = http::Client::make(settings);
  if (!made.ok()) co_return made.error();
  const std::shared_ptr<http::Client> client = std::move(made).value();
  http::Request request;
  request.url = url;
  co_return co_await client->send(std::move(request));
}

void requests_trusting(benchmark::State& state, const std::string& ca_file) {
  const std::string url = shared_standins().url("echo.localhost", "/bench");
  for (auto _ : state) {
    Result<http::Response> reply = testing::run_task(one_request(ca_file, url));
    if (!reply.ok()) {
      state.SkipWithError(reply.error().description.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The system's own roots, as libcurl finds them by default: the stand-ins'
// CA is not among them, so every request fails at the peer check, after
// the roots are loaded and the handshake is done.
void BM_NewClientRequestDefaultRoots(benchmark::State& state) {
  const std::string url = shared_standins().url("echo.localhost", "/bench");
  for (auto _ : state) {
    Result<http::Response> reply = testing::run_task(one_request(std::nullopt, url));
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NewClientRequestSystemBundle(benchmark::State& state) { requests_trusting(state, system_size_bundle()); }
void BM_NewClientRequestOneCertificate(benchmark::State& state) {
  requests_trusting(state, shared_standins().ca_file());
}

BENCHMARK(BM_NewClientRequestDefaultRoots)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewClientRequestSystemBundle)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewClientRequestOneCertificate)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

const bool kRows[] = {
    add_ratio_row({.measure = "HTTPS request on a new client, system-size bundle (per CPU s)",
                   .ours = "BM_NewClientRequestSystemBundle",
                   .reference = "BM_NewClientRequestOneCertificate",
                   .reference_label = "one-certificate bundle",
                   .goal = ""}),
    add_ratio_row({.measure = "HTTPS request on a new client, default roots, up to the failed peer check (per CPU s)",
                   .ours = "BM_NewClientRequestDefaultRoots",
                   .reference = "BM_NewClientRequestOneCertificate",
                   .reference_label = "one-certificate bundle",
                   .goal = ""}),
};

}  // namespace
}  // namespace sheafline::bench
