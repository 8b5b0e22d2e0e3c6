#ifndef SHEAFLINE_PINECONE_CLIENT_H_
#define SHEAFLINE_PINECONE_CLIENT_H_

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/client.h"
#include "pinecone/index_handle.h"
#include "pinecone/records.h"

namespace sheafline::pinecone {

// An opened Pinecone client: its key and environment, and the account that
// the key belongs to. Failure descriptions never hold the key.
class Client {
 public:
  // Makes the client's HTTP client and checks the key with
  // GET {controller}/actions/whoami; succeeds only when the check does.
  static boost::asio::awaitable<Result<Client>> open(std::string api_key, std::string environment);

  // The handle of one index, with an HTTP client of its own. Sends nothing.
  // Fails when the account check's project name is not a host label, since
  // no upsert could then be sent.
  Result<IndexHandle> index(std::string name) const;

  const AccountInfo& account() const { return account_; }

 private:
  Client(std::shared_ptr<http::Client> http, std::string api_key, std::string environment,
         AccountInfo account);

  std::shared_ptr<http::Client> http_;
  std::string api_key_;
  std::string environment_;
  AccountInfo account_;
};

}  // namespace sheafline::pinecone

#endif  // SHEAFLINE_PINECONE_CLIENT_H_
