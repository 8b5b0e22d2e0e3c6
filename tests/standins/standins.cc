#include "standins/standins.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

// The parent's environment, handed unchanged to posix_spawn so the child sees the same variables.
extern char** environ;

namespace sheafline::standins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

// Limits on waiting for READY, on the child ending after its standard input closes, and on one
// whole admin exchange.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kAdminTimeout = std::chrono::seconds(30);
// Sent as the TLS server name and in the Host header, and checked against the certificate the
// admin endpoint presents.
constexpr std::string_view kAdminHost = "admin.localhost";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("stand-ins: " + what); }

// Gives the text sent in a fault's "action" field; a value outside the enumerators falls back to
// "none".
const char* action_name(FaultAction action) {
  switch (action) {
    case FaultAction::kNone: return "none";
    case FaultAction::kReply: return "reply";
    case FaultAction::kClose: return "close";
    case FaultAction::kTruncate: return "truncate";
    case FaultAction::kRedirect: return "redirect";
  }
  return "none";
}

// One HTTPS exchange with the admin endpoint, verified against the stand-ins'
// own CA. Every step is bounded by the stream's time-out.
asio::awaitable<http::response<http::string_body>> exchange(std::shared_ptr<ssl::context> context,
                                                             unsigned short port,
                                                             http::request<http::string_body> request) {
  // The stream runs on the executor of the io_context that admin drives, so the exchange finishes
  // before io.run returns.
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, *context);
  // A mutable copy, because SSL_ctrl takes a non-const pointer.
  std::string host(kAdminHost);
  // What SSL_set_tlsext_host_name expands to, without its old-style cast.
  if (SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1) {
    fail("set the admin host name");
  }
  // The peer's chain is checked against the context's CA file, and then the certificate must name
  // admin.localhost.
  stream.set_verify_callback(ssl::host_name_verification(std::string(kAdminHost)));
  // The deadline is set once and never renewed, so connect, handshake, write and read share one 30
  // s budget rather than each getting its own.
  beast::get_lowest_layer(stream).expires_after(kAdminTimeout);
  co_await beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit to 2^32 bytes (4 GiB), above Beast's default, because the /requests and
  // /vectors replies carry every recorded body and every stored vector.
  parser.body_limit(std::uint64_t{1} << 32);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  // The socket closes without a TLS shutdown, and any close error is dropped, because the response
  // has already been read in full.
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
  co_return parser.release();
}

}  // namespace

// Linear scan in received order, so the first of several headers with the same name wins.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (boost::algorithm::iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

// The path comes from a macro that the build defines.
std::string default_executable() { return SHEAFLINE_STANDINS_EXECUTABLE; }

Standins::Standins(std::vector<std::string> arguments, std::string executable) {
  // input feeds the child's standard input and output carries its standard output back. O_CLOEXEC
  // keeps the parent's ends out of the child, while adddup2 makes copies on fds 0 and 1 that have
  // no such flag.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) fail("pipe: " + std::generic_category().message(errno));

  // argv[0] is the executable path. --exit-on-stdin-eof ties the child's life to the pipe that
  // stop_process closes, so the child also sees EOF if the parent dies.
  std::vector<std::string> argv_text = {executable, "--exit-on-stdin-eof"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // The char pointers point into argv_text, which must outlive posix_spawn.
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // posix_spawn returns an error number instead of setting errno, so that number is what gets
  // formatted.
  const int spawned = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once. Once the child exits, no write end of output is
  // left open, so read returns 0 instead of blocking.
  close(input[0]);
  close(output[1]);
  stdin_ = input[1];
  stdout_ = output[0];
  // On failure no child exists, so only the parent's two ends are closed before throwing.
  if (spawned != 0) {
    pid_ = -1;
    close(stdin_);
    close(stdout_);
    fail(fmt::format("start {}: {}", executable, std::generic_category().message(spawned)));
  }

  // The settings, one NAME=value line each, up to "READY".
  std::string pending;
  bool ready = false;
  // A single deadline for the whole wait, so output that arrives in slow pieces cannot stretch the
  // 30 s.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{stdout_, POLLIN, 0};
    // An exhausted deadline or a poll time-out stops the child before throwing, so no process
    // outlives the failed constructor.
    if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) == 0) {
      stop_process();
      fail("no READY within 30 s");
    }
    char chunk[4096];
    const ssize_t got = read(stdout_, chunk, sizeof chunk);
    // A read broken by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    // 0 means EOF: the child closed its standard output or exited before printing READY.
    if (got <= 0) {
      stop_process();
      fail("the process ended before READY");
    }
    pending.append(chunk, static_cast<size_t>(got));
    // Only whole lines are consumed. For example, chunks "A=1\nB" then "=2\nREADY\n" store A
    // first, keep "B" pending, then store B and stop. Text after READY is dropped.
    for (size_t end; !ready && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "READY") {
        ready = true;
      } else if (const size_t equals = line.find('='); equals != std::string::npos) {
        settings_[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
  }
  // operator[] inserts an empty value if the child printed no such name.
  ca_file_ = settings_["SSL_CERT_FILE"];
  const std::string& domain = settings_["SHEAFLINE_PINECONE_DOMAIN"];
  // The port is the text after the last ':' of the Pinecone domain; for example "localhost:4433"
  // gives 4433. std::stoi throws if no number follows.
  port_ = static_cast<unsigned short>(std::stoi(domain.substr(domain.rfind(':') + 1)));
}

Standins::~Standins() { stop_process(); }

// Closing standard input is the stop request for a child started with --exit-on-stdin-eof. It then
// polls every 10 ms for up to 10 s, and kills and reaps the child on time-out. Every field ends at
// -1, so a second call does nothing.
void Standins::stop_process() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    // waitpid returning -1, for example when there is no such child, also ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

