#ifndef SHEAFLINE_HTTP_ENGINE_H_
#define SHEAFLINE_HTTP_ENGINE_H_

// The engine under every Client: one thread that owns a libcurl multi handle
// and drives every transfer of the process. Internal to this folder.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "base/result.h"
#include "http/client.h"

namespace sheafline::http::detail {

// Receives a transfer's outcome, once, on the engine thread; it hands the
// outcome on to whoever waits for it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result<Response> outcome) = 0;
};

// One request on its way: the easy handle and everything that libcurl reads or
// writes through it while the transfer runs. Made on the sender's thread, then
// owned and touched only by the engine thread.
class Transfer {
 public:
  // `operation` names the request in failures ("POST https://host/path");
  // `owner` keeps alive what the handle refers to (the client's share handle).
  Transfer(CURL* easy, std::string operation, std::shared_ptr<const void> owner);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  const std::string& operation() const { return operation_; }
  // Buffers that must outlive the handle's use of them.
  std::string& body() { return body_; }
  void set_headers(curl_slist* headers) { headers_ = headers; }
  char* error_buffer() { return error_.data(); }
  void set_completion(std::unique_ptr<Completion> completion) { completion_ = std::move(completion); }

  // libcurl's callbacks for the reply, with the Transfer as user data.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  // The outcome of a finished transfer with libcurl's result code.
  Result<Response> outcome(CURLcode code);
  std::unique_ptr<Completion> take_completion() { return std::move(completion_); }

 private:
  // Declared first so that it is released last, after the easy handle.
  std::shared_ptr<const void> owner_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string operation_;
  std::string body_;
  std::array<char, CURL_ERROR_SIZE> error_{};
  Response response_;
  std::unique_ptr<Completion> completion_;
};

// Started at first use; stopped when the process's static objects go. Transfers
// still running then are dropped, and their waiters never resume.
class Engine {
 public:
  static Engine& instance();

  // False when libcurl could not be set up; then submit fails every transfer.
  bool ok() const { return multi_ != nullptr; }

  // Takes the transfer over and completes it on the engine thread. Thread-safe.
  void submit(std::unique_ptr<Transfer> transfer);

 private:
  Engine();
  ~Engine();

  void run();
  void finish(CURL* easy, CURLcode code);
  // Ends every running transfer with `code`'s description.
  void fail_running(CURLMcode code);

  CURLM* multi_ = nullptr;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;

  // Touched only by the engine thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;

  std::jthread thread_;
};

}  // namespace sheafline::http::detail

#endif  // SHEAFLINE_HTTP_ENGINE_H_
