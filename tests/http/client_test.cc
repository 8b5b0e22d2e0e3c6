#include "http/client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "runtime/runtime.h"
#include "standins/standins.h"
#include "support/environment.h"
#include "support/run_task.h"

namespace sheafline::http {
namespace {

using namespace std::chrono_literals;
using standins::Fault;
using standins::FaultAction;
using standins::Standins;
using testing::run_task;

bool is_one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standins_ = std::make_unique<Standins>(); }
  static void TearDownTestSuite() { standins_.reset(); }
  void SetUp() override { standins_->reset(); }

  static Settings settings() {
    Settings settings;
    settings.ca_file = standins_->ca_file();
    settings.connect_timeout = 20s;
    settings.stall_timeout = 20s;
    settings.request_timeout = 20s;
    return settings;
  }

  static std::shared_ptr<Client> make_client(Settings with = settings()) {
    Result<std::shared_ptr<Client>> client = Client::make(std::move(with));
    if (!client.ok()) throw std::runtime_error(client.error().description);
    return client.value();
  }

  static Result<Response> send(Request request, Settings with = settings()) {
    std::shared_ptr<Client> client = make_client(std::move(with));
    return run_task(client->send(std::move(request)));
  }

  static std::string url(std::string_view host, std::string_view target) { return standins_->url(host, target); }
  static std::string echo(std::string_view target) { return url("echo.localhost", target); }
  static std::string host_header(std::string_view host) { return fmt::format("{}:{}", host, standins_->port()); }

  static inline std::unique_ptr<Standins> standins_;
};

