/*
 * Opens a Pinecone client by checking its key with the controller, then hands out index handles.
 * open is the only way to build a Client. It checks the environment as a host label, makes an HTTP
 * client, sends whoami and keeps the returned account. index reuses the key, environment and
 * account but gives each handle a new HTTP client.
 */
#include "pinecone/client.h"

#include <utility>

#include <fmt/format.h>

#include "pinecone/addresses.h"
#include "pinecone/requests.h"

namespace sheafline::pinecone {

Client::Client(std::shared_ptr<http::Client> http, std::string api_key, std::string environment,
               AccountInfo account)
    : http_(std::move(http)),
      api_key_(std::move(api_key)),
      environment_(std::move(environment)),
      account_(std::move(account)) {}

boost::asio::awaitable<Result<Client>> Client::open(std::string api_key, std::string environment) {
  Result<std::string> controller = controller_url(environment);
  // Fails before any HTTP client is made or any request is sent when the environment is not a host
  // label.
  if (!controller.ok()) co_return controller.error();
  Result<std::shared_ptr<http::Client>> http = http::Client::make();
  if (!http.ok()) co_return http.error();

  Result<http::Response> reply = co_await http.value()->send(
      make_request("GET", controller.value() + "/actions/whoami", api_key));
  Result<AccountInfo> account =
      read_outcome<AccountInfo>("Pinecone account check", std::move(reply), read_account_info);
  // read_outcome turns a transport failure, a status other than 200 or an unreadable body into the
  // error returned here.
  if (!account.ok()) co_return account.error();
  co_return Client(std::move(http).value(), std::move(api_key), std::move(environment),
                   std::move(account).value());
}

Result<IndexHandle> Client::index(std::string name) const {
  // The project name goes into every upsert's host: checked now, before any
  // piece is embedded with the user's key for upserts that cannot be sent.
  if (Status label = check_label("project", account_.project_name); !label.ok()) {
    return Error{fmt::format("{}: \"{}\", from the account check", label.error().description,
                             account_.project_name)};
  }
  Result<std::shared_ptr<http::Client>> http = http::Client::make();
  if (!http.ok()) return http.error();
  return IndexHandle(std::move(http).value(), std::move(name), api_key_, environment_, account_);
}

}  // namespace sheafline::pinecone
