#ifndef SHEAFLINE_PINECONE_INDEX_HANDLE_H_
#define SHEAFLINE_PINECONE_INDEX_HANDLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/client.h"
#include "pinecone/records.h"
#include "pinecone/vector_record.h"

namespace sheafline::pinecone {

// The handle of one index: the index name, the key, the environment and the
// account of the client's key check, and an HTTP client of its own that every
// request through the handle shares. Once described it is only read, and can
// then be shared across tasks.
class IndexHandle {
 public:
  IndexHandle(std::shared_ptr<http::Client> http, std::string name, std::string api_key,
              std::string environment, AccountInfo account);

  // GET {controller}/databases/{name}; on success the handle keeps the
  // description.
  boost::asio::awaitable<Status> describe();

  // POST {data plane}/vectors/upsert of `records` into the namespace
  // `name_space` (the empty text is the default namespace), through the
  // handle's HTTP client. Status 200 with {"upsertedCount": n} gives n, the
  // service's count, compared with nothing; any other status is a failure
  // described with the service's error record. Transient failures are tried
  // again with the same body (http/retry.h); the ids make a repeat harmless.
  // Only reads the handle, so tasks that share it may upsert at once; the
  // handle must stay alive until the upsert completes.
  boost::asio::awaitable<Result<std::uint64_t>> upsert(std::string name_space,
                                                       std::vector<VectorRecord> records) const;

  const std::string& name() const { return name_; }
  const std::string& environment() const { return environment_; }
  const AccountInfo& account() const { return account_; }
  const std::optional<IndexDescription>& description() const { return description_; }

 private:
  std::shared_ptr<http::Client> http_;
  std::string name_;
  std::string api_key_;
  std::string environment_;
  AccountInfo account_;
  std::optional<IndexDescription> description_;
};

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_INDEX_HANDLE_H_
