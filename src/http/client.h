#ifndef SHEAFLINE_HTTP_CLIENT_H_
#define SHEAFLINE_HTTP_CLIENT_H_

// An asynchronous HTTPS client. A request suspends the coroutine that sends it,
// never a thread: a few process-wide engine threads drive every transfer
// through libcurl's multi interface and hand each outcome back to the executor
// of the coroutine that awaits it.
//
// What every request gets, whatever the caller sets:
// - the header "accept: */*" unless the request has an accept header itself;
//   no user agent, no compressed reply asked for;
// - redirects followed, at most nine in a row (a tenth redirect reply fails),
//   and only to the same scheme, host and port: the caller's headers and body
//   (keys, tokens) never go to an address they were not given for;
// - libcurl's usual proxy variables;
// - TLS peer and host verification, always; the CA bundle of the client's
//   settings, when it has one, in place of the system's roots;
// - only https;
// - the connect, stall and whole-request time-outs of the client's settings,
//   and its bound on the reply's size.
// The caller's headers go out in the caller's order, after "Host" and before
// "Content-Length". A body is sent exactly as given; POST, PUT and PATCH always
// send one (an empty body as "Content-Length: 0"); "Expect: 100-continue" is
// never sent.
//
// A failure is one line that names the request ("POST https://host/path: ")
// followed by libcurl's reason or ours. It never holds a header value or the
// body. Its kind is transient for a name that does not resolve (the host's or
// the proxy's), a connection refused, reset or cut off (the TLS handshake's
// among them) and for each time-out, where another try may succeed; final for
// everything else: a reply past the bound, a refused redirect, too many
// redirects, a TLS verification failure, a request or address the client will
// not send, a client that cannot be made.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace sheafline::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// A request's body: bytes that never change once given, shared by every copy
// of the request, so that a retry or a redirect sends them again without
// copying them.
class Body {
 public:
  Body() = default;
  // NOLINTNEXTLINE(google-explicit-constructor) a body is given as its text
  Body(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  // NOLINTNEXTLINE(google-explicit-constructor) as above
  Body(const char* text) : Body(std::string(text)) {}

  const std::string& text() const { return text_ ? *text_ : empty_text(); }
  bool empty() const { return text().empty(); }

 private:
  static const std::string& empty_text();

  std::shared_ptr<const std::string> text_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Body body;
};

// The last reply of a request (after any redirects): its status, its headers in
// the order received, and its whole body.
struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case does not matter),
  // or null. The pointer lives as long as the response is not changed.
  const std::string* find_header(std::string_view name) const;
};

// What a client is made with.
struct Settings {
  // A CA bundle used in place of the system's trusted roots.
  std::optional<std::string> ca_file;
  std::chrono::seconds connect_timeout{30};
  // A request fails when no byte has moved in either direction for this long.
  std::chrono::seconds stall_timeout{120};
  // A request fails when it takes longer than this, its redirects included.
  std::chrono::seconds request_timeout{600};
  // A request fails ("the reply is larger than N bytes") when its reply's
  // body, or its head, is larger than this: at once for a declared length,
  // else as soon as the bytes received pass it. At least 1.
  std::uint64_t max_reply_bytes = std::uint64_t{64} << 20;
  // False for a client whose every request opens a connection of its own and
  // closes it at the end: no connection is kept, taken or handed on. Such
  // clients share their TLS sessions, so a new connection to a host seen
  // before resumes a session in place of a full handshake.
  bool keeps_connections = true;

  // From the environment: SSL_CERT_FILE (when set and not empty),
  // SHEAFLINE_CONNECT_TIMEOUT_S, SHEAFLINE_STALL_TIMEOUT_S and
  // SHEAFLINE_REQUEST_TIMEOUT_S (whole seconds, 1 to 1000000), and
  // SHEAFLINE_MAX_REPLY_BYTES (whole bytes, 1 to 2^63 - 1); any other value
  // leaves the default.
  static Settings from_environment();
};

// A client keeps its own connections: a connection that one of its requests
// opened can serve its later requests, and never a request of another client
// (unless its settings keep none: then no request reuses a connection).
//
// Thread-safe: any number of coroutines on any executors may send through one
// client at once. Each request holds what it needs, so a client may be released
// while its requests are in flight. Every client, request and runtime must
// have ended before main returns: the engine stops with the process's static
// objects.
class Client {
 public:
  // With the settings read from the environment now. Fails when libcurl cannot
  // make its handles.
  static Result<std::shared_ptr<Client>> make();
  static Result<std::shared_ptr<Client>> make(Settings settings);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and completes with the whole reply, whatever its status,
  // or with a failure, on the awaiting coroutine's executor, which must stay
  // alive until then. The client must be alive when the result is first
  // awaited; after that the request no longer needs it. A request cannot be
  // cancelled: it ends by its reply, a failure or a time-out, or when the
  // runtime whose executor it would resume on is released (runtime.h): then
  // its transfer ends at once and the waiting coroutine is destroyed unresumed.
  //
  // With g++ 12, build the Request before the co_await: a braced temporary
  // inside a co_await expression is miscompiled.
  boost::asio::awaitable<Result<Response>> send(Request request);

  // Internal: what the client's requests share (its connections among them).
  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace sheafline::http

#endif  // SHEAFLINE_HTTP_CLIENT_H_
