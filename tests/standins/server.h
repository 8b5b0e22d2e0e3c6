#ifndef SHEAFLINE_STANDINS_SERVER_H_
#define SHEAFLINE_STANDINS_SERVER_H_

// The stand-in services: the account service, the Pinecone controller and data
// plane, the embeddings service, an echo service and the admin endpoint that
// records requests and injects faults, all over HTTPS on one loopback port,
// routed by the Host header. README.md in this folder tells the protocol.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace sheafline::standins {

// How the embeddings service answers: the small vectors of
// `standin_embedding`, or vectors as long and as precise as the real
// service's (`realistic_embeddings_reply`), for the benchmarks.
enum class Embeddings { kSmall, kRealistic };

// Its members are called on one io_context driven by one thread, where the
// services' state lives and every request is answered. The connections' TLS
// and HTTP work, and the reading of data-plane bodies as JSON, run on three
// threads of its own.
class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) and makes the test CA.
  // Throws on failure.
  Server(boost::asio::io_context& io, unsigned short port, Embeddings embeddings = Embeddings::kSmall);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const;

  // The test CA in PEM form: the bundle that clients must trust.
  std::string ca_pem() const;

  // Starts accepting connections.
  void start();

  // Stops accepting; connections end with the io_context.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sheafline::standins

#endif  // SHEAFLINE_STANDINS_SERVER_H_
