// sheafline-standins: the stand-in services for tests and the demo. Prints the
// settings that point Sheafline at them, then "READY", and serves until it gets
// SIGINT or SIGTERM, or, with --exit-on-stdin-eof, until its standard input
// closes. See README.md in this folder.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "standins/server.h"

namespace {

// A new directory under the temporary directory for the CA bundle.
std::filesystem::path make_state_directory() {
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer and creates the directory,
  // readable only by its owner, so the filled-in pattern is the directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "sheafline-standins-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int serve(int argc, char** argv) {
  CLI::App app("Stand-in HTTPS services for Sheafline's tests and demo", "sheafline-standins");
  // Port 0 lets the system pick a free port; the port actually bound is read back from the server
  // below.
  unsigned short port = 0;
  bool exit_on_stdin_eof = false;
  bool realistic_embeddings = false;
  app.add_option("--port", port, "Port on 127.0.0.1 to listen on (0: a free one)");
  app.add_flag("--exit-on-stdin-eof", exit_on_stdin_eof, "Stop when standard input closes");
  app.add_flag("--realistic-embeddings", realistic_embeddings,
               "Answer embeddings as the real service does: 1,536 doubles each, in full precision; the demo "
               "index has dimension 1,536");
  // On a parse error or --help, this returns from serve with CLI11's exit code, before anything is
  // created.
  CLI11_PARSE(app, argc, argv);

  // Declared outside the try so that the catch can remove the directory; it stays empty if the
  // server fails before the directory is made.
  std::filesystem::path state;
  try {
    boost::asio::io_context io(1);
    sheafline::standins::Server server(io, port,
                                       realistic_embeddings ? sheafline::standins::Embeddings::kRealistic
                                                            : sheafline::standins::Embeddings::kSmall);
    state = make_state_directory();
    const std::filesystem::path ca_file = state / "ca.pem";
    {
      std::ofstream out(ca_file);
      out << server.ca_pem();
      if (!out) throw std::runtime_error("write " + ca_file.string());
    }
    // Only queues the accept loop; nothing is served until io.run below.
    server.start();

    // Closing the acceptor ends the accept loop, and stopping io makes run return even while
    // connections remain.
    auto stop = [&io, &server] {
      server.stop();
      io.stop();
    };
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&stop](const boost::system::error_code& error, int) {
      // The handler also runs with an error when the wait is cancelled; only a real signal stops
      // the server.
      if (!error) stop();
    });
    std::unique_ptr<boost::asio::posix::stream_descriptor> input;
    char byte = 0;
    std::function<void(const boost::system::error_code&, std::size_t)> on_input;
    if (exit_on_stdin_eof) {
      // The descriptor works on a duplicate and closes that duplicate when it goes, leaving
      // standard input itself open.
      input = std::make_unique<boost::asio::posix::stream_descriptor>(io, ::dup(STDIN_FILENO));
      // Reads one byte at a time and rearms after each byte. End of file or any other error stops
      // everything.
      on_input = [&](const boost::system::error_code& error, std::size_t) {
        if (error) {
          stop();
          return;
        }
        input->async_read_some(boost::asio::buffer(&byte, 1), on_input);
      };
      input->async_read_some(boost::asio::buffer(&byte, 1), on_input);
    }

    // The real port, which is what makes --port 0 usable by whoever reads these lines.
    const unsigned short bound = server.port();
    // All services share this one port and are told apart by host name; std::endl flushes, so a
    // reader waiting for READY also sees the settings.
    std::cout << fmt::format("SHEAFLINE_ACCOUNT_URL=https://account.localhost:{}\n", bound)
              << fmt::format("SHEAFLINE_OPENAI_URL=https://openai.localhost:{}/v1\n", bound)
              << fmt::format("SHEAFLINE_PINECONE_DOMAIN=localhost:{}\n", bound)
              << fmt::format("SSL_CERT_FILE={}\n", ca_file.string()) << "READY" << std::endl;

    // Returns once stop has run, from a signal or from the end of standard input.
    io.run();
  } catch (const std::exception& failure) {
    std::cerr << "sheafline-standins: " << failure.what() << std::endl;
    std::error_code ignored;
    // Cleanup takes an error code so that it cannot throw a second exception while handling the
    // first.
    if (!state.empty()) std::filesystem::remove_all(state, ignored);
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
  return 0;
}

}  // namespace

// Catches anything that escapes serve, including failures outside its own try, such as setting up
// the command line.
int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "sheafline-standins: " << failure.what() << std::endl;
  } catch (...) {
    std::cerr << "sheafline-standins: unknown failure" << std::endl;
  }
  return 1;
}