std::string Standins::url(std::string_view host, std::string_view target) const {
  return fmt::format("https://{}:{}{}", host, port_, target);
}

// Builds an HTTP/1.1 request whose Host is admin.localhost:port. prepare_payload sets the length
// headers to match the body.
nlohmann::json Standins::admin(std::string_view method, std::string_view target, std::string_view body) const {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, fmt::format("{}:{}", kAdminHost, port_));
  request.set(http::field::content_type, "application/json");
  request.body() = std::string(body);
  request.prepare_payload();

  // A fresh io_context and TLS context on every call, so the caller needs no executor and no TLS
  // session carries over between admin calls.
  asio::io_context io;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->load_verify_file(ca_file_);
  context->set_verify_mode(ssl::verify_peer);
  auto reply = asio::co_spawn(io, exchange(std::move(context), port_, std::move(request)), asio::use_future);
  // run returns once the exchange ends. get rethrows whatever the coroutine threw, such as a
  // connect, TLS or time-out error.
  io.run();
  const http::response<http::string_body> response = reply.get();
  // The error text carries the method, target, status and reply body.
  if (response.result_int() != 200) {
    fail(fmt::format("{} {}: status {}: {}", method, target, response.result_int(), response.body()));
  }
  // Throws nlohmann's parse error if the reply body is not JSON.
  return nlohmann::json::parse(response.body());
}

// at() throws if any field is missing. Headers arrive as [name, value] pairs.
std::vector<RecordedRequest> Standins::requests() const {
  std::vector<RecordedRequest> requests;
  const nlohmann::json reply = admin("GET", "/requests");
  for (const nlohmann::json& entry : reply.at("requests")) {
    RecordedRequest request;
    request.connection = entry.at("connection").get<std::uint64_t>();
    request.method = entry.at("method").get<std::string>();
    request.host = entry.at("host").get<std::string>();
    request.path = entry.at("path").get<std::string>();
    for (const nlohmann::json& header : entry.at("headers")) {
      request.headers.push_back(Header{header.at(0).get<std::string>(), header.at(1).get<std::string>()});
    }
    request.body = entry.at("body").get<std::string>();
    request.resumed_session = entry.at("resumed_session").get<bool>();
    request.arrived_ms = entry.at("arrived_ms").get<std::int64_t>();
    // A null answered_ms leaves the optional empty.
    if (!entry.at("answered_ms").is_null()) request.answered_ms = entry.at("answered_ms").get<std::int64_t>();
    requests.push_back(std::move(request));
  }
  return requests;
}

void Standins::add_fault(const Fault& fault) const {
  // ordered_json keeps the fields in the order written here.
  nlohmann::ordered_json json{{"endpoint", fault.endpoint},   {"host", fault.host},
                              {"times", fault.times},         {"delay_ms", fault.delay_ms},
                              {"action", action_name(fault.action)}, {"status", fault.status},
                              {"body", fault.body},           {"content_type", fault.content_type},
                              {"redirects", fault.redirects}, {"body_size", fault.body_size},
                              {"chunked", fault.chunked},     {"trickle_ms", fault.trickle_ms}};
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // Headers are sent as [name, value] pairs, the same shape that requests() reads back.
  for (const Header& header : fault.headers) headers.push_back(nlohmann::ordered_json::array({header.name, header.value}));
  json["headers"] = std::move(headers);
  admin("POST", "/faults", json.dump());
}

void Standins::reset() const { admin("POST", "/reset"); }

void Standins::add_user(std::string_view token, const nlohmann::ordered_json& user) const {
  admin("POST", "/users", nlohmann::ordered_json{{"token", token}, {"user", user}}.dump());
}

void Standins::add_user_body(std::string_view token, std::string_view body) const {
  admin("POST", "/users", nlohmann::ordered_json{{"token", token}, {"body", body}}.dump());
}

void Standins::add_pinecone_key(const PineconeKey& key) const {
  nlohmann::ordered_json entry{{"key", key.key},
                               {"environment", key.environment},
                               {"project_name", key.project_name},
                               {"user_label", key.user_label},
                               {"user_name", key.user_name}};
  // Each call sends a one-element "keys" array. add_index posts to the same /pinecone target with
  // an "indexes" array instead.
  admin("POST", "/pinecone", nlohmann::ordered_json{{"keys", nlohmann::ordered_json::array({entry})}}.dump());
}

void Standins::add_index(const PineconeIndex& index) const {
  nlohmann::ordered_json entry{{"environment", index.environment},
                               {"name", index.name},
                               {"dimension", index.dimension},
                               {"metric", index.metric}};
  admin("POST", "/pinecone", nlohmann::ordered_json{{"indexes", nlohmann::ordered_json::array({entry})}}.dump());
}

void Standins::add_openai_key(std::string_view key) const {
  admin("POST", "/openai", nlohmann::ordered_json{{"keys", nlohmann::ordered_json::array({key})}}.dump());
}

std::vector<StoredNamespace> Standins::vectors() const {
  std::vector<StoredNamespace> namespaces;
  const nlohmann::json reply = admin("GET", "/vectors");
  for (const nlohmann::json& entry : reply.at("namespaces")) {
    // The record array is kept as raw JSON, so tests compare it whole.
    namespaces.push_back(StoredNamespace{entry.at("environment").get<std::string>(),
                                         entry.at("index").get<std::string>(),
                                         entry.at("project").get<std::string>(),
                                         entry.at("namespace").get<std::string>(), entry.at("vectors")});
  }
  return namespaces;
}

}  // namespace sheafline::standins
