#ifndef SHEAFLINE_PINECONE_REQUESTS_H_
#define SHEAFLINE_PINECONE_REQUESTS_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"
#include "pinecone/records.h"

namespace sheafline::pinecone {

// A request to the Pinecone service with its headers in the service's order:
// "Api-Key", "accept", "content-type".
http::Request make_request(std::string method, std::string url, const std::string& api_key,
                           std::string body = {});

// "{operation}: status {status}, the reply cannot be read: {reading}".
Error describe_unreadable_reply(std::string_view operation, long status, const Error& reading);
// A reply whose status is not 200, described with the service's error record.
Error describe_refusal(std::string_view operation, const http::Response& response);

// The outcome of a Pinecone request by the service's rules: status 200 and a
// body that `read` accepts is the value; any other status is a failure that
// carries the service's error record, or the reading error when the body is
// not one. `operation` names the request in every description.
template <typename T, typename Reader>
Result<T> read_outcome(std::string_view operation, Result<http::Response> reply, Reader read) {
  if (!reply.ok()) return reply.error();
  const http::Response& response = reply.value();
  if (response.status == 200) {
    Result<T> value = read(response.body);
    if (value.ok()) return value;
    return describe_unreadable_reply(operation, response.status, value.error());
  }
  return describe_refusal(operation, response);
}


}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_REQUESTS_H_