TEST_F(ClientTest, SendsExactlyTheRequestItIsGiven) {
  struct Case {
    const char* name;
    Request request;
    // What follows the Host header at the service.
    std::vector<standins::Header> headers;
  };
  const std::string large(70'000, 'x');
  const Case cases[] = {
      {"a bare GET gets only the default accept", {"GET", "/plain", {}, ""}, {{"accept", "*/*"}}},
      {"the caller's headers keep their order, names and values",
       {"GET", "/query?a=1&b=two", {{"X-One", "1"}, {"x-two", "two words"}, {"X-Three", "3"}}, ""},
       {{"X-One", "1"}, {"x-two", "two words"}, {"X-Three", "3"}, {"accept", "*/*"}}},
      {"a JSON POST has its type and its length, no other",
       {"POST", "/api/getUser", {{"Content-Type", "application/json"}}, R"({"uid":"t"})"},
       {{"Content-Type", "application/json"}, {"accept", "*/*"}, {"Content-Length", "11"}}},
      {"the caller's accept takes the default's place",
       {"POST",
        "/vectors/upsert",
        {{"Api-Key", "k"}, {"accept", "application/json"}, {"content-type", "application/json"}},
        "{}"},
       {{"Api-Key", "k"}, {"accept", "application/json"}, {"content-type", "application/json"},
        {"Content-Length", "2"}}},
      {"an accept in another case counts too", {"GET", "/", {{"ACCEPT", "text/plain"}}, ""}, {{"ACCEPT", "text/plain"}}},
      {"a POST with an empty body sends a zero length and no type",
       {"POST", "/empty", {}, ""},
       {{"accept", "*/*"}, {"Content-Length", "0"}}},
      {"a large body goes at once, with no Expect",
       {"POST", "/large", {{"content-type", "text/plain"}}, large},
       {{"content-type", "text/plain"}, {"accept", "*/*"}, {"Content-Length", "70000"}}},
      {"a PUT sends its body", {"PUT", "/put", {}, "abc"}, {{"accept", "*/*"}, {"Content-Length", "3"}}},
      {"a DELETE without a body sends no length", {"DELETE", "/item", {}, ""}, {{"accept", "*/*"}}},
      {"a header may be empty", {"GET", "/", {{"X-Empty", ""}}, ""}, {{"X-Empty", ""}, {"accept", "*/*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Request request = c.request;
    request.url = echo(c.request.url);
    Result<Response> response = send(request);
    ASSERT_TRUE(response.ok()) << response.error().description;
    EXPECT_EQ(response.value().status, 200);

    const std::vector<standins::RecordedRequest> received = standins_->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.request.method);
    EXPECT_EQ(received[0].path, c.request.url);
    EXPECT_EQ(received[0].body, c.request.body.text());
    std::vector<standins::Header> expected = {{"Host", host_header("echo.localhost")}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(received[0].headers, expected);
  }
}

TEST_F(ClientTest, GivesTheWholeReplyWhateverItsStatus) {
  const std::string body = "{\"error\": \"teapot\"}\n\tand more";
  Fault fault;
  fault.endpoint = "echo";
  fault.action = FaultAction::kReply;
  fault.status = 418;
  fault.body = body;
  fault.content_type = "text/plain";
  fault.headers = {{"Retry-After", "7"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
  standins_->add_fault(fault);

  Result<Response> response = send(Request{"GET", echo("/teapot"), {}, ""});
  ASSERT_TRUE(response.ok()) << response.error().description;
  EXPECT_EQ(response.value().status, 418);
  EXPECT_EQ(response.value().body, body);
  const std::vector<Header> expected = {{"Content-Type", "text/plain"},
                                        {"Retry-After", "7"},
                                        {"X-Multi", "a"},
                                        {"X-Multi", "b"},
                                        {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(response.value().headers, expected);
  ASSERT_NE(response.value().find_header("retry-after"), nullptr);
  EXPECT_EQ(*response.value().find_header("retry-after"), "7");
  EXPECT_EQ(response.value().find_header("user-agent"), nullptr);
}

TEST_F(ClientTest, FollowsNineRedirectsAndRefusesATenth) {
  struct Case {
    int redirects;
    bool ok;
  };
  for (const Case c : {Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(fmt::format("{} redirects", c.redirects));
    standins_->reset();
    Fault fault;
    fault.endpoint = "echo";
    fault.action = FaultAction::kRedirect;
    fault.redirects = c.redirects;
    standins_->add_fault(fault);

    Result<Response> response = send(Request{"POST", echo("/hop"), {{"content-type", "text/plain"}}, "carried"});
    const std::vector<standins::RecordedRequest> received = standins_->requests();
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << response.error().description;
      EXPECT_EQ(response.value().status, 200);
      ASSERT_EQ(received.size(), 10u);
      EXPECT_EQ(received.back().path, "/__redirect/0/hop");
      // 307 keeps the method and the body.
      EXPECT_EQ(received.back().method, "POST");
      EXPECT_EQ(received.back().body, "carried");
      // The last hop is answered as the request that started the chain.
      const nlohmann::json echoed = nlohmann::json::parse(response.value().body);
      EXPECT_EQ(echoed.at("path"), "/hop");
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().description,
                fmt::format("POST {}: Maximum (9) redirects followed", echo("/hop")));
      EXPECT_EQ(received.size(), 10u);
    }
  }
}

TEST_F(ClientTest, FollowsRedirectsOnlyToTheSameAddress) {
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string failure;  // empty: followed
    const char* method;   // of the followed request
  };
  const std::string port = std::to_string(standins_->port());
  const std::string other_host = url("account.localhost", "/api/getUser");
  const std::string plain = "http://echo.localhost:" + port + "/x";
  const Case cases[] = {
      {"another host", 307, other_host,
       fmt::format("POST {}: a redirect to another address ({}) was refused", echo("/x"), other_host), ""},
      {"plain HTTP", 308, plain,
       fmt::format("POST {}: a redirect to another address ({}) was refused", echo("/x"), plain), ""},
      {"another port", 307, "https://echo.localhost:1/x",
       fmt::format("POST {}: a redirect to another address (https://echo.localhost:1/x) was refused",
                   echo("/x")),
       ""},
      {"relative, 303 turns POST into GET", 303, "/y", "", "GET"},
      {"relative, 307 keeps POST", 307, "/y", "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Fault fault;
    fault.endpoint = "echo";
    fault.times = 1;
    fault.action = FaultAction::kReply;
    fault.status = c.status;
    fault.headers = {{"Location", c.location}};
    standins_->add_fault(fault);
    Result<Response> response =
        send(Request{"POST", echo("/x"), {{"Api-Key", "key-secret-7"}}, "token-secret-8"});
    const std::vector<standins::RecordedRequest> received = standins_->requests();
    if (!c.failure.empty()) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().description, c.failure);
      EXPECT_EQ(received.size(), 1u);  // the key and the body went nowhere else
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error().description;
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].path, "/y");
    EXPECT_EQ(received[1].method, c.method);
    EXPECT_EQ(received[1].body, c.method == std::string("GET") ? "" : "token-secret-8");
  }
}

TEST_F(ClientTest, RefusesAServerItCannotVerify) {
  struct Case {
    const char* name;
    std::string url;
    bool system_roots;
    std::string reason;
  };
  const Case cases[] = {
      {"a certificate for other names", url("wronghost.localhost", "/"), false,
       "SSL: no alternative certificate subject name matches target host name 'wronghost.localhost'"},
      {"a CA outside the trusted roots", echo("/"), true, "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Settings with = settings();
    if (c.system_roots) with.ca_file.reset();
    Result<Response> response = send(Request{"GET", c.url, {}, ""}, with);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().description, fmt::format("GET {}: {}", c.url, c.reason));
    EXPECT_TRUE(standins_->requests().empty());
  }
}

TEST_F(ClientTest, EachClientVerifiesWithItsOwnRoots) {
  // Clients that keep no connections share TLS sessions, but not with
  // clients that trust other roots.
  for (const bool keeps_connections : {true, false}) {
    SCOPED_TRACE(keeps_connections ? "keeping connections" : "keeping none");
    // In a pattern that puts clients of both kinds on every lane, whichever
    // comes first.
    for (int i = 1; i <= 9; ++i) {
      const bool system_roots = i % 3 == 0;
      SCOPED_TRACE(system_roots ? "the system's roots" : "the stand-ins' CA");
      Settings with = settings();
      with.keeps_connections = keeps_connections;
      if (system_roots) with.ca_file.reset();
      Result<Response> response = send(Request{"GET", echo("/roots"), {}, ""}, with);
      EXPECT_EQ(response.ok(), !system_roots);
    }
  }
}

TEST_F(ClientTest, FailsAfterTheStallTimeOutWhenNoReplyComes) {
  Fault fault;
  fault.endpoint = "echo";
  fault.delay_ms = 60'000;
  standins_->add_fault(fault);
  // Through the environment, as the program's own clients get their settings.
  const std::optional<std::string> restore = testing::environment_value("SSL_CERT_FILE");
  testing::set_environment("SSL_CERT_FILE", standins_->ca_file().c_str());
  testing::set_environment("SHEAFLINE_STALL_TIMEOUT_S", "1");
  Result<std::shared_ptr<Client>> client = Client::make();
  testing::unset_environment("SHEAFLINE_STALL_TIMEOUT_S");
  testing::restore_environment("SSL_CERT_FILE", restore);
  ASSERT_TRUE(client.ok()) << client.error().description;

  Result<Response> response = run_task(client.value()->send(Request{"GET", echo("/slow"), {}, ""}));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().description,
            fmt::format("GET {}: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
                        echo("/slow")));
  EXPECT_EQ(standins_->requests().size(), 1u);
}

TEST_F(ClientTest, TheWholeRequestHasATimeOut) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string failing_url;  // the request that times out
  };
  Fault trickle;
  trickle.endpoint = "echo";
  trickle.action = FaultAction::kReply;
  trickle.body_size = 100;
  trickle.trickle_ms = 200;
  // Each hop alone keeps within the time-out, the two together do not. The
  // first hop is short, so that a loaded machine has seconds of room before
  // it: load can only stretch the second hop, which fails either way.
  Fault slow_redirect;
  slow_redirect.endpoint = "echo";
  slow_redirect.times = 1;
  slow_redirect.delay_ms = 300;
  slow_redirect.action = FaultAction::kReply;
  slow_redirect.status = 307;
  slow_redirect.headers = {{"Location", "/next"}};
  Fault slow_answer;
  slow_answer.endpoint = "echo";
  slow_answer.times = 1;
  slow_answer.delay_ms = 2900;
  const Case cases[] = {
      {"a reply that trickles without stalling", {trickle}, echo("/slow")},
      {"the redirects count towards it", {slow_redirect, slow_answer}, echo("/next")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    for (const Fault& fault : c.faults) standins_->add_fault(fault);
    Settings with = settings();
    with.request_timeout = 3s;
    Result<Response> response = send(Request{"GET", echo("/slow"), {}, ""}, with);
    ASSERT_FALSE(response.ok()) << "status " << response.value().status;
    EXPECT_TRUE(response.error().description.starts_with(fmt::format("GET {}: Operation timed out after ", c.failing_url)))
        << response.error().description;
  }
}

TEST_F(ClientTest, AReplyLargerThanTheBoundFails) {
  constexpr std::int64_t kBound = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t size;
    bool chunked;
    int trickle_ms;
    bool ok;
  };
  // A body that a client reads whole, or one byte a second, would outlast
  // the request's time-out: those cases pass only when the bound ends them.
  const Case cases[] = {
      {"a declared body of the bound", kBound, false, 0, true},
      {"a chunked body of the bound", kBound, true, 0, true},
      {"a declared body one byte past it", kBound + 1, false, 0, false},
      {"a chunked body one byte past it", kBound + 1, true, 0, false},
      {"a declared huge body fails before any of it comes", std::int64_t{1} << 40, false, 1000, false},
      {"a chunked endless body fails once past the bound", std::int64_t{1} << 40, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Fault fault;
    fault.endpoint = "echo";
    fault.action = FaultAction::kReply;
    fault.body_size = c.size;
    fault.chunked = c.chunked;
    fault.trickle_ms = c.trickle_ms;
    standins_->add_fault(fault);
    Settings with = settings();
    with.max_reply_bytes = kBound;

    Result<Response> response = send(Request{"GET", echo("/large"), {}, ""}, with);
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << response.error().description;
      const std::string& body = response.value().body;
      EXPECT_EQ(body.size(), static_cast<size_t>(c.size));
      EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
    } else {
      ASSERT_FALSE(response.ok()) << "status " << response.value().status;
      EXPECT_EQ(response.error().description,
                fmt::format("GET {}: the reply is larger than 1048576 bytes", echo("/large")));
    }
  }
}

// Sends one request and counts whether it came back.
boost::asio::awaitable<void> held_request(std::shared_ptr<Client> client, std::string url,
                                          std::shared_ptr<std::atomic<bool>> resumed_in) {
  std::shared_ptr<std::atomic<bool>> resumed = std::move(resumed_in);
  Request request{"GET", std::move(url), {}, ""};
  Result<Response> response = co_await client->send(std::move(request));
  *resumed = true;
}

boost::asio::awaitable<void> keep_reply(std::shared_ptr<Client> client, Request request,
                                        std::shared_ptr<std::promise<Result<Response>>> reply) {
  reply->set_value(co_await client->send(std::move(request)));
}

std::unique_ptr<runtime::Runtime> build_runtime() {
  Result<std::unique_ptr<runtime::Runtime>> built = runtime::Runtime::build(2);
  if (!built.ok()) throw std::runtime_error(built.error().description);
  return std::move(built).value();
}

TEST_F(ClientTest, ReleasingARuntimeEndsItsRequestsInFlight) {
  constexpr auto kLimit = 30s;  // far below the held reply's delay
  Fault held;
  held.endpoint = "echo";
  held.delay_ms = 120'000;
  standins_->add_fault(held);
  Fault slow;
  slow.endpoint = "account";
  slow.delay_ms = 1'000;
  standins_->add_fault(slow);
  std::shared_ptr<Client> client = make_client();

  // A request of another runtime, in flight at the same time, is left alone.
  std::unique_ptr<runtime::Runtime> other = build_runtime();
  auto other_reply = std::make_shared<std::promise<Result<Response>>>();
  std::future<Result<Response>> other_done = other_reply->get_future();
  Request account{"POST", url("account.localhost", "/api/getUser"), {}, R"({"uid":"demo-token"})"};
  boost::asio::co_spawn(other->executor(), keep_reply(client, account, other_reply), boost::asio::detached);

  std::unique_ptr<runtime::Runtime> released = build_runtime();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> held_by_task = resumed;
  boost::asio::co_spawn(released->executor(), held_request(client, echo("/held"), resumed), boost::asio::detached);
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       standins_->requests().size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(standins_->requests().size(), 2u);

  std::future<void> release = std::async(std::launch::async, [&released] { released->release(); });
  ASSERT_EQ(release.wait_for(kLimit), std::future_status::ready) << "release waited for the service";
  EXPECT_FALSE(*resumed);
  resumed.reset();
  EXPECT_TRUE(held_by_task.expired()) << "the task's frame was not destroyed";

  ASSERT_EQ(other_done.wait_for(kLimit), std::future_status::ready);
  Result<Response> other_response = other_done.get();
  ASSERT_TRUE(other_response.ok()) << other_response.error().description;
  EXPECT_EQ(other_response.value().status, 200);
  other->release();

  // The engine goes on serving a runtime built afterwards.
  standins_->reset();
  std::unique_ptr<runtime::Runtime> fresh = build_runtime();
  auto fresh_reply = std::make_shared<std::promise<Result<Response>>>();
  std::future<Result<Response>> fresh_done = fresh_reply->get_future();
  Request after{"GET", echo("/after"), {}, ""};
  boost::asio::co_spawn(fresh->executor(), keep_reply(client, after, fresh_reply), boost::asio::detached);
  ASSERT_EQ(fresh_done.wait_for(kLimit), std::future_status::ready);
  Result<Response> fresh_response = fresh_done.get();
  ASSERT_TRUE(fresh_response.ok()) << fresh_response.error().description;
  EXPECT_EQ(fresh_response.value().status, 200);
}

TEST_F(ClientTest, FailsAfterTheConnectTimeOutWhenNoHandshakeComes) {
  // The kernel completes the TCP handshake for this listener; nothing ever
  // answers the TLS one.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string target = fmt::format("https://echo.localhost:{}/", silent.local_endpoint().port());
  Settings with = settings();
  with.connect_timeout = 1s;
  with.stall_timeout = 60s;

  Result<Response> response = send(Request{"GET", target, {}, ""}, with);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().description, fmt::format("GET {}: SSL connection timeout", target));
}

