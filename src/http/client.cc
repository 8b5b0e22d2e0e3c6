#include "http/client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/one_line.h"
#include "http/engine.h"

namespace sheafline::http {

// The client's own connection cache and TLS sessions live in its share handle,
// which its lane's thread uses; it is cleaned up there too, once the last
// request (each holds the state) and the client have let it go. A client that
// keeps no connections has none and uses the engine's sessions instead.
struct Client::State {
  Settings settings;
  // The lane that runs every request of the client.
  detail::Lane* lane = nullptr;
  std::unique_ptr<detail::Share> share;
  // Instead, for a client that keeps no connections: the engine's TLS
  // sessions for the client's roots.
  CURLSH* sessions = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (lane != nullptr) lane->retire(std::move(share));
  }
};

namespace {

constexpr long kMaxRedirects = 9;
constexpr long long kMaxTimeoutS = 1'000'000;
// What libcurl can count (curl_off_t).
constexpr unsigned long long kMaxReplyBytes = 9'223'372'036'854'775'807ULL;

// libcurl's built-in CA bundle, when it has one and the file is there. The
// system's roots are given as this bundle alone, which the engine parses once
// for the process, and not with the CA directory that Debian's build sets
// beside it (/etc/ssl/certs, the same roots).
const std::string* default_ca_bundle() {
  static const std::optional<std::string> bundle = []() -> std::optional<std::string> {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return std::nullopt;
    char* path = nullptr;
    std::optional<std::string> found;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      std::error_code error;
      if (std::filesystem::is_regular_file(path, error)) found = path;
    }
    curl_easy_cleanup(easy);
    return found;
  }();
  return bundle ? &*bundle : nullptr;
}

// The CA bundle that a client with `settings` trusts; null for libcurl's own
// roots.
const std::string* trusted_roots(const Settings& settings) {
  return settings.ca_file ? &*settings.ca_file : default_ca_bundle();
}

// A token as HTTP defines it: the form of methods and header names.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A value that can stand in a header line: no control character but the tab.
bool is_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (boost::algorithm::iequals(header.name, name)) return true;
  }
  return false;
}

// A whole number from `low` to `high` in the variable `name`; otherwise (unset,
// empty, signed, with other characters or out of range) `fallback`.
unsigned long long whole_setting(const char* name, unsigned long long fallback, unsigned long long low,
                                 unsigned long long high) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  unsigned long long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < low || number > high) return fallback;
  return number;
}

std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback) {
  const auto fallback_count = static_cast<unsigned long long>(fallback.count());
  return std::chrono::seconds(whole_setting(name, fallback_count, 1, kMaxTimeoutS));
}

// The address as failures show it: without user name and password, which may
// be secrets; the text as given when libcurl cannot read it.
std::string display_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return one_line(url);
  std::string shown;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    shown = one_line(url);
  } else {
    auto part = [parsed](CURLUPart which) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(parsed, which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
      curl_free(text);
      return value;
    };
    shown = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
    if (const std::string port = part(CURLUPART_PORT); !port.empty()) shown += ":" + port;
    shown += part(CURLUPART_PATH);
    if (const std::string query = part(CURLUPART_QUERY); !query.empty()) shown += "?" + query;
  }
  curl_url_cleanup(parsed);
  return shown;
}

