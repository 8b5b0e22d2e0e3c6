// The transport floor: what the embeddings requests of an upload cost at the
// least, measured with no code of ours. A plain libcurl loop (the easy API,
// OpenSSL as libcurl uses it) sends, one at a time, the request that
// Sheafline sends for a 399-byte piece (the same body shape and headers, to
// the same stand-in, trusting the same system-size bundle), on a fresh
// connection each time that resumes one shared TLS session, and reads the
// whole reply (about 33 KB) into memory and drops it. The whole upload's CPU
// time per piece is set against its CPU time per request.

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/ratio_table.h"
#include "bench/standins_bundle.h"
#include "standins/demo.h"

namespace sheafline::bench {
namespace {

constexpr std::size_t kPieceBytes = 399;
constexpr std::int64_t kRequests = 1000;

// CURL and CURLSH are both void, so each handle has a deleter of its own.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
}

// The loop runs on this one thread, and libcurl starts no thread of its own
// for it (names under .localhost never reach a resolver), so this thread's
// CPU time is the whole of the loop's, and the time of any other thread of
// the benchmark process is left out. The stand-ins are another process.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_TransportFloor(benchmark::State& state) {
  const standins::Standins& services = shared_standins();
  services.reset();
  const std::string url = services.url("openai.localhost", "/v1/embeddings");
  const std::string body =
      nlohmann::json{{"model", "text-embedding-ada-002"}, {"input", note_text(kPieceBytes)}}.dump();
  const std::unique_ptr<CURLSH, ShareDeleter> sessions(curl_share_init());
  curl_share_setopt(sessions.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The headers that Sheafline sends; it takes libcurl's form content type
  // and its "Expect" away.
  curl_slist* headers = nullptr;
  for (const std::string& line : {std::string("content-type: application/json"),
                                  fmt::format("authorization: Bearer {}", standins::kDemoOpenAIApiKey),
                                  std::string("accept: */*"), std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  const std::unique_ptr<curl_slist, ListDeleter> header_list(headers);
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::string reply;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, system_size_bundle().c_str());
  // With no directory of roots beside the bundle, libcurl parses the bundle
  // once and keeps it for later connections; Debian's build names one.
  curl_easy_setopt(easy.get(), CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, sessions.get());
  curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &keep_reply);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);

  double cpu = 0;
  for (auto _ : state) {
    reply = std::string();
    const double start = thread_cpu_seconds();
    const CURLcode sent = curl_easy_perform(easy.get());
    const double spent = thread_cpu_seconds() - start;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (sent != CURLE_OK || status != 200 || reply.size() < 30'000) {
      state.SkipWithError(fmt::format("the request failed: {}, status {}, {} bytes", curl_easy_strerror(sent),
                                      status, reply.size()).c_str());
      return;
    }
    state.SetIterationTime(spent);
    cpu += spent;
  }
  // It is a floor only if every connection but the first resumed the session.
  std::int64_t resumed = 0;
  for (const standins::RecordedRequest& request : services.requests()) resumed += request.resumed_session ? 1 : 0;
  if (resumed < state.iterations() - 1) {
    state.SkipWithError(fmt::format("only {} of {} connections resumed the TLS session", resumed,
                                    state.iterations()).c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_request"] = cpu * 1000 / static_cast<double>(state.iterations());
}

// Its CPU time as the iteration's time: the rate is requests per CPU second.
BENCHMARK(BM_TransportFloor)->UseManualTime()->Iterations(kRequests)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sheafline::bench