TEST_F(ClientTest, FailsWithOneLineWhenTheServiceBreaksOff) {
  struct Case {
    const char* name;
    FaultAction action;
    std::string reason;
  };
  const Case cases[] = {
      {"connection closed before a reply", FaultAction::kClose, "Empty reply from server"},
      {"body cut short", FaultAction::kTruncate, "transfer closed with 5 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    Fault fault;
    fault.endpoint = "echo";
    fault.action = c.action;
    fault.body = "0123456789";
    standins_->add_fault(fault);

    Result<Response> response = send(Request{"GET", echo("/cut"), {}, ""});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().description, fmt::format("GET {}: {}", echo("/cut"), c.reason));
  }
}

TEST_F(ClientTest, NoFailureShowsAHeaderValueOrTheBody) {
  const std::vector<Header> secrets = {{"authorization", "Bearer sk-secret-1"}, {"Api-Key", "pc-secret-2"}};
  const std::string body = "body-secret-3";
  struct Case {
    const char* name;
    std::string url;
    std::vector<Header> extra;
    std::optional<Fault> fault;
    // The whole description, or empty where libcurl's reason is not fixed.
    std::string description;
    std::string prefix;
  };
  Fault close;
  close.endpoint = "echo";
  close.action = FaultAction::kClose;
  Fault redirects;
  redirects.endpoint = "echo";
  redirects.action = FaultAction::kRedirect;
  redirects.redirects = 10;
  Fault to_ftp;
  to_ftp.endpoint = "echo";
  to_ftp.action = FaultAction::kReply;
  to_ftp.status = 302;
  to_ftp.headers = {{"Location", "ftp://echo.localhost/file"}};
  const std::string wrong = url("wronghost.localhost", "/x");
  const Case cases[] = {
      {"certificate refused", wrong, {}, std::nullopt,
       fmt::format("POST {}: SSL: no alternative certificate subject name matches target host name "
                   "'wronghost.localhost'",
                   wrong),
       ""},
      {"connection closed", echo("/x"), {}, close, fmt::format("POST {}: Empty reply from server", echo("/x")), ""},
      {"too many redirects", echo("/x"), {}, redirects,
       fmt::format("POST {}: Maximum (9) redirects followed", echo("/x")), ""},
      {"redirect to another scheme", echo("/x"), {}, to_ftp, "", fmt::format("POST {}: ", echo("/x"))},
      {"a value with a line break",
       echo("/x"),
       {{"X-Token", "tok-secret-4\r\nX-Injected: 1"}},
       std::nullopt,
       fmt::format("POST {}: header \"X-Token\" has a value that cannot be sent", echo("/x")),
       ""},
      {"a name that is no token",
       echo("/x"),
       {{"X-Bad name-secret-5", "v"}},
       std::nullopt,
       fmt::format("POST {}: header 3 has a name that cannot be sent", echo("/x")),
       ""},
      {"a length of the caller's own",
       echo("/x"),
       {{"content-length", "999"}},
       std::nullopt,
       fmt::format("POST {}: header \"content-length\" is the client's own", echo("/x")),
       ""},
      {"user and password in the address",
       fmt::format("https://user:pw-secret-6@wronghost.localhost:{}/x", standins_->port()),
       {},
       std::nullopt,
       "",
       fmt::format("POST https://wronghost.localhost:{}/x: ", standins_->port())},
      {"a scheme other than https and http", "ftp://echo.localhost/x", {}, std::nullopt, "", "POST ftp://echo.localhost/x: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    if (c.fault) standins_->add_fault(*c.fault);
    Request request{"POST", c.url, secrets, body};
    request.headers.insert(request.headers.end(), c.extra.begin(), c.extra.end());
    Result<Response> response = send(request);
    ASSERT_FALSE(response.ok()) << "status " << response.value().status;
    const std::string& description = response.error().description;
    if (!c.description.empty()) {
      EXPECT_EQ(description, c.description);
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(description.starts_with(c.prefix)) << description;
      EXPECT_GT(description.size(), c.prefix.size()) << description;
    }
    EXPECT_TRUE(is_one_line(description)) << description;
    EXPECT_EQ(description.find("secret"), std::string::npos) << description;
  }
}

TEST_F(ClientTest, RefusedRequestsNeverReachTheService) {
  Result<Response> response = send(Request{"GET", echo("/"), {{"X-Token", "a\nb"}}, ""});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(standins_->requests().empty());
}

TEST_F(ClientTest, AClientReusesItsOwnConnectionsOnly) {
  std::shared_ptr<Client> first = make_client();
  std::shared_ptr<Client> second = make_client();
  for (const std::shared_ptr<Client>& client : {first, first, second, first}) {
    Result<Response> response = run_task(client->send(Request{"GET", echo("/again"), {}, ""}));
    ASSERT_TRUE(response.ok()) << response.error().description;
  }
  const std::vector<standins::RecordedRequest> received = standins_->requests();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1].connection, received[0].connection);
  EXPECT_NE(received[2].connection, received[0].connection);
  EXPECT_EQ(received[3].connection, received[0].connection);
}

