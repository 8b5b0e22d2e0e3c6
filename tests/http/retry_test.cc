/*
 * Checks the retry layer of the HTTP client. is_transient decides which outcomes are tried again,
 * retry_delay picks the wait before each retry, and RetryPolicy::from_environment reads the first
 * back-off. send_with_retries is then run against real local ports and the standins_ servers. Each
 * end-to-end case gets its client from a ClientSource that counts its calls, so the count of
 * clients made shows whether a failure was tried again. Faults are cleared with reset() and set
 * afresh before every case, and the https_proxy variable is put back after every send so that no
 * case leaks into the next.
 */
#include "http/retry.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "standins/standins.h"
#include "support/environment.h"
#include "support/run_task.h"

namespace sheafline::http {
namespace {

using standins::Fault;
using standins::FaultAction;
using testing::set_environment;
using testing::unset_environment;
using namespace std::chrono_literals;

// Wraps a Response in a successful Result, so that a case table can mix replies with Error
// outcomes; headers and body default to empty.
Result<Response> reply(long status, std::vector<Header> headers = {}, std::string body = {}) {
  return Response{status, std::move(headers), std::move(body)};
}

// An Error counts by its Kind and not by its text: the third case carries the text of a transient
// failure and is still final.
TEST(RetryTest, WhichOutcomesAreTriedAgain) {
  struct Case {
    const char* name;
    Result<Response> outcome;
    bool transient;
  };
  const std::string quota =
      R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})";
  // Among statuses only 429 and 500 to 504 are retried; 505 and every 2xx or 4xx other than 429
  // are not. A 429 whose body names the quota error is final, while the same body on a 503 is
  // still retried.
  const Case cases[] = {
      {"transient failure", Error{"POST https://a/b: Couldn't connect to server", Error::Kind::kTransient}, true},
      {"final failure", Error{"POST https://a/b: the reply is larger than 10 bytes"}, false},
      {"final failure whose text reads as a transient one", Error{"POST https://a/b: Couldn't connect to server"},
       false},
      {"429", reply(429, {}, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})"), true},
      {"429 out of quota", reply(429, {}, quota), false},
      {"500", reply(500), true},
      {"502", reply(502), true},
      {"503", reply(503), true},
      {"504", reply(504), true},
      {"505", reply(505), false},
      {"200", reply(200), false},
      {"201", reply(201), false},
      {"400", reply(400), false},
      {"401", reply(401), false},
      {"404", reply(404), false},
      {"503 mentioning the quota", reply(503, {}, quota), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient(c.outcome), c.transient);
  }
}

