#include "http/engine.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "base/one_line.h"

namespace sheafline::http::detail {
namespace {

// How long the engine sleeps at most when nothing happens; a new transfer or a
// stop wakes it at once.
constexpr int kIdlePollMs = 1000;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Transfer::Transfer(CURL* easy, std::string operation, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)), easy_(easy), operation_(std::move(operation)) {}

Transfer::~Transfer() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& response = transfer->response_;
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim reply): only the last
    // one is kept.
    response.headers.clear();
    response.body.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value.
    if (!response.headers.empty()) {
      std::string& value = response.headers.back().value;
      value += ' ';
      value += trim(line);
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->response_.body.append(data, size * count);
  return size * count;
}

Result<Response> Transfer::outcome(CURLcode code) {
  if (code != CURLE_OK) {
    std::string reason = one_line(error_.data());
    if (reason.empty()) reason = curl_easy_strerror(code);
    return Error{fmt::format("{}: {}", operation_, reason)};
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  return std::move(response_);
}

Engine& Engine::instance() {
  static Engine engine;
  return engine;
}

Engine::Engine() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  thread_ = std::jthread([this] { run(); });
}

Engine::~Engine() {
  if (multi_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
  curl_global_cleanup();
}

void Engine::submit(std::unique_ptr<Transfer> transfer) {
  if (!ok()) {
    std::unique_ptr<Completion> completion = transfer->take_completion();
    completion->complete(Error{fmt::format("{}: libcurl could not be set up", transfer->operation())});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
    }
    for (std::unique_ptr<Transfer>& transfer : incoming) {
      CURL* easy = transfer->easy();
      running_.emplace(easy, std::move(transfer));
      if (const CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK) {
        std::unique_ptr<Transfer> refused = std::move(running_[easy]);
        running_.erase(easy);
        std::unique_ptr<Completion> completion = refused->take_completion();
        Error error{fmt::format("{}: {}", refused->operation(), curl_multi_strerror(added))};
        refused.reset();
        completion->complete(std::move(error));
      }
    }

    int still_running = 0;
    CURLMcode driven = curl_multi_perform(multi_, &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    if (driven == CURLM_OK) driven = curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    if (driven != CURLM_OK) {
      // The multi handle cannot drive its transfers: end them rather than
      // leave their waiters hanging, and do not spin while it lasts.
      fail_running(driven);
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs / 10));
    }
  }

  // Stopping with the process: what still runs is dropped unfinished. Its
  // waiters are left as they are, not destroyed, since the executors they
  // would touch may be gone already.
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    static_cast<void>(transfer->take_completion().release());
  }
  running_.clear();
  std::lock_guard lock(mutex_);
  for (std::unique_ptr<Transfer>& transfer : incoming_) static_cast<void>(transfer->take_completion().release());
  incoming_.clear();
}

void Engine::fail_running(CURLMcode code) {
  std::vector<CURL*> handles;
  for (const auto& [easy, transfer] : running_) handles.push_back(easy);
  for (CURL* easy : handles) {
    std::unique_ptr<Transfer> transfer = std::move(running_[easy]);
    running_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
    std::unique_ptr<Completion> completion = transfer->take_completion();
    Error error{fmt::format("{}: {}", transfer->operation(), curl_multi_strerror(code))};
    transfer.reset();
    completion->complete(std::move(error));
  }
}

void Engine::finish(CURL* easy, CURLcode code) {
  auto found = running_.find(easy);
  if (found == running_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  running_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  Result<Response> outcome = transfer->outcome(code);
  std::unique_ptr<Completion> completion = transfer->take_completion();
  // The handle is cleaned up here, on the engine thread, before the waiter can
  // resume and let its client go.
  transfer.reset();
  completion->complete(std::move(outcome));
}

}  // namespace sheafline::http::detail