TEST_F(ClientTest, AClientThatKeepsNoConnectionsResumesTlsSessionsOnNewOnes) {
  Settings keeping_none = settings();
  keeping_none.keeps_connections = false;
  std::shared_ptr<Client> first = make_client(keeping_none);
  std::shared_ptr<Client> second = make_client(keeping_none);
  for (const std::shared_ptr<Client>& client : {first, first, second}) {
    Result<Response> response = run_task(client->send(Request{"GET", echo("/fresh"), {}, ""}));
    ASSERT_TRUE(response.ok()) << response.error().description;
  }
  const std::vector<standins::RecordedRequest> received = standins_->requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[1].connection, received[0].connection);
  EXPECT_NE(received[2].connection, received[1].connection);
  EXPECT_NE(received[2].connection, received[0].connection);
  // Within a client and across clients: the sessions are shared, the
  // connections never.
  EXPECT_TRUE(received[1].resumed_session);
  EXPECT_TRUE(received[2].resumed_session);
}

TEST_F(ClientTest, FailsWhenTheTrustedRootsCannotBeRead) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / fmt::format("sheafline-roots-{}", ::getpid());
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::ofstream empty_file(directory / "empty.pem");
  for (const char* name : {"missing.pem", "garbage.pem", "empty.pem"}) {
    SCOPED_TRACE(name);
    Settings with = settings();
    with.ca_file = (directory / name).native();
    Result<Response> response = send(Request{"GET", echo("/"), {}, ""}, with);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().description,
              fmt::format("GET {}: no trusted root could be read from {}", echo("/"), *with.ca_file));
  }
  EXPECT_TRUE(standins_->requests().empty());
  std::filesystem::remove_all(directory);
}