// The back-off doubles per retry from first_backoff and stops at 30 s; a numeric Retry-After
// overrides it and stops at 60 s.
TEST(RetryTest, WaitBeforeEachRetry) {
  RetryPolicy policy;
  policy.first_backoff = 1000ms;
  struct Case {
    const char* name;
    Result<Response> outcome;
    int retry;
    std::chrono::milliseconds wait;
  };
  // Traced with first_backoff 1000ms: retry 2 waits 1000·2 = 2000ms and retry 4 waits 1000·2³ =
  // 8000ms. Retry 6 would be 32000ms, so it is held at 30000ms, and retry 200 must give the same
  // cap without the doubling running past 64 bits. Retry-After "1" gives 1000ms even on retry 3,
  // and the header name matches in any letter case. A date, a negative number or an empty value is
  // not read as a delay, so these fall back to the back-off.
  const Case cases[] = {
      {"back-off 1", Error{"failed"}, 1, 1000ms},
      {"back-off 2", reply(503), 2, 2000ms},
      {"back-off 4", reply(503), 4, 8000ms},
      {"back-off capped", reply(503), 6, 30000ms},
      {"back-off far out", reply(503), 200, 30000ms},
      {"Retry-After", reply(429, {{"retry-after", "1"}}), 3, 1000ms},
      {"Retry-After 0", reply(429, {{"Retry-After", "0"}}), 1, 0ms},
      {"Retry-After with spaces", reply(503, {{"Retry-After", " 7 "}}), 1, 7000ms},
      {"Retry-After capped", reply(503, {{"Retry-After", "3600"}}), 1, 60000ms},
      {"Retry-After beyond 64 bits", reply(503, {{"Retry-After", "99999999999999999999999"}}), 1, 60000ms},
      {"Retry-After as a date", reply(503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 2, 2000ms},
      {"Retry-After negative", reply(503, {{"Retry-After", "-5"}}), 1, 1000ms},
      {"Retry-After empty", reply(503, {{"Retry-After", ""}}), 1, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay(c.outcome, c.retry, policy), c.wait);
  }
}

// Only plain decimal digits between 0 and 30000 are taken; a value past 30000, a sign, a unit
// suffix, an empty value or a leading space all give the 1000ms default. max_retries stays 4
// throughout.
TEST(RetryTest, FirstBackoffFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds first;
  };
  const Case cases[] = {
      {"10", 10ms}, {"0", 0ms}, {"30000", 30000ms}, {"30001", 1000ms},
      {"-1", 1000ms}, {"10ms", 1000ms}, {"", 1000ms}, {" 10", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_environment("SHEAFLINE_RETRY_BASE_MS", c.value);
    const RetryPolicy policy = RetryPolicy::from_environment();
    EXPECT_EQ(policy.first_backoff, c.first);
    EXPECT_EQ(policy.max_retries, 4);
  }
  // Unset at the end so that later tests in the same process see the default.
  unset_environment("SHEAFLINE_RETRY_BASE_MS");
  EXPECT_EQ(RetryPolicy::from_environment().first_backoff, 1000ms);
}

// A port where every TCP connection is reset as soon as the client's first
// bytes (its TLS greeting) come: the connection was made, the handshake
// breaks off.
class ResettingListener {
 public:
  // Port 0 lets the kernel pick a free loopback port. The first accept is queued before the thread
  // starts, so io_.run() has pending work and does not return at once.
  ResettingListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_next();
    thread_ = std::jthread([this] { io_.run(); });
  }
  // stop() makes run() return even though an accept is still pending; only then can the join
  // finish.
  ~ResettingListener() {
    io_.stop();
    thread_.join();
  }
  ResettingListener(const ResettingListener&) = delete;
  ResettingListener& operator=(const ResettingListener&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_next() {
    // An accept error, such as the one after stop(), ends the chain of accepts.
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket accepted) {
      if (error) return;
      // The socket and its one-byte buffer are held by shared_ptrs that the read handler captures,
      // so both live until that read completes.
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(accepted));
      auto byte = std::make_shared<char>();
      // The read's outcome is ignored: the socket is reset whether a byte came or the read failed.
      socket->async_read_some(boost::asio::buffer(byte.get(), 1), [socket, byte](boost::system::error_code, size_t) {
        boost::system::error_code ignored;
        // Linger on with a zero timeout makes close() send a TCP reset instead of an orderly
        // close, which the client reports as a reset by the peer.
        socket->set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket->close(ignored);
      });
      // Re-arms the accept so that every later connection is treated the same way.
      accept_next();
    });
  }

  // Declared before acceptor_, which is built from it in the constructor's initializer list;
  // members are built in declaration order.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

// A single standins_ instance serves the whole suite. It is made once in SetUpTestSuite and
// dropped in TearDownTestSuite, so each test calls reset() before use.
class SendWithRetriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standins_ = std::make_unique<standins::Standins>(); }
  static void TearDownTestSuite() { standins_.reset(); }

  // Trusts the CA file of standins_ and sets all three time-outs to 20 s, so that a time-out can
  // only come from a case that shortens one of them.
  static Settings settings() {
    Settings settings;
    settings.ca_file = standins_->ca_file();
    settings.connect_timeout = 20s;
    settings.stall_timeout = 20s;
    settings.request_timeout = 20s;
    return settings;
  }
  static std::string echo(std::string_view target) { return standins_->url("echo.localhost", target); }

  static inline std::unique_ptr<standins::Standins> standins_;
};

