#ifndef SHEAFLINE_HTTP_RETRY_H_
#define SHEAFLINE_HTTP_RETRY_H_

// Sending a request again after a failure that may pass: without it a rate
// limit or a dropped connection would lose what the request carried.
//
// Tried again: what another try can change. A failure of the HTTP client
// whose kind is transient (a name that does not resolve, a connection
// refused, reset or cut off, a time-out), and the statuses 429 and 500 to
// 504; but not a 429 whose body holds the JSON string "insufficient_quota",
// since only the account's owner can lift that. Every other outcome is final
// and sent once: a reply past the reply bound, a refused redirect, too many
// redirects, a TLS verification failure, a header or address that the client
// will not send, a client that cannot be made, and every other status.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/client.h"

namespace sheafline::http {

struct RetryPolicy {
  int max_retries = 4;  // tries after the first
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::seconds max_retry_after{60};

  // SHEAFLINE_RETRY_BASE_MS (whole milliseconds, 0 to 30000; any other value
  // leaves the default) as the first back-off.
  static RetryPolicy from_environment();
};

// True when `outcome` may be followed by another try: a transient failure
// (the failure's kind, never its text) or one of the statuses above.
bool is_transient(const Result<Response>& outcome);

// The wait before retry number `retry` (1 for the first) after `outcome`: the
// reply's Retry-After in whole seconds, capped at max_retry_after; without
// one, the first back-off doubled for each earlier retry, capped at
// max_backoff.
std::chrono::milliseconds retry_delay(const Result<Response>& outcome, int retry,
                                      const RetryPolicy& policy);

// What each try is sent through: a client shared by the caller, or a new one.
using ClientSource = std::function<Result<std::shared_ptr<Client>>()>;

// Sends `request` through a client of `client_for_try` until the outcome is
// final or the retries are spent, and gives the last outcome. Every try sends
// the same bytes. The waits suspend the coroutine on its own executor, never
// a thread. A client that cannot be made ends the tries with that failure.
boost::asio::awaitable<Result<Response>> send_with_retries(Request request,
                                                          ClientSource client_for_try,
                                                          RetryPolicy policy);

}  // namespace sheafline::http

#endif  // SHEAFLINE_HTTP_RETRY_H_