// Sends request `index` and checks that the echo carries its own body.
boost::asio::awaitable<bool> send_numbered(std::shared_ptr<Client> client, std::string url, int index) {
  const std::string body = fmt::format("request {}", index);
  // Built before the co_await: g++ 12 cannot keep a braced list inside one.
  Request request{"POST", std::move(url), {{"content-type", "text/plain"}}, body};
  Result<Response> response = co_await client->send(std::move(request));
  if (!response.ok() || response.value().status != 200) co_return false;
  const nlohmann::json echoed = nlohmann::json::parse(response.value().body, nullptr, false);
  co_return echoed.is_object() && echoed.value("body", std::string()) == body;
}

TEST_F(ClientTest, CompletesManyConcurrentRequests) {
  constexpr int kRequests = 200;
  struct Case {
    const char* name;
    bool shared_client;
    std::size_t workers;
  };
  const Case cases[] = {
      {"separate clients on one thread", false, 1},
      {"one shared client on one thread", true, 1},
      {"separate clients on a thread pool", false, 4},
      {"one shared client on a thread pool", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_->reset();
    std::shared_ptr<Client> shared = make_client();
    std::atomic<int> good = 0;
    auto task = [&](int index) -> boost::asio::awaitable<void> {
      std::shared_ptr<Client> client = c.shared_client ? shared : make_client();
      if (co_await send_numbered(std::move(client), echo("/many"), index)) ++good;
    };
    Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build(c.workers);
    ASSERT_TRUE(runtime.ok()) << runtime.error().description;
    std::vector<std::future<void>> done;
    done.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      done.push_back(boost::asio::co_spawn(runtime.value()->executor(), task(i), boost::asio::use_future));
    }
    for (std::future<void>& request : done) request.wait();
    // As the program's runtime goes: no engine thread touches the pool after.
    runtime.value()->release();
    EXPECT_EQ(good.load(), kRequests);
    EXPECT_EQ(standins_->requests().size(), static_cast<size_t>(kRequests));
  }
}

