#include "pinecone/index_handle.h"

#include <utility>

#include <fmt/format.h>

#include "pinecone/addresses.h"
#include "pinecone/requests.h"

namespace sheafline::pinecone {

IndexHandle::IndexHandle(std::shared_ptr<http::Client> http, std::string name,
                         std::string api_key, std::string environment, AccountInfo account)
    : http_(std::move(http)),
      name_(std::move(name)),
      api_key_(std::move(api_key)),
      environment_(std::move(environment)),
      account_(std::move(account)) {}

boost::asio::awaitable<Status> IndexHandle::describe() {
  Result<std::string> controller = controller_url(environment_);
  if (!controller.ok()) co_return controller.error();
  // The name goes into the path here and into the data plane's host name
  // later: the host-label rule keeps it one path segment too.
  if (Status label = check_label("index", name_); !label.ok()) co_return label.error();
  Result<http::Response> reply = co_await http_->send(
      make_request("GET", fmt::format("{}/databases/{}", controller.value(), name_), api_key_));
  Result<IndexDescription> description = read_outcome<IndexDescription>(
      "Pinecone index description", std::move(reply), read_index_description);
  if (!description.ok()) co_return description.error();
  description_ = std::move(description).value();
  co_return Status{};
}

}  // namespace sheafline::pinecone
