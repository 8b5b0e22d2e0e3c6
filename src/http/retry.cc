/*
 * Sends a request and repeats it while the outcome looks passing. send_with_retries asks
 * `client_for_try` for a client on every try, sends a fresh copy of the request, and asks
 * is_transient whether to go on. Between tries it waits retry_delay on a steady timer. retry_delay
 * prefers a readable Retry-After over the doubling back-off. RetryPolicy::from_environment can
 * replace the first back-off from SHEAFLINE_RETRY_BASE_MS.
 */
#include "http/retry.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sheafline::http {
namespace {

// Upper bound for SHEAFLINE_RETRY_BASE_MS; a larger value is ignored and the default stays.
constexpr std::int64_t kMaxFirstBackoffMs = 30000;

// Whole non-negative seconds ("delta-seconds"), or none: the date form and
// anything unreadable leave the back-off in charge.
std::optional<std::uint64_t> retry_after_seconds(const Response& reply) {
  const std::string* header = reply.find_header("Retry-After");
  if (header == nullptr) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A sign or trailing text fails here: "-5" and "5s" both leave the back-off in charge.
  if (end != text.data() + text.size()) return std::nullopt;
  // All digits but too many: treated as the largest wait, which retry_delay then caps at
  // max_retry_after.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return seconds;
}

}  // namespace

RetryPolicy RetryPolicy::from_environment() {
  RetryPolicy policy;
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  const char* text = std::getenv("SHEAFLINE_RETRY_BASE_MS");
  if (text == nullptr || *text == '\0') return policy;
  const std::string_view value = text;
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // A malformed, negative or too large value keeps the default rather than failing.
  if (error == std::errc() && end == value.data() + value.size() && ms >= 0 && ms <= kMaxFirstBackoffMs) {
    policy.first_backoff = std::chrono::milliseconds(ms);
  }
  return policy;
}

bool is_transient(const Result<Response>& outcome) {
  if (!outcome.ok()) return outcome.error().kind == Error::Kind::kTransient;
  const Response& reply = outcome.value();
  // A 429 whose body names "insufficient_quota" is final; any other 429 may be retried.
  if (reply.status == 429) return reply.body.find("\"insufficient_quota\"") == std::string::npos;
  // Only 500 through 504; 505 and above are final.
  return reply.status >= 500 && reply.status <= 504;
}

std::chrono::milliseconds retry_delay(const Result<Response>& outcome, int retry,
                                      const RetryPolicy& policy) {
  if (outcome.ok()) {
    if (std::optional<std::uint64_t> seconds = retry_after_seconds(outcome.value())) {
      const auto cap = static_cast<std::uint64_t>(policy.max_retry_after.count());
      return std::chrono::seconds(std::min(*seconds, cap));
    }
  }
  std::chrono::milliseconds wait = policy.first_backoff;
  // Doubles once per earlier retry, e.g. with a first back-off of 500 ms, retry 3 waits 2000 ms,
  // never past max_backoff.
  for (int i = 1; i < retry && wait < policy.max_backoff; ++i) wait *= 2;
  return std::min(wait, policy.max_backoff);
}

boost::asio::awaitable<Result<Response>> send_with_retries(Request request,
                                                          ClientSource client_for_try,
                                                          RetryPolicy policy) {
  // When try number `attempt` fails in a way that may pass, retry number
  // `attempt` follows its wait.
  for (int attempt = 1;; ++attempt) {
    Result<std::shared_ptr<Client>> client = client_for_try();
    // A client that cannot be had ends the loop at once, with no retry.
    if (!client.ok()) co_return client.error();
    Request copy = request;  // the same bytes on every try
    Result<Response> outcome = co_await client.value()->send(std::move(copy));
    // With max_retries 2, tries 1 to 3 run and the third's outcome returns whatever it is.
    if (attempt > policy.max_retries || !is_transient(outcome)) co_return outcome;

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(retry_delay(outcome, attempt, policy));
    boost::system::error_code cancelled;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
    // A cancelled wait gives back the last failed outcome instead of trying again.
    if (cancelled) co_return outcome;
  }
}

}  // namespace sheafline::http
