#include "pinecone/index_handle.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "pinecone/addresses.h"
#include "http/retry.h"
#include "pinecone/requests.h"

namespace sheafline::pinecone {
namespace {

// Every try of an upsert goes through the handle's own client. Built outside
// the coroutine: a closure made in a coroutine's body reads to clang-tidy as
// a reference parameter of that coroutine.
http::ClientSource same_client(std::shared_ptr<http::Client> http) {
  return [http = std::move(http)] { return Result<std::shared_ptr<http::Client>>(http); };
}

}  // namespace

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

boost::asio::awaitable<Result<std::uint64_t>> IndexHandle::upsert(std::string name_space,
                                                                   std::vector<VectorRecord> records) const {
  Result<std::string> data_plane = data_plane_url(name_, account_.project_name, environment_);
  if (!data_plane.ok()) co_return data_plane.error();
  http::Request post = make_request("POST", data_plane.value() + "/vectors/upsert", api_key_,
                                    write_upsert_request(name_space, records));
  records = {};  // the body holds them now
  http::ClientSource shared = same_client(http_);
  Result<http::Response> outcome =
      co_await http::send_with_retries(std::move(post), std::move(shared), http::RetryPolicy::from_environment());
  Result<UpsertReply> reply = read_outcome<UpsertReply>("Pinecone upsert", std::move(outcome), read_upsert_reply);
  if (!reply.ok()) co_return reply.error();
  co_return reply.value().upserted_count;
}

}  // namespace sheafline::pinecone