// The policy allows one retry with no wait. A transient failure therefore makes exactly two
// clients and a final failure exactly one, and the reason text checks that the failure is the one
// the case is about.
TEST_F(SendWithRetriesTest, OnlyFailuresThatAnotherTryCanChangeAreTriedAgain) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<Header> headers;
    std::optional<Fault> fault;
    Settings settings;
    std::string reason;  // a part of the description: the failure is the one meant
    bool transient;
    std::optional<std::string> https_proxy = std::nullopt;  // libcurl's variable, for this case alone
  };
  auto echo_fault = [](FaultAction action) {
    Fault fault;
    fault.endpoint = "echo";
    fault.action = action;
    fault.body = "0123456789";
    return fault;
  };
  // The delay of 60 s lies far past the 1 s stall limit of short_stall.
  Fault silent = echo_fault(FaultAction::kNone);
  silent.delay_ms = 60'000;
  // Per its case name, bytes keep coming so that the 2 s whole-request limit, not the stall limit,
  // ends the transfer.
  Fault trickle = echo_fault(FaultAction::kReply);
  trickle.body_size = 100;
  trickle.trickle_ms = 200;
  // 2048 bytes exceed the 1024-byte bound of bounded; the chunked copy checks the same bound when
  // no length is declared.
  Fault large = echo_fault(FaultAction::kReply);
  large.body_size = 2048;
  Fault large_chunked = large;
  large_chunked.chunked = true;
  // A 307 pointing to another host; the client refuses to follow it, and the refusal is final.
  Fault elsewhere = echo_fault(FaultAction::kReply);
  elsewhere.status = 307;
  elsewhere.headers = {{"Location", standins_->url("account.localhost", "/api/getUser")}};
  Fault endless_redirects = echo_fault(FaultAction::kRedirect);
  endless_redirects.redirects = 10;

  Settings short_stall = settings();
  short_stall.stall_timeout = 1s;
  Settings short_request = settings();
  short_request.request_timeout = 2s;
  Settings short_connect = settings();
  short_connect.connect_timeout = 1s;
  Settings bounded = settings();
  bounded.max_reply_bytes = 1024;
  // With no CA file the client falls back on the system roots, which do not hold the CA of the
  // standins_ servers.
  Settings system_roots = settings();
  system_roots.ca_file.reset();
  Settings missing_roots = settings();
  missing_roots.ca_file = "/nonexistent/sheafline-roots.pem";

  // Ports that refuse, reset, or never answer the TLS handshake (the kernel
  // completes the TCP one for a listener that accepts nothing).
  const boost::asio::ip::tcp::endpoint loopback{boost::asio::ip::make_address("127.0.0.1"), 0};
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor silent_listener(io, loopback);
  const ResettingListener resetting;
  unsigned short closed_port = 0;
  {
    // Bound only inside this block: once the acceptor closes, nothing listens on that port, so a
    // connection to it is refused.
    const boost::asio::ip::tcp::acceptor closed(io, loopback);
    closed_port = closed.local_endpoint().port();
  }
  auto on_port = [](unsigned short port) { return fmt::format("https://echo.localhost:{}/x", port); };
  // A label past the 63 bytes that DNS allows: the resolver refuses the name
  // before it asks any server, so no query leaves the machine and none needs a
  // network. (libcurl itself resolves every name under ".localhost".)
  const std::string unresolvable = std::string(64, 'n') + ".invalid";

  // The first nine cases are transient and the rest final.
  const Case cases[] = {
      {"connection refused", on_port(closed_port), {}, std::nullopt, settings(), "Couldn't connect", true},
      {"connection reset in the TLS handshake", on_port(resetting.port()), {}, std::nullopt, settings(),
       "Connection reset by peer", true},
      {"connection closed before a reply", echo("/x"), {}, echo_fault(FaultAction::kClose), settings(),
       "Empty reply from server", true},
      {"reply cut off", echo("/x"), {}, echo_fault(FaultAction::kTruncate), settings(), "transfer closed", true},
      {"connect time-out", on_port(silent_listener.local_endpoint().port()), {}, std::nullopt, short_connect,
       "SSL connection timeout", true},
      {"stall time-out", echo("/x"), {}, silent, short_stall, "Operation too slow", true},
      {"whole-request time-out", echo("/x"), {}, trickle, short_request, "Operation timed out", true},
      {"name that does not resolve", fmt::format("https://{}/x", unresolvable), {}, std::nullopt, settings(),
       "Could not resolve host", true},
      {"proxy name that does not resolve", echo("/x"), {}, std::nullopt, settings(), "Could not resolve proxy", true,
       fmt::format("http://{}:8080", unresolvable)},

      {"declared reply past the bound", echo("/x"), {}, large, bounded, "the reply is larger than 1024 bytes", false},
      {"chunked reply past the bound", echo("/x"), {}, large_chunked, bounded, "the reply is larger than 1024 bytes",
       false},
      {"redirect to another host", echo("/x"), {}, elsewhere, settings(), "was refused", false},
      {"too many redirects", echo("/x"), {}, endless_redirects, settings(), "Maximum (9) redirects followed", false},
      {"certificate for other names", standins_->url("wronghost.localhost", "/x"), {}, std::nullopt, settings(),
       "no alternative certificate subject name", false},
      {"CA outside the trusted roots", echo("/x"), {}, std::nullopt, system_roots, "unable to get local issuer", false},
      {"trusted roots that cannot be read", echo("/x"), {}, std::nullopt, missing_roots, "no trusted root", false},
      {"header value the client will not send", echo("/x"), {{"X-Token", "a\nb"}}, std::nullopt, settings(),
       "has a value that cannot be sent", false},
      {"header of the client's own", echo("/x"), {{"Content-Length", "5"}}, std::nullopt, settings(),
       "is the client's own", false},
      {"address of another scheme", "ftp://echo.localhost/x", {}, std::nullopt, settings(),
       "Protocol \"ftp\" not supported", false},
      {"address that cannot be read", "https://", {}, std::nullopt, settings(), "bad/illegal format", false},
  };
  RetryPolicy policy;
  policy.max_retries = 1;
  policy.first_backoff = 0ms;
  // Saved so that the proxy case can set https_proxy and every case can put the earlier value
  // back.
  const std::optional<std::string> proxy_before = testing::environment_value("https_proxy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    if (c.fault) standins_->add_fault(*c.fault);
    if (c.https_proxy) set_environment("https_proxy", *c.https_proxy);
    int tries = 0;
    // Counts every client made, one per try.
    ClientSource new_client = [&tries, &c] {
      ++tries;
      return Client::make(c.settings);
    };
    Result<Response> outcome =
        testing::run_task(send_with_retries(Request{"GET", c.url, c.headers, ""}, new_client, policy));
    // Restored before the assertions, because a failing ASSERT returns from the test and would
    // otherwise leave the proxy set.
    testing::restore_environment("https_proxy", proxy_before);
    // The streamed status is read only when the assertion fails, that is when a reply came.
    ASSERT_FALSE(outcome.ok()) << "status " << outcome.value().status;
    const Error& failure = outcome.error();
    EXPECT_NE(failure.description.find(c.reason), std::string::npos) << failure.description;
    EXPECT_EQ(failure.kind, c.transient ? Error::Kind::kTransient : Error::Kind::kFinal) << failure.description;
    EXPECT_EQ(tries, c.transient ? 2 : 1) << failure.description;
  }
}

// When a client cannot be made, send_with_retries returns that error unchanged after one call,
// even with a default policy, and sends nothing.
TEST_F(SendWithRetriesTest, AClientThatCannotBeMadeEndsTheTries) {
  standins_->reset();
  int tries = 0;
  ClientSource no_client = [&tries]() -> Result<std::shared_ptr<Client>> {
    ++tries;
    return Error{"make HTTP client: libcurl could not be set up"};
  };
  Result<Response> outcome = testing::run_task(send_with_retries(Request{"GET", echo("/x"), {}, ""}, no_client, {}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().description, "make HTTP client: libcurl could not be set up");
  EXPECT_EQ(tries, 1);
  // No request reached the servers.
  EXPECT_TRUE(standins_->requests().empty());
}

}  // namespace
}  // namespace sheafline::http
