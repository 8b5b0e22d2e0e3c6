#include "standins/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "standins/certificates.h"
#include "standins/demo.h"

namespace sheafline::standins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = http::request<http::string_body>;

// Every served host ends with this suffix; route_of strips it before matching.
constexpr std::string_view kDomain = ".localhost";
// A target of the form "/__redirect/{hops left}{original target}" counts down one hop per 307.
constexpr std::string_view kRedirectPrefix = "/__redirect/";
// The name that the fallback certificate covers; no service has it.
constexpr std::string_view kFallbackName = "standins.localhost";
// Bodies up to 256 MiB and headers up to 1 MiB; anything larger ends the connection when it is
// read.
constexpr std::uint64_t kBodyLimit = 256ULL << 20;
constexpr std::uint32_t kHeaderLimit = 1U << 20;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::minutes(10);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kShutdownTimeout = std::chrono::seconds(2);

// The kind decides how serve_connection writes the reply: a normal answer, a closed connection
// with no answer, or a head that promises more body than is sent.
struct Reply {
  enum class Kind { kAnswer, kClose, kTruncate };
  Kind kind = Kind::kAnswer;
  unsigned status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Written by hand (write_streamed) when any of these is set.
  std::uint64_t body_size = 0;  // a generated body of this many bytes in place of `body`
  bool chunked = false;
  long long trickle_ms = 0;

  bool streamed() const { return body_size > 0 || chunked || trickle_ms > 0; }
};

// Keeps the default status fields and the application/json content type.
Reply json_reply(unsigned status, const Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

// The Pinecone service's error record.
Reply pinecone_error(unsigned status, int code, const std::string& message) {
  return json_reply(status, Json{{"code", code}, {"message", message}, {"details", Json::array()}});
}

Reply openai_error(unsigned status, const std::string& message, const char* code) {
  Json error{{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}};
  // Without a code, "code" stays JSON null.
  if (code != nullptr) error["code"] = code;
  return json_reply(status, Json{{"error", error}});
}

// Lowers ASCII letters only and leaves other bytes as they are, so host names compare without
// regard to case.
std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// Drops the query: "/v1/embeddings?x=1" gives "/v1/embeddings", and a target without '?' is kept
// whole.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

struct PineconeKey {
  std::string key;
  std::string environment;
  std::string project_name;
  std::string user_label;
  std::string user_name;
};

struct PineconeIndex {
  std::string environment;
  std::string name;
  // Reset and the /pinecone admin call overwrite this with the server's own dimension.
  long long dimension = static_cast<long long>(kEmbeddingDimension);
  std::string metric = "cosine";
  std::string pod_type = "p1.x1";
};

// A queued fault, matched by endpoint name (or "*" for any) and by host when a host is given.
struct Fault {
  std::string endpoint;
  std::string host;
  long long remaining = -1;  // -1: every matching request
  long long delay_ms = 0;
  std::string action = "none";
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  long long redirects = 0;
  long long body_size = 0;
  bool chunked = false;
  long long trickle_ms = 0;
};

Fault fault_from(const Json& json) {
  Fault fault;
  // A missing endpoint throws here, and the admin handler turns that into a 400.
  fault.endpoint = json.at("endpoint").get<std::string>();
  fault.host = lower(json.value("host", std::string()));
  const long long times = json.value("times", 0LL);
  // A positive "times" limits how often the fault applies; 0 or a negative value makes it apply to
  // every match. For example, times 2 applies twice and then the fault is removed.
  fault.remaining = times > 0 ? times : -1;
  fault.delay_ms = json.value("delay_ms", 0LL);
  const bool replies = json.contains("status") || json.contains("body") || json.contains("body_size");
  // With no explicit action, giving a status, body or body_size means "reply"; otherwise the fault
  // only adds its delay.
  fault.action = json.value("action", std::string(replies ? "reply" : "none"));
  static const std::set<std::string> kActions = {"none", "reply", "close", "truncate", "redirect"};
  if (kActions.count(fault.action) == 0) throw std::invalid_argument("unknown fault action \"" + fault.action + "\"");
  fault.status = json.value("status", 200U);
  if (fault.status < 100 || fault.status > 999) throw std::invalid_argument("a status has three digits");
  fault.body = json.value("body", std::string());
  fault.content_type = json.value("content_type", fault.content_type);
  if (json.contains("headers")) {
    for (const Json& header : json.at("headers")) {
      // Each header is a two-element array of name and value.
      fault.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
    }
  }
  fault.redirects = json.value("redirects", 0LL);
  fault.body_size = json.value("body_size", 0LL);
  fault.chunked = json.value("chunked", false);
  fault.trickle_ms = json.value("trickle_ms", 0LL);
  if (fault.body_size < 0 || fault.trickle_ms < 0) throw std::invalid_argument("a size or a pause is not negative");
  return fault;
}

// The stored vectors of one namespace of one index, in the order of their
// first upsert; an upsert of a known id replaces its record in place.
struct Namespace {
  std::vector<Json> vectors;
  std::map<std::string, std::size_t> positions;
};

}  // namespace