// A parsed address, for reading its parts; empty when libcurl cannot read it.
class ParsedUrl {
 public:
  explicit ParsedUrl(const std::string& url) : handle_(curl_url()) {
    if (handle_ != nullptr && curl_url_set(handle_, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(handle_);
      handle_ = nullptr;
    }
  }
  ~ParsedUrl() { curl_url_cleanup(handle_); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  bool ok() const { return handle_ != nullptr; }

  // Resolves `reference` (absolute, or relative to this address) in place.
  bool resolve(const std::string& reference) {
    return ok() && curl_url_set(handle_, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK;
  }

  std::string part(CURLUPart which, unsigned int flags = 0) const {
    char* text = nullptr;
    std::string value;
    if (ok() && curl_url_get(handle_, which, &text, flags) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  }

  // Scheme, host and port: what must stay the same across a redirect.
  std::string origin() const {
    std::string host = part(CURLUPART_HOST);
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return part(CURLUPART_SCHEME) + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }

 private:
  CURLU* handle_;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that a redirect reply asks for next, as libcurl would make it:
// 303 turns every method but HEAD into GET, 301 and 302 turn POST into GET,
// and a GET carries no body. Only addresses with the same scheme, host and
// port are followed: the caller's headers (an API key among them) and the
// body (a token) are meant for the address they were given for.
Result<Request> redirected(const Request& request, const Response& reply, const std::string& operation) {
  const std::string* location = reply.find_header("Location");
  ParsedUrl next(request.url);
  if (location == nullptr || !next.resolve(*location)) {
    return Error{fmt::format("{}: a redirect to an address that cannot be read", operation)};
  }
  if (next.origin() != ParsedUrl(request.url).origin()) {
    return Error{fmt::format("{}: a redirect to another address ({}) was refused", operation,
                             display_url(next.part(CURLUPART_URL)))};
  }
  Request following = request;
  following.url = next.part(CURLUPART_URL);
  const bool to_get = (reply.status == 303 && request.method != "HEAD") ||
                      ((reply.status == 301 || reply.status == 302) && request.method == "POST");
  if (to_get) {
    following.method = "GET";
    following.body = Body();
  }
  return following;
}

// Sets options until the first one that libcurl refuses, and keeps its code.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename T>
  void set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// Hands the outcome to the awaiting coroutine on its own executor, and keeps
// that executor from running out of work until then.
template <typename Handler>
class HandlerCompletion final : public detail::Completion {
 public:
  explicit HandlerCompletion(Handler handler) : waiter_(std::in_place, std::move(handler)) {}

  // Runs on a lane's thread. Once posted, the waiter may resume, end its
  // task and have its runtime released at once, so everything that refers to
  // the executor (the work guard among it) goes with the posted handler, and
  // the post is the last use of the executor: the work is released on the
  // pool when the handler runs, or with the pool's handlers that never ran.
  void complete(Result<Response> outcome) override {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) set at construction; the engine completes a request once
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    // Untracked, so that this copy leaves the pool alone when it goes.
    const auto executor = boost::asio::prefer(boost::asio::get_associated_executor(waiter.handler),
                                              boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(executor, [waiter = std::move(waiter), outcome = std::move(outcome)]() mutable {
      std::move(waiter.handler)(std::move(outcome));
    });
  }

  bool belongs_to(const boost::asio::execution_context& context) const override {
    if (!waiter_) return false;
    const auto executor = boost::asio::get_associated_executor(waiter_->handler);
    return &boost::asio::query(executor, boost::asio::execution::context) == &context;
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  struct Waiter {
    explicit Waiter(Handler waiting)
        : handler(std::move(waiting)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    Waiter(Waiter&&) noexcept = default;

    Handler handler;
    WorkExecutor work;
  };

  std::optional<Waiter> waiter_;
};

// Copies what it needs from `request`, which a redirect may send again.
// `time_left` is what the whole request has left of its time-out.
Result<std::unique_ptr<detail::Transfer>> make_transfer(const std::shared_ptr<Client::State>& state,
                                                          const Request& request, std::chrono::milliseconds time_left) {
  const std::string url = display_url(request.url);
  if (!is_token(request.method)) return Error{fmt::format("request to {}: the method is not a valid token", url)};
  const std::string operation = fmt::format("{} {}", request.method, url);
  auto failure = [&operation](std::string_view reason) { return Error{fmt::format("{}: {}", operation, reason)}; };

  for (size_t i = 0; i < request.headers.size(); ++i) {
    const Header& header = request.headers[i];
    // Neither the value nor an unreadable name is shown: either may be a secret.
    if (!is_token(header.name)) return failure(fmt::format("header {} has a name that cannot be sent", i + 1));
    if (!is_header_value(header.value)) {
      return failure(fmt::format("header \"{}\" has a value that cannot be sent", header.name));
    }
    if (boost::algorithm::iequals(header.name, "Content-Length") || boost::algorithm::iequals(header.name, "Transfer-Encoding")) {
      return failure(fmt::format("header \"{}\" is the client's own", header.name));
    }
  }

  const std::string& method = request.method;
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (method == "HEAD" && !request.body.empty()) return failure("a HEAD request carries no body");

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return failure("libcurl could not make a handle");
  auto transfer = std::make_unique<detail::Transfer>(easy, operation, state);
  transfer->set_body(request.body);
  const Settings& settings = state->settings;
  transfer->set_reply_limit(settings.max_reply_bytes, method != "HEAD");

  // libcurl adds its own "Accept: */*" first and a form content type to every
  // body; ours goes after the caller's headers, and a body has no type unless
  // the caller gives one.
  curl_slist* list = nullptr;
  bool list_failed = false;
  auto append = [&list, &list_failed](const std::string& line) {
    if (list_failed) return;
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      list_failed = true;
      return;
    }
    list = longer;
  };
  for (const Header& header : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_header(request.headers, "Accept")) append("accept: */*");
  if (sends_body && !has_header(request.headers, "Content-Type")) append("Content-Type:");
  if (!has_header(request.headers, "Expect")) append("Expect:");
  transfer->set_headers(list);
  if (list_failed) return failure("out of memory for the headers");

  Options options(easy);
  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by send(), which keeps them on the same address.
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The settings' bundle in place of the system's roots, not beside them. The
  // engine parses it once for every lane, and libcurl loads nothing itself.
  if (const std::string* roots = trusted_roots(settings)) {
    transfer->set_roots(*roots);
    options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // libcurl's own cache would keep, per lane, the first store it saw for
    // "no file" and give it to every later connection, whatever its roots.
    options.set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    options.set(CURLOPT_SSL_CTX_FUNCTION, &detail::Transfer::on_tls_context);
    options.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(transfer.get()));
    options.set(CURLOPT_PROXY_CAINFO, roots->c_str());
    options.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  options.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(time_left, std::chrono::milliseconds(1)).count()));
  // libcurl's own refusal of a declared length, besides the callbacks' bound.
  if (method != "HEAD") options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_reply_bytes));
  if (state->share != nullptr) {
    options.set(CURLOPT_SHARE, state->share->handle());
  } else {
    options.set(CURLOPT_SHARE, state->sessions);
    options.set(CURLOPT_FRESH_CONNECT, 1L);
    options.set(CURLOPT_FORBID_REUSE, 1L);
  }
  options.set(CURLOPT_HTTPHEADER, list);
  options.set(CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  options.set(CURLOPT_WRITEFUNCTION, &detail::Transfer::on_body);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  options.set(CURLOPT_ERRORBUFFER, transfer->error_buffer());
  if (method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    const std::string& body = transfer->body().text();
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    options.set(CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else {
    options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (options.code() != CURLE_OK) return failure(curl_easy_strerror(options.code()));
  return transfer;
}

}  // namespace

const std::string& Body::empty_text() {
  static const std::string empty;
  return empty;
}

const std::string* Response::find_header(std::string_view name) const {
  for (const Header& header : headers) {
    if (boost::algorithm::iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

Settings Settings::from_environment() {
  Settings settings;
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
    settings.ca_file = ca_file;
  }
  settings.connect_timeout = seconds_setting("SHEAFLINE_CONNECT_TIMEOUT_S", settings.connect_timeout);
  settings.stall_timeout = seconds_setting("SHEAFLINE_STALL_TIMEOUT_S", settings.stall_timeout);
  settings.request_timeout = seconds_setting("SHEAFLINE_REQUEST_TIMEOUT_S", settings.request_timeout);
  settings.max_reply_bytes = whole_setting("SHEAFLINE_MAX_REPLY_BYTES", settings.max_reply_bytes, 1, kMaxReplyBytes);
  return settings;
}

Result<std::shared_ptr<Client>> Client::make() { return make(Settings::from_environment()); }

Result<std::shared_ptr<Client>> Client::make(Settings settings) {
  if (!detail::Engine::instance().ok()) return Error{"make HTTP client: libcurl could not be set up"};
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  state->lane = &detail::Engine::instance().next_lane();
  state->settings.max_reply_bytes = std::clamp<std::uint64_t>(state->settings.max_reply_bytes, 1, kMaxReplyBytes);
  if (state->settings.keeps_connections) {
    state->share = detail::Share::make(true);
  } else {
    const std::string* roots = trusted_roots(state->settings);
    state->sessions = detail::Engine::instance().session_share(roots != nullptr ? *roots : std::string());
  }
  if (state->share == nullptr && state->sessions == nullptr) {
    return Error{"make HTTP client: libcurl could not make a share handle"};
  }
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() = default;

boost::asio::awaitable<Result<Response>> Client::send(Request request) {
  std::shared_ptr<State> state = state_;
  const std::string operation = fmt::format("{} {}", request.method, display_url(request.url));
  // The time-out covers the whole request, its redirects included.
  const auto deadline = std::chrono::steady_clock::now() + state->settings.request_timeout;
  for (long followed = 0;; ++followed) {
    const auto time_left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Result<std::unique_ptr<detail::Transfer>> transfer = make_transfer(state, request, time_left);
    if (!transfer.ok()) co_return transfer.error();
    Result<Response> reply = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                  void(Result<Response>)>(
        [lane = state->lane](auto handler, std::unique_ptr<detail::Transfer> started) {
          started->set_completion(std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler)));
          lane->submit(std::move(started));
        },
        boost::asio::use_awaitable, std::move(transfer).value());
    if (!reply.ok() || !is_redirect(reply.value().status)) co_return reply;
    if (followed == kMaxRedirects) {
      co_return Error{fmt::format("{}: Maximum ({}) redirects followed", operation, kMaxRedirects)};
    }
    Result<Request> next = redirected(request, reply.value(), operation);
    if (!next.ok()) co_return next.error();
    request = std::move(next).value();
  }
}

}  // namespace sheafline::http
