#ifndef SHEAFLINE_OPENAI_CLIENT_H_
#define SHEAFLINE_OPENAI_CLIENT_H_

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "openai/records.h"

namespace sheafline::openai {

// The base address of the embeddings service: SHEAFLINE_OPENAI_URL, or
// "https://api.openai.com/v1", without trailing slashes. Fails unless it is
// an https address with a host name (or IPv4 address), an optional port and
// an optional path, and nothing else: no user part, query or fragment, so
// that the key cannot go to another host through a mistyped setting.
Result<std::string> embeddings_service_url();

// A client of the embeddings service. It holds the key and nothing else; every
// request gets an HTTP client of its own, so no connection is shared. The
// key, a secret, never stands in a failure's description.
class Client {
 public:
  explicit Client(std::string api_key) : api_key_(std::move(api_key)) {}

  // POST {service}/embeddings with the headers "content-type" and
  // "authorization" in this order. A status from 200 to 299 is a success, its
  // body read as the reply; any other status is a failure described with the
  // status and the service's error message, when the body holds one.
  // Transient failures are tried again (http/retry.h), each try on a new
  // HTTP client; the last failure is the outcome.
  boost::asio::awaitable<Result<EmbeddingResponse>> create_embedding(EmbeddingRequest request) const;

 private:
  std::string api_key_;
};

}  // namespace sheafline::openai

#endif  // SHEAFLINE_OPENAI_CLIENT_H_