class Server::Impl {
 public:
  // The acceptor binds when constructed, so the port is known before start. fallback_ is made
  // after ca_ because ca_ is declared before it, and make_context needs the CA.
  Impl(asio::io_context& io, unsigned short port, Embeddings embeddings)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        fallback_(make_context({std::string(kFallbackName)})), embeddings_(embeddings),
        dimension_(static_cast<long long>(embeddings == Embeddings::kRealistic ? kRealisticEmbeddingDimension
                                                                               : kEmbeddingDimension)) {
    // With port 0 this is the port the system chose.
    port_ = acceptor_.local_endpoint().port();
    SSL_CTX* fallback = fallback_->native_handle();
    // The setter macro casts in the old style; this is what it expands to.
    SSL_CTX_callback_ctrl(fallback, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(&Impl::on_server_name));
    // The callback receives this Impl as its argument and casts it back.
    SSL_CTX_set_tlsext_servername_arg(fallback, this);
    reset();
  }

  unsigned short port() const { return port_; }
  std::string ca_pem() const { return ca_.pem(); }

  // The loop runs on the io_context thread, so connection numbering happens there.
  void start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

  // A pending accept then fails, and accept_loop ends on seeing the acceptor closed; open
  // connections keep running.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  enum class Service { kUnknown, kAdmin, kAccount, kOpenAI, kEcho, kController, kData };

  struct Route {
    Service service = Service::kUnknown;
    std::string environment;
    std::string label;  // data plane: "{index}-{project}"
  };

  // Back to the start: the demo account only, nothing recorded, no fault.
  void reset() {
    // Keys and indexes are read by the TLS callback on the pool, so clearing them takes the lock;
    // the per-host contexts and the cache of realistic replies are kept.
    const std::lock_guard<std::mutex> routing(routing_mutex_);
    // Requests recorded before this point hold the old count, so their late answers do not write
    // into the emptied record.
    ++resets_;
    users_.clear();
    openai_keys_.clear();
    pinecone_keys_.clear();
    indexes_.clear();
    faults_.clear();
    requests_.clear();
    namespaces_.clear();
    Json demo{{"OpenAIApiKey", kDemoOpenAIApiKey},     {"PineconeApiKey", kDemoPineconeApiKey},
              {"PineconeEnvironment", kDemoEnvironment}, {"PineconeIndex", kDemoIndex},
              {"PineconeProjectName", kDemoProjectName}, {"TopK", kDemoTopK},
              {"Uid", kDemoUid}};
    // The demo user's reply body is this JSON, and its OpenAI key becomes valid at the same time.
    add_user(std::string(kDemoToken), demo.dump(), &demo);
    pinecone_keys_.push_back(PineconeKey{std::string(kDemoPineconeApiKey), std::string(kDemoEnvironment),
                                         std::string(kDemoWhoamiProject), std::string(kDemoUserLabel),
                                         std::string(kDemoUserName)});
    PineconeIndex index;
    // The demo index follows the embeddings mode: 8, or 1,536 when realistic.
    index.dimension = dimension_;
    index.environment = kDemoEnvironment;
    index.name = kDemoIndex;
    indexes_.push_back(index);
  }

  // Maps a token to the exact reply body. Only a parsed user object registers its OpenAIApiKey; a
  // raw body passed with a null user registers none.
  void add_user(const std::string& token, std::string body, const Json* user) {
    users_[token] = std::move(body);
    if (user != nullptr && user->is_object() && user->contains("OpenAIApiKey") && (*user)["OpenAIApiKey"].is_string()) {
      openai_keys_.insert((*user)["OpenAIApiKey"].get<std::string>());
    }
  }

  // TLS

