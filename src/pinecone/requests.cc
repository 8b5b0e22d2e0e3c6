/*
 * Builds Pinecone requests and turns failed replies into error descriptions. make_request attaches
 * the key and the JSON headers. describe_refusal reads a failed reply's body as the service's
 * error record. When the body is not one, it falls back to describe_unreadable_reply.
 */
#include "pinecone/requests.h"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/one_line.h"

namespace sheafline::pinecone {

http::Request make_request(std::string method, std::string url, const std::string& api_key,
                           std::string body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Api-Key", api_key},
                     {"accept", "application/json"},
                     {"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

Error describe_unreadable_reply(std::string_view operation, long status, const Error& reading) {
  return Error{fmt::format("{}: status {}, the reply cannot be read: {}", operation, status,
                           reading.description)};
}

Error describe_refusal(std::string_view operation, const http::Response& response) {
  Result<ServiceError> refusal = read_service_error(response.body);
  // A body that is not an error record, such as an HTML page, is described by its status and the
  // reading error instead.
  if (!refusal.ok()) return describe_unreadable_reply(operation, response.status, refusal.error());
  const ServiceError& error = refusal.value();
  std::vector<std::string_view> details;
  details.reserve(error.details.size());
  // Each detail keeps its raw JSON text, so the details are joined with commas just as the service
  // wrote them, for example [{"a":1},"b"].
  for (const json::RawValue& detail : error.details) details.push_back(detail.text);
  return Error{fmt::format("{}: status {}: code {}, message \"{}\", details [{}]", operation,
                           response.status, error.code, one_line(error.message),
                           one_line(fmt::format("{}", fmt::join(details, ","))))};
}

}  // namespace sheafline::pinecone