TEST(SettingsTest, ReadsTheEnvironmentAndKeepsDefaultsForBadValues) {
  struct Case {
    const char* value;  // null: not set
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {nullptr, 0s}, {"5", 5s}, {"1000000", 1'000'000s}, {"0", 0s}, {"-1", 0s}, {"abc", 0s},
      {"5s", 0s},    {" 5", 0s}, {"", 0s}, {"1000001", 0s}, {"99999999999999999999", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    for (const char* name : {"SHEAFLINE_CONNECT_TIMEOUT_S", "SHEAFLINE_STALL_TIMEOUT_S", "SHEAFLINE_REQUEST_TIMEOUT_S"}) {
      if (c.value == nullptr) {
        testing::unset_environment(name);
      } else {
        testing::set_environment(name, c.value);
      }
    }
    const Settings settings = Settings::from_environment();
    EXPECT_EQ(settings.connect_timeout, c.expected == 0s ? 30s : c.expected);
    EXPECT_EQ(settings.stall_timeout, c.expected == 0s ? 120s : c.expected);
    EXPECT_EQ(settings.request_timeout, c.expected == 0s ? 600s : c.expected);
  }
  testing::unset_environment("SHEAFLINE_CONNECT_TIMEOUT_S");
  testing::unset_environment("SHEAFLINE_STALL_TIMEOUT_S");
  testing::unset_environment("SHEAFLINE_REQUEST_TIMEOUT_S");

  struct Bound {
    const char* value;  // null: not set
    std::uint64_t expected;
  };
  constexpr std::uint64_t kDefault = 67'108'864;
  const Bound bounds[] = {
      {nullptr, kDefault},  {"1", 1}, {"1048576", 1'048'576}, {"9223372036854775807", 9'223'372'036'854'775'807ULL},
      {"0", kDefault},      {"-1", kDefault}, {"1k", kDefault}, {"", kDefault}, {"9223372036854775808", kDefault},
  };
  for (const Bound& c : bounds) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      testing::unset_environment("SHEAFLINE_MAX_REPLY_BYTES");
    } else {
      testing::set_environment("SHEAFLINE_MAX_REPLY_BYTES", c.value);
    }
    EXPECT_EQ(Settings::from_environment().max_reply_bytes, c.expected);
  }
  testing::unset_environment("SHEAFLINE_MAX_REPLY_BYTES");

  const std::optional<std::string> restore = testing::environment_value("SSL_CERT_FILE");
  testing::set_environment("SSL_CERT_FILE", "/tmp/bundle.pem");
  EXPECT_EQ(Settings::from_environment().ca_file, "/tmp/bundle.pem");
  testing::set_environment("SSL_CERT_FILE", "");
  EXPECT_EQ(Settings::from_environment().ca_file, std::nullopt);
  testing::unset_environment("SSL_CERT_FILE");
  EXPECT_EQ(Settings::from_environment().ca_file, std::nullopt);
  testing::restore_environment("SSL_CERT_FILE", restore);
}

}  // namespace
}  // namespace sheafline::http
