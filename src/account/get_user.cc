/*
 * Builds the account service's address and asks that service for a user's settings.
 * account_service_url picks the address, get_user posts the JSON request to it on an HTTP client
 * made for this call alone, and read_user turns the reply body into a User.
 */
#include "account/get_user.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"

namespace sheafline {

std::string account_service_url() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) the environment is written only before any thread starts
  const char* configured = std::getenv("SHEAFLINE_ACCOUNT_URL");
  // An empty SHEAFLINE_ACCOUNT_URL counts as unset, so the built-in address is used.
  std::string url = configured != nullptr && *configured != '\0' ? configured : SHEAFLINE_DEFAULT_ACCOUNT_URL;
  while (url.ends_with('/')) url.pop_back();
  return url;
}

boost::asio::awaitable<Result<User>> get_user(std::string token) {
  Result<std::shared_ptr<http::Client>> client = http::Client::make();
  if (!client.ok()) throw std::runtime_error(client.error().description);

  const GetUserRequest request{std::move(token)};
  http::Request post;
  post.method = "POST";
  post.url = account_service_url() + "/api/getUser";
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = write_get_user_request(request);

  Result<http::Response> reply = co_await client.value()->send(std::move(post));
  // The client's Error is returned unchanged, its kind included, so a transient failure stays
  // marked transient.
  if (!reply.ok()) co_return reply.error();
  Result<User> user = read_user(reply.value().body);
  if (!user.ok()) {
    // Only the reader's description is appended, never bytes of the body.
    co_return Error{fmt::format("the reply of the account service is not a User: {}", user.error().description)};
  }
  co_return std::move(user).value();
}

}  // namespace sheafline
