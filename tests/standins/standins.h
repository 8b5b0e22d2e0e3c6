#ifndef SHEAFLINE_STANDINS_STANDINS_H_
#define SHEAFLINE_STANDINS_STANDINS_H_

// For tests: runs the stand-in services (the executable sheafline-standins) as
// a child process and talks to their admin endpoint. Failures here are test
// set-up failures and throw std::runtime_error, which GoogleTest reports.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/demo.h"

namespace sheafline::standins {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// One request as the stand-ins received it.
struct RecordedRequest {
  std::uint64_t connection = 0;  // TLS connections, numbered from 1 as accepted
  std::string method;
  std::string host;  // the Host header without its port, in lower case
  std::string path;  // the request target as received, query included
  std::vector<Header> headers;  // as received: in order, names as sent
  std::string body;
  // Whether its connection's TLS handshake resumed an earlier session.
  bool resumed_session = false;
  // Milliseconds of the stand-ins' steady clock: when the request had been
  // read, and when its answer (or the fault's close) was ready; null while
  // it is still being answered.
  std::int64_t arrived_ms = 0;
  std::optional<std::int64_t> answered_ms;

  // The value of the first header named `name` (ASCII case does not matter),
  // or null.
  const std::string* header(std::string_view name) const;
};

// What a fault does to the requests it matches.
enum class FaultAction {
  kNone,      // only the delay, then the usual answer
  kReply,     // answers `status`, `headers` and `body` verbatim
  kClose,     // closes the connection without a reply
  kTruncate,  // sends the head of the kReply answer and half its body, then closes
  kRedirect,  // answers `redirects` 307 replies in a row, then the usual answer
};

struct Fault {
  // "account", "embeddings", "whoami", "describe_index", "controller" (other
  // controller paths), "upsert" (any data-plane path), "echo", or "*" for all.
  std::string endpoint;
  std::string host;  // only requests to this host (no port); empty: any host
  int times = 0;     // the next `times` matching requests; 0: every one
  int delay_ms = 0;  // waits this long first (also before closing)
  FaultAction action = FaultAction::kNone;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<Header> headers;
  int redirects = 0;
  // kReply only. A generated body of this many bytes in place of `body`.
  std::int64_t body_size = 0;
  // The body as chunks, without a declared length.
  bool chunked = false;
  // The body one byte at a time, this many milliseconds apart.
  int trickle_ms = 0;
};

struct PineconeKey {
  std::string key;
  std::string environment;
  std::string project_name;  // what the account check answers; the data plane's host uses it
  std::string user_label = "label";
  std::string user_name = "user";
};

struct PineconeIndex {
  std::string environment;
  std::string name;
  int dimension = static_cast<int>(kEmbeddingDimension);
  std::string metric = "cosine";
};

// The vectors that upserts left in one namespace of one index.
struct StoredNamespace {
  std::string environment;
  std::string index;
  std::string project;
  std::string name;
  nlohmann::json vectors;  // array of the records as upserted, first upsert first
};

// The path of the executable that this build made.
std::string default_executable();

// Owns one running stand-in process: started by the constructor, stopped by
// the destructor (standard input closed, then SIGKILL if it has not ended
// within a few seconds). Not thread-safe; the admin calls block, each bounded
// by a time-out.
class Standins {
 public:
  // Starts the executable with `arguments` after --exit-on-stdin-eof and waits
  // (at most 30 s) for its settings and "READY".
  explicit Standins(std::vector<std::string> arguments = {}, std::string executable = default_executable());
  ~Standins();
  Standins(const Standins&) = delete;
  Standins& operator=(const Standins&) = delete;

  unsigned short port() const { return port_; }

  // The CA bundle that the stand-ins' certificates chain to.
  const std::string& ca_file() const { return ca_file_; }

  // The environment settings that point Sheafline at the stand-ins:
  // SHEAFLINE_ACCOUNT_URL, SHEAFLINE_OPENAI_URL, SHEAFLINE_PINECONE_DOMAIN and
  // SSL_CERT_FILE.
  const std::map<std::string, std::string>& settings() const { return settings_; }

  // "https://{host}:{port}{target}", e.g. url("echo.localhost", "/a?b").
  std::string url(std::string_view host, std::string_view target) const;

  // Every request received since the start or the last reset, in arrival
  // order; admin requests are not recorded.
  std::vector<RecordedRequest> requests() const;

  void add_fault(const Fault& fault) const;

  // Back to the start: the demo account only, no request recorded, no fault,
  // no stored vector.
  void reset() const;

  // The account service answers `user` (status 200) for `token`; an
  // "OpenAIApiKey" text in it becomes a key that the embeddings service takes.
  void add_user(std::string_view token, const nlohmann::ordered_json& user) const;
  // The account service answers `body` verbatim (status 200) for `token`.
  void add_user_body(std::string_view token, std::string_view body) const;

  void add_pinecone_key(const PineconeKey& key) const;
  void add_index(const PineconeIndex& index) const;
  void add_openai_key(std::string_view key) const;

  std::vector<StoredNamespace> vectors() const;

  // One admin request; gives the reply body as JSON. Throws unless the status
  // is 200.
  nlohmann::json admin(std::string_view method, std::string_view target, std::string_view body = {}) const;

 private:
  void stop_process();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  unsigned short port_ = 0;
  std::string ca_file_;
  std::map<std::string, std::string> settings_;
};

}  // namespace sheafline::standins

#endif  // SHEAFLINE_STANDINS_STANDINS_H_