  std::unique_ptr<ssl::context> make_context(const std::vector<std::string>& names) const {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The certificate is freed at return; OpenSSL's context keeps its own reference.
    CertificatePtr certificate = ca_.issue(names);
    if (SSL_CTX_use_certificate(context->native_handle(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context->native_handle(), ca_.server_key()) != 1) {
      throw std::runtime_error("load the stand-in's server certificate");
    }
    return context;
  }

  // A served name gets a certificate for exactly that name; any other name
  // keeps the fallback certificate, which it does not match.
  // It runs on a connection's thread, so it reads the routing under the lock.
  static int on_server_name(SSL* ssl, int*, void* self) {
    // With no server name the connection keeps the fallback certificate, so a client that checks
    // the name fails to verify it.
    auto* impl = static_cast<Impl*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) return SSL_TLSEXT_ERR_OK;
    const std::string host = lower(name);
    const std::lock_guard<std::mutex> routing(impl->routing_mutex_);
    // A name with no service also keeps the fallback, which covers only kFallbackName.
    if (impl->route_of(host).service == Service::kUnknown) return SSL_TLSEXT_ERR_OK;
    try {
      auto found = impl->contexts_.find(host);
      // One context per host, made on first use and reused by later connections to that host.
      if (found == impl->contexts_.end()) found = impl->contexts_.emplace(host, impl->make_context({host})).first;
      SSL_set_SSL_CTX(ssl, found->second->native_handle());
    } catch (const std::exception&) {
      // A failure to make the context aborts the handshake with a fatal alert, since this callback
      // cannot throw into OpenSSL.
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  // Routing

  bool environment_known(std::string_view environment) const {
    // An environment is known if any Pinecone key or any index names it.
    for (const PineconeKey& key : pinecone_keys_) {
      if (key.environment == environment) return true;
    }
    for (const PineconeIndex& index : indexes_) {
      if (index.environment == environment) return true;
    }
    return false;
  }

  // For example, "openai.localhost" gives kOpenAI; "controller.demo-env.localhost" gives
  // kController for "demo-env"; "notes-demo-project.svc.demo-env.localhost" gives kData with label
  // "notes-demo-project". An unknown environment, or a bare "localhost", gives kUnknown.
  Route route_of(std::string_view host) const {
    Route route;
    if (!host.ends_with(kDomain)) return route;
    const std::string_view base = host.substr(0, host.size() - kDomain.size());
    if (base == "admin") route.service = Service::kAdmin;
    if (base == "account") route.service = Service::kAccount;
    if (base == "openai") route.service = Service::kOpenAI;
    if (base == "echo") route.service = Service::kEcho;
    if (route.service != Service::kUnknown) return route;
    if (base.starts_with("controller.")) {
      const std::string_view environment = base.substr(std::string_view("controller.").size());
      if (environment_known(environment)) {
        route.service = Service::kController;
        route.environment = environment;
      }
      return route;
    }
    // svc > 0 keeps the label from being empty, and the label may not contain a dot.
    if (const size_t svc = base.find(".svc."); svc != std::string_view::npos && svc > 0) {
      const std::string_view label = base.substr(0, svc);
      const std::string_view environment = base.substr(svc + std::string_view(".svc.").size());
      if (label.find('.') == std::string_view::npos && environment_known(environment)) {
        route.service = Service::kData;
        route.environment = environment;
        route.label = label;
      }
    }
    return route;
  }

  // These names are what a fault's "endpoint" matches; every data-plane path counts as "upsert".
  static std::string endpoint_of(const Route& route, std::string_view path) {
    switch (route.service) {
      case Service::kAccount: return "account";
      case Service::kOpenAI: return "embeddings";
      case Service::kEcho: return "echo";
      case Service::kController:
        if (path == "/actions/whoami") return "whoami";
        if (path.starts_with("/databases/")) return "describe_index";
        return "controller";
      case Service::kData: return "upsert";
      case Service::kAdmin: return "admin";
      case Service::kUnknown: break;
    }
    return "unknown";
  }

  std::optional<Fault> take_fault(const std::string& endpoint, const std::string& host) {
    // Faults are tried in the order they were queued, and the first match wins.
    for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
      if ((fault->endpoint != endpoint && fault->endpoint != "*") || (!fault->host.empty() && fault->host != host)) {
        continue;
      }
      // A copy is returned because erasing the fault would invalidate the iterator; an unlimited
      // fault (−1) is never counted down.
      Fault taken = *fault;
      if (fault->remaining > 0 && --fault->remaining == 0) faults_.erase(fault);
      return taken;
    }
    return std::nullopt;
  }

  // Connections

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code error;
      // Each connection's TLS and HTTP work runs on a strand of the
      // connection threads; only its answers come to this thread.
      tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(connection_threads_),
                                                           asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        // Errors while the acceptor is open are skipped, and accepting goes on.
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      // Without it a reply written in two parts waits for the client's
      // delayed acknowledgement, some 40 ms, and every request seems slow.
      socket.set_option(tcp::no_delay(true), error);
      const auto executor = socket.get_executor();
      // Connections are numbered from 1 in accept order; the number appears in each recorded
      // request.
      asio::co_spawn(executor, serve_connection(std::move(socket), ++connections_), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket, std::uint64_t connection) {
    // Every connection starts on the fallback context; the server-name callback may move it to the
    // context for its host.
    Stream stream(std::move(socket), *fallback_);
    boost::system::error_code error;
    stream.next_layer().expires_after(kHandshakeTimeout);
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // Read once per connection and recorded with each of its requests.
    const bool resumed = SSL_session_reused(stream.native_handle()) == 1;
    // The buffer lives across requests, so bytes already read past one request are kept for the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser for each request, because a parser takes a single message.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      // Idle limit while waiting for a request. The expiry is then cleared while the answer is
      // computed, since a fault's delay may be long.
      stream.next_layer().expires_after(kIdleTimeout);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      HttpRequest request = parser.release();
      stream.next_layer().expires_never();
      // The answer runs on the io_context thread, and this coroutine then resumes on its strand
      // with the Reply.
      Reply reply = co_await asio::co_spawn(io_, answer_and_mark(request, Arrival{connection, resumed}),
                                            asio::use_awaitable);
      if (reply.kind == Reply::Kind::kClose) {
        // The socket closes with no reply and no TLS shutdown.
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      stream.next_layer().expires_after(kWriteTimeout);
      if (reply.kind == Reply::Kind::kAnswer && reply.streamed()) {
        co_await write_streamed(stream, reply);
        // A streamed reply always carries Connection: close, so the connection ends after it.
        break;
      }
      if (reply.kind == Reply::Kind::kTruncate) {
        // The head promises the whole body; half of it comes, then the end.
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status,
                                       std::string(http::obsolete_reason(http::int_to_status(reply.status))),
                                       reply.content_type);
        for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
        head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
        // For a 10-byte body the head says Content-Length: 10 and only 5 bytes follow before the
        // socket closes.
        head += reply.body.substr(0, reply.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, error));
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      http::response<http::string_body> response;
      response.version(request.version());
      response.result(reply.status);
      if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      // Keep-alive follows the request; prepare_payload then sets Content-Length from the body.
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
      if (error || !response.keep_alive()) break;
    }
    // A clean TLS close, limited to two seconds.
    stream.next_layer().expires_after(kShutdownTimeout);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
  }

  // Where a request stands in the record, unless a reset has emptied it since.
  struct Recorded {
    std::size_t index = 0;
    std::uint64_t resets = 0;
  };

  // A monotonic clock, so only the difference between arrived_ms and answered_ms means anything.
  static std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void mark_answered(const Recorded& recorded) {
    // A reset while the request was being answered leaves the count changed, and then nothing is
    // written.
    if (recorded.resets == resets_) requests_[recorded.index]["answered_ms"] = steady_ms();
  }

  // A reply of a chosen size or pace, written by hand: the head (with the
  // body's length, or chunked), then the body in pieces, one byte a piece
  // when it trickles. The connection closes after it; a client that goes
  // away ends it early.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the connection's coroutine, which owns both
  static asio::awaitable<void> write_streamed(Stream& stream, const Reply& reply) {
    // Generated bodies reuse this one 64 KiB buffer of 'x'; since every byte is the same, the
    // pointer never needs to advance.
    static const std::string kFiller(std::size_t{64} * 1024, 'x');
    const std::uint64_t size = reply.body_size > 0 ? reply.body_size : reply.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string(http::obsolete_reason(http::int_to_status(reply.status))));
    if (!reply.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", reply.content_type);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // A chunked body sends no length. Otherwise the length is body_size, or the body's own size.
    head += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", size);
    head += "Connection: close\r\n\r\n";
    boost::system::error_code error;
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, error));
    // Trickling sends one byte per piece. For example, body_size 100000 without trickle goes as
    // 65536 bytes and then 34464.
    const std::uint64_t piece_limit = reply.trickle_ms > 0 ? 1 : kFiller.size();
    for (std::uint64_t sent = 0; !error && sent < size;) {
      const std::uint64_t piece = std::min(piece_limit, size - sent);
      const char* data = reply.body_size > 0 ? kFiller.data() : reply.body.data() + sent;
      // Each chunk's size is written in hex: 65536 becomes "10000".
      const std::string chunk_head = reply.chunked ? fmt::format("{:x}\r\n", piece) : std::string();
      const std::string_view chunk_end = reply.chunked ? "\r\n" : "";
      const std::array<asio::const_buffer, 3> buffers = {asio::buffer(chunk_head), asio::buffer(data, piece),
                                                          asio::buffer(chunk_end.data(), chunk_end.size())};
      // Each piece gets its own write limit, so a slow trickle does not run out of time on the
      // whole body.
      stream.next_layer().expires_after(kWriteTimeout);
      co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, error));
      sent += piece;
      // The pause comes between pieces, not after the last one, and a failed write ends the loop
      // early.
      if (!error && reply.trickle_ms > 0 && sent < size) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(reply.trickle_ms));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
    }
    if (!error && reply.chunked) {
      // The zero-size chunk ends a chunked body.
      co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, error));
    }
  }

  // The connection that a request came on.
  struct Arrival {
    std::uint64_t connection = 0;
    bool resumed_session = false;  // whether its TLS handshake resumed a session
  };

  // On this thread, where all the services' state lives. Awaited at once by
  // the connection's coroutine, which owns the request.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<Reply> answer_and_mark(const HttpRequest& request, Arrival arrival) {
    // Set by answer only once the request is recorded, so admin requests are never marked.
    std::optional<Recorded> recorded;
    Reply reply = co_await answer(request, arrival, recorded);
    if (recorded) mark_answered(*recorded);
    co_return reply;
  }

  // Awaited at once by answer_and_mark, which owns the record's place.
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<Reply> answer(const HttpRequest& request, Arrival arrival, std::optional<Recorded>& recorded) {
    // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    std::string host(request[http::field::host]);
    // Drops a port: "openai.localhost:8443" becomes "openai.localhost".
    host = lower(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
    const Route route = route_of(host);
    const std::string target(request.target());
    try {
      // Admin requests are neither recorded nor subject to faults.
      if (route.service == Service::kAdmin) co_return admin(request, target);
      // Recorded before any fault applies, so closed and faulted requests appear in the record
      // too.
      recorded = record(request, host, arrival);
      Json data_body;
      if (route.service == Service::kData && request.method() == http::verb::post) {
        // Parsed on the pool, then this coroutine resumes on the io_context thread. Other
        // requests, including a reset, may be handled meanwhile.
        data_body = co_await asio::co_spawn(connection_threads_, read_json(request.body()), asio::use_awaitable);
      }
      if (target.starts_with(kRedirectPrefix)) {
        // "/__redirect/{hops left}{the original target}"
        const std::string_view rest = std::string_view(target).substr(kRedirectPrefix.size());
        const size_t digits = rest.find_first_not_of("0123456789");
        // No digits at the start, or nothing after them, gives a 404.
        if (digits == 0 || digits == std::string_view::npos) co_return json_reply(404, Json{{"error", "bad redirect"}});
        const long long left = std::stoll(std::string(rest.substr(0, digits)));
        const std::string original(rest.substr(digits));
        // For example, "/__redirect/2/v1/embeddings" gets a 307 to "/__redirect/1/v1/embeddings",
        // then to "/__redirect/0/v1/embeddings", which serves "/v1/embeddings". Redirect targets
        // are never matched against faults.
        if (left > 0) co_return redirect(left - 1, original);
        co_return serve(route, request, original, data_body);
      }
      // A matching fault is used up even when its action is "none".
      std::optional<Fault> fault = take_fault(endpoint_of(route, path_of(target)), host);
      if (!fault) co_return serve(route, request, target, data_body);
      if (fault->delay_ms > 0) {
        // The delay waits on a timer, so other requests are answered in the meantime.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (fault->action == "close") co_return Reply{Reply::Kind::kClose, 0, {}, {}, {}};
      // With redirects N, the client gets N 307s in all; redirects 0 falls through to normal
      // serving.
      if (fault->action == "redirect" && fault->redirects > 0) co_return redirect(fault->redirects - 1, target);
      if (fault->action == "reply" || fault->action == "truncate") {
        Reply reply;
        reply.kind = fault->action == "truncate" ? Reply::Kind::kTruncate : Reply::Kind::kAnswer;
        reply.status = fault->status;
        reply.content_type = fault->content_type;
        reply.headers = fault->headers;
        reply.body = fault->body;
        // Size, chunking and trickle apply only to "reply"; a truncated reply always writes the
        // fault's own body.
        if (reply.kind == Reply::Kind::kAnswer) {
          reply.body_size = static_cast<std::uint64_t>(fault->body_size);
          reply.chunked = fault->chunked;
          reply.trickle_ms = fault->trickle_ms;
        }
        co_return reply;
      }
      // Reached for "none", and for "redirect" with no hops, after any delay.
      co_return serve(route, request, target, data_body);
    } catch (const std::exception& failure) {
      // Any exception from routing, a fault or a service becomes a 500 carrying its message.
      co_return json_reply(500, Json{{"error", failure.what()}});
    }
  }

  static Reply redirect(long long left, const std::string& original) {
    // A 307 with an empty JSON object body; the remaining hop count goes into Location.
    Reply reply = json_reply(307, Json::object());
    reply.headers.emplace_back("Location", fmt::format("{}{}{}", kRedirectPrefix, left, original));
    return reply;
  }

  Recorded record(const HttpRequest& request, const std::string& host, Arrival arrival) {
    Json headers = Json::array();
    // Headers are kept as [name, value] pairs in the order they arrived.
    for (const auto& field : request) {
      headers.push_back(Json::array({std::string(field.name_string()), std::string(field.value())}));
    }
    // Member by member: a list in braces would copy a group's body twice more.
    Json entry = Json::object();
    entry["connection"] = arrival.connection;
    entry["method"] = std::string(request.method_string());
    entry["host"] = host;
    entry["path"] = std::string(request.target());
    entry["headers"] = std::move(headers);
    entry["body"] = request.body();
    entry["resumed_session"] = arrival.resumed_session;
    entry["arrived_ms"] = steady_ms();
    entry["answered_ms"] = nullptr;
    requests_.push_back(std::move(entry));
    // Where this entry stands, and under which reset count it was recorded.
    return Recorded{requests_.size() - 1, resets_};
  }

  // The services

  // `data_body` is a data-plane request's body already read as JSON.
  Reply serve(const Route& route, const HttpRequest& request, std::string_view target, Json& data_body) {
    // For redirected requests the target is the original one taken from the redirect path, not the
    // request's own target.
    const std::string_view path = path_of(target);
    const bool post = request.method() == http::verb::post;
    const bool get = request.method() == http::verb::get;
    switch (route.service) {
      case Service::kAccount:
        if (post && path == "/api/getUser") return get_user(request);
        return json_reply(404, Json{{"error", "Not found"}});
      case Service::kOpenAI:
        if (post && path == "/v1/embeddings") return embeddings(request);
        return openai_error(404, "Unknown request URL", nullptr);
      case Service::kEcho:
        return echo(request, target);
      case Service::kController:
        if (get && path == "/actions/whoami") return whoami(request, route);
        if (get && path.starts_with("/databases/")) {
          return describe_index(request, route, path.substr(std::string_view("/databases/").size()));
        }
        return pinecone_error(404, 5, "Not found");
      case Service::kData:
        if (post && path == "/vectors/upsert") return upsert(request, route, std::move(data_body));
        return pinecone_error(404, 5, "Not found");
      case Service::kAdmin:
      case Service::kUnknown:
        break;
    }
    // Admin and unknown hosts that reach this point get 421.
    return json_reply(421, Json{{"error", "Misdirected request"}});
  }

  Reply get_user(const HttpRequest& request) {
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("uid") || !body["uid"].is_string()) {
      return json_reply(400, Json{{"error", "Bad request"}});
    }
    // The body's "uid" is looked up among the registered tokens.
    const auto user = users_.find(body["uid"].get<std::string>());
    if (user == users_.end()) return json_reply(401, Json{{"error", "Unknown token"}});
    Reply reply;
    // The stored body is returned exactly as it was registered.
    reply.body = user->second;
    return reply;
  }

  Reply embeddings(const HttpRequest& request) {
    const std::string_view authorization = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    // The key after "Bearer " must be one of the registered OpenAI keys.
    if (!authorization.starts_with(kBearer) ||
        openai_keys_.count(std::string(authorization.substr(kBearer.size()))) == 0) {
      return openai_error(401, "Incorrect API key provided.", "invalid_api_key");
    }
    const Json body = Json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string() || !body.contains("input")) {
      return openai_error(400, "The request needs a model and an input.", nullptr);
    }
    std::vector<std::string> inputs;
    const Json& input = body["input"];
    if (input.is_string()) {
      inputs.push_back(input.get<std::string>());
    } else if (input.is_array() && std::all_of(input.begin(), input.end(), [](const Json& x) { return x.is_string(); })) {
      for (const Json& item : input) inputs.push_back(item.get<std::string>());
    } else {
      return openai_error(400, "The input must be a string or an array of strings.", nullptr);
    }
    // The model was checked to be a string above, which is what realistic_reply needs.
    if (embeddings_ == Embeddings::kRealistic) return realistic_reply(request.body(), inputs, body["model"]);
    Json data = Json::array();
    long long tokens = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      Json embedding = Json::array();
      // The values lie on a 1/1024 grid, so widening them to double keeps them exact.
      for (const float value : standin_embedding(inputs[i])) embedding.push_back(static_cast<double>(value));
      data.push_back(Json{{"object", "embedding"}, {"embedding", std::move(embedding)}, {"index", i}});
      // Tokens are counted as whitespace-separated words: "hello big world" counts 3.
      tokens += word_count(inputs[i]);
    }
    return json_reply(200, Json{{"object", "list"},
                                {"data", std::move(data)},
                                {"model", body["model"]},
                                {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
  }

  // Making a realistic reply costs about a tenth of what answering costs in
  // all, so the replies to recent request bodies are kept: the benchmarks
  // send the same pieces again and again, and the answer to a body never
  // changes.
  Reply realistic_reply(const std::string& request_body, const std::vector<std::string>& inputs, const Json& model) {
    constexpr std::size_t kKeptReplies = 1024;
    Reply reply;
    // Keyed by the whole request body, model included, so a hit always has the same answer.
    if (const auto kept = realistic_replies_.find(request_body); kept != realistic_replies_.end()) {
      reply.body = kept->second;
      return reply;
    }
    long long tokens = 0;
    for (const std::string& text : inputs) tokens += word_count(text);
    reply.body = realistic_embeddings_reply(inputs, model.get<std::string>(), tokens);
    // Once 1,024 replies are kept, the whole cache is emptied before the new one is added.
    if (realistic_replies_.size() >= kKeptReplies) realistic_replies_.clear();
    realistic_replies_.emplace(request_body, reply.body);
    return reply;
  }

  // Space, tab, CR and LF separate words: "  a  b " counts 2, and an empty text counts 0.
  static long long word_count(std::string_view text) {
    long long words = 0;
    bool in_word = false;
    for (const char c : text) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    return words;
  }

  Reply echo(const HttpRequest& request, std::string_view target) {
    Json headers = Json::array();
    for (const auto& field : request) {
      headers.push_back(Json::array({std::string(field.name_string()), std::string(field.value())}));
    }
    Reply reply;
    reply.body = Json{{"method", std::string(request.method_string())},
                      {"path", std::string(target)},
                      {"headers", std::move(headers)},
                      {"body", request.body()}}
                     .dump(-1, ' ', false, Json::error_handler_t::replace);
    return reply;
  }

  const PineconeKey* find_key(const HttpRequest& request, const std::string& environment) const {
    // The Api-Key header must match a key registered for this same environment.
    const std::string_view key = request["Api-Key"];
    for (const PineconeKey& known : pinecone_keys_) {
      if (known.key == key && known.environment == environment) return &known;
    }
    return nullptr;
  }

  const PineconeIndex* find_index(const std::string& environment, std::string_view name) const {
    for (const PineconeIndex& index : indexes_) {
      if (index.environment == environment && index.name == name) return &index;
    }
    return nullptr;
  }

  Reply whoami(const HttpRequest& request, const Route& route) {
    const PineconeKey* key = find_key(request, route.environment);
    if (key == nullptr) return pinecone_error(401, 16, "Invalid API Key");
    return json_reply(200, Json{{"project_name", key->project_name},
                                {"user_label", key->user_label},
                                {"user_name", key->user_name}});
  }

  Reply describe_index(const HttpRequest& request, const Route& route, std::string_view name) {
    const PineconeKey* key = find_key(request, route.environment);
    if (key == nullptr) return pinecone_error(401, 16, "Invalid API Key");
    const PineconeIndex* index = find_index(route.environment, name);
    if (index == nullptr) return pinecone_error(404, 5, fmt::format("Index '{}' not found", name));
    return json_reply(
        200, Json{{"database", Json{{"name", index->name},
                                    {"dimension", index->dimension},
                                    {"metric", index->metric},
                                    {"replicas", 1},
                                    {"shards", 1},
                                    {"pods", 1},
                                    {"pod_type", index->pod_type}}},
                  {"status", Json{{"waiting", Json::array()},
                                  {"crashed", Json::array()},
                                  {"host", fmt::format("{}-{}.svc.{}{}", index->name, key->project_name,
                                                       route.environment, kDomain)},
                                  {"port", port_},
                                  {"state", "Ready"},
                                  {"ready", true}}}});
  }

  // A group of realistic vectors takes tens of milliseconds to read, which
  // would hold up every other connection: the helper threads read it.
  static asio::awaitable<Json> read_json(std::string_view text) {
    // Parsing never throws: an invalid body becomes a discarded value, which fails upsert's check
    // with a 400.
    co_return Json::parse(text, nullptr, false);
  }

  Reply upsert(const HttpRequest& request, const Route& route, Json body) {
    const PineconeKey* key = find_key(request, route.environment);
    if (key == nullptr) return pinecone_error(401, 16, "Invalid API Key");
    const PineconeIndex* index = nullptr;
    for (const PineconeIndex& candidate : indexes_) {
      // The label must be "{index name}-{key's project name}"; if several indexes match, the last
      // one wins.
      if (candidate.environment == route.environment && candidate.name + "-" + key->project_name == route.label) {
        index = &candidate;
      }
    }
    if (index == nullptr) return pinecone_error(404, 5, fmt::format("No index at {}", route.label));
    const bool readable =
        body.is_object() && body.contains("vectors") && body["vectors"].is_array() &&
        (!body.contains("namespace") || body["namespace"].is_string()) &&
        std::all_of(body["vectors"].begin(), body["vectors"].end(), [](const Json& vector) {
          return vector.is_object() && vector.contains("id") && vector["id"].is_string() && vector.contains("values") &&
                 vector["values"].is_array();
        });
    if (!readable) return pinecone_error(400, 3, "The body is not an upsert request");
    // An absent namespace means the empty name.
    const std::string name = body.value("namespace", std::string());
    // Vectors are stored per (environment, index, project, namespace), so the same ids under
    // different keys or namespaces never meet.
    Namespace& stored = namespaces_[std::make_tuple(route.environment, index->name, key->project_name, name)];
    // The count covers every vector sent, replacements included.
    const std::size_t count = body["vectors"].size();
    for (Json& vector : body["vectors"]) {
      const std::string id = vector["id"].get<std::string>();
      if (auto known = stored.positions.find(id); known != stored.positions.end()) {
        // A known id is replaced where it stands, so the listing keeps the order of first upserts.
        stored.vectors[known->second] = std::move(vector);
      } else {
        stored.positions.emplace(id, stored.vectors.size());
        stored.vectors.push_back(std::move(vector));
      }
    }
    return json_reply(200, Json{{"upsertedCount", count}});
  }

  // The admin endpoint

  // What the index holds, for people: one line per namespace, then one per
  // record with its id and the start of its "content" as a JSON string.
  std::string vector_listing() const {
    // At most 48 bytes of content are shown.
    constexpr std::size_t kContentStart = 48;
    std::string listing;
    for (const auto& [where, stored] : namespaces_) {
      listing += fmt::format("index {} (environment {}, project {}), namespace {}: {} vectors\n",
                             std::get<1>(where), std::get<0>(where), std::get<2>(where),
                             Json(std::get<3>(where)).dump(), stored.vectors.size());
      for (const Json& vector : stored.vectors) {
        std::string content;
        if (const auto metadata = vector.find("metadata"); metadata != vector.end() && metadata->is_object()) {
          content = metadata->value("content", std::string());
        }
        std::size_t cut = std::min(content.size(), kContentStart);
        while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
        const std::string more = cut < content.size() ? " ..." : "";
        listing += fmt::format("  {}  {}{}\n", vector["id"].get<std::string>(),
                               Json(content.substr(0, cut)).dump(-1, ' ', false, Json::error_handler_t::replace), more);
      }
    }
    // With no namespaces stored at all, the listing is the single line "no vectors".
    if (listing.empty()) listing = "no vectors\n";
    return listing;
  }

  Reply admin(const HttpRequest& request, const std::string& target) {
    const std::string_view path = path_of(target);
    const bool post = request.method() == http::verb::post;
    try {
      // GET /requests returns every recorded request since the last reset, with both times in
      // steady milliseconds.
      if (request.method() == http::verb::get && path == "/requests") {
        Json requests = Json::array();
        for (const Json& recorded : requests_) requests.push_back(recorded);
        Reply reply;
        reply.body = Json{{"requests", std::move(requests)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
        return reply;
      }
      if (request.method() == http::verb::get && path == "/vectors") {
        Json namespaces = Json::array();
        for (const auto& [where, stored] : namespaces_) {
          namespaces.push_back(Json{{"environment", std::get<0>(where)},
                                    {"index", std::get<1>(where)},
                                    {"project", std::get<2>(where)},
                                    {"namespace", std::get<3>(where)},
                                    {"vectors", stored.vectors}});
        }
        Reply reply;
        reply.body = Json{{"namespaces", std::move(namespaces)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
        return reply;
      }
      if (request.method() == http::verb::get && path == "/vectors/listing") {
        Reply reply;
        reply.content_type = "text/plain; charset=utf-8";
        reply.body = vector_listing();
        return reply;
      }
      if (post && path == "/reset") {
        reset();
        return json_reply(200, Json::object());
      }
      // An empty body counts as an empty object, and an invalid one throws, which becomes a 400.
      const Json body = request.body().empty() ? Json::object() : Json::parse(request.body());
      if (post && path == "/faults") {
        // One fault object, or an array of them queued in order.
        if (body.is_array()) {
          for (const Json& fault : body) faults_.push_back(fault_from(fault));
        } else {
          faults_.push_back(fault_from(body));
        }
        return json_reply(200, Json::object());
      }
      if (post && path == "/users") {
        const std::string token = body.at("token").get<std::string>();
        // A raw "body" string is stored verbatim and registers no OpenAI key; a "user" object is
        // dumped, and its OpenAIApiKey is registered.
        if (body.contains("body")) {
          add_user(token, body["body"].get<std::string>(), nullptr);
        } else {
          add_user(token, body.at("user").dump(), &body.at("user"));
        }
        return json_reply(200, Json::object());
      }
      if (post && path == "/pinecone") {
        // The TLS callback reads keys and indexes from the pool threads.
        const std::lock_guard<std::mutex> routing(routing_mutex_);
        for (const Json& key : body.value("keys", Json::array())) {
          pinecone_keys_.push_back(PineconeKey{key.at("key").get<std::string>(),
                                               key.at("environment").get<std::string>(),
                                               key.at("project_name").get<std::string>(),
                                               key.value("user_label", std::string("label")),
                                               key.value("user_name", std::string("user"))});
        }
        for (const Json& entry : body.value("indexes", Json::array())) {
          PineconeIndex index;
          index.dimension = dimension_;
          index.environment = entry.at("environment").get<std::string>();
          index.name = entry.at("name").get<std::string>();
          // An entry's own dimension wins; otherwise the index takes the server's dimension.
          index.dimension = entry.value("dimension", index.dimension);
          index.metric = entry.value("metric", index.metric);
          index.pod_type = entry.value("pod_type", index.pod_type);
          indexes_.push_back(index);
        }
        return json_reply(200, Json::object());
      }
      if (post && path == "/openai") {
        for (const Json& key : body.at("keys")) openai_keys_.insert(key.get<std::string>());
        return json_reply(200, Json::object());
      }
      return json_reply(404, Json{{"error", fmt::format("no admin operation {} {}",
                                                        std::string(request.method_string()), path)}});
    } catch (const std::exception& failure) {
      // Missing fields, wrong types and bad faults all come back as 400 with the message.
      return json_reply(400, Json{{"error", failure.what()}});
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Declared before fallback_, so it is built first and can issue the fallback certificate.
  CertificateAuthority ca_;
  std::unique_ptr<ssl::context> fallback_;
  // Held by the connection threads to read the routing (pinecone_keys_,
  // indexes_) and contexts_, and by this thread to change them.
  std::mutex routing_mutex_;
  // Host to TLS context, filled by on_server_name and never cleared.
  std::map<std::string, std::unique_ptr<ssl::context>> contexts_;
  Embeddings embeddings_;
  long long dimension_;  // of the demo index and of those added without one
  // Bodies are compared whole, so a request that differs only in spacing is a different key.
  std::unordered_map<std::string, std::string> realistic_replies_;  // request body -> reply body
  // Counted on the io_context thread only.
  std::uint64_t connections_ = 0;

  // The token is what get_user's "uid" must match.
  std::map<std::string, std::string> users_;  // token -> reply body
  std::set<std::string> openai_keys_;
  std::vector<PineconeKey> pinecone_keys_;
  std::vector<PineconeIndex> indexes_;
  std::vector<Fault> faults_;
  std::vector<Json> requests_;
  // Increased by each reset; Recorded compares against it.
  std::uint64_t resets_ = 0;
  // Ordered by environment, index, project and namespace, which is the order /vectors and the
  // listing print them in.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Namespace> namespaces_;
  // Last, so that its threads are joined before anything they use goes.
  asio::thread_pool connection_threads_{3};
};

// Server only forwards to Impl, which holds all the state.
Server::Server(boost::asio::io_context& io, unsigned short port, Embeddings embeddings)
    : impl_(std::make_unique<Impl>(io, port, embeddings)) {}

// Defaulted here, where Impl is a complete type, so the unique_ptr can delete it.
Server::~Server() = default;

unsigned short Server::port() const { return impl_->port(); }

std::string Server::ca_pem() const { return impl_->ca_pem(); }

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

}  // namespace sheafline::standins
