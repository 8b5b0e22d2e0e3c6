#include "http/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/one_line.h"
#include "runtime/runtime.h"

namespace sheafline::http::detail {
namespace {

// Lanes at most: past some few, the stand-ins or the services, not the
// handshakes, are what a run waits for.
constexpr size_t kMaxLanes = 2;

// How long a lane sleeps at most when nothing happens; a new transfer or a
// stop wakes it at once.
constexpr int kIdlePollMs = 1000;

// The lane whose thread this is, if any.
thread_local const Lane* current_lane = nullptr;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"); 0 if none.
long status_of(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view digits = line.substr(space + 1, 3);
  long status = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return error == std::errc() && end == digits.data() + digits.size() ? status : 0;
}

// Replies that carry no body whatever length they declare.
bool is_bodyless(long status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Whether libcurl's failure may pass: a name that does not resolve, the
// service's or the proxy's (a resolver gone for a moment, as when a laptop
// changes networks, or its "try again"), a connection refused, reset or cut
// off (HTTP/2 and a TLS handshake break off in codes of their own; a
// certificate that fails the check has its own too) and a time-out. Anything
// else comes back the same.
Error::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::kTransient;
    default:
      return Error::Kind::kFinal;
  }
}

}  // namespace

std::unique_ptr<Share> Share::make(bool with_connections) {
  std::unique_ptr<Share> share(new (std::nothrow) Share());
  if (share == nullptr) return nullptr;
  share->handle_ = curl_share_init();
  if (share->handle_ == nullptr) return nullptr;
  CURLSH* handle = share->handle_;
  CURLSHcode code = curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  if (code == CURLSHE_OK) code = curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  if (code == CURLSHE_OK) code = curl_share_setopt(handle, CURLSHOPT_USERDATA, static_cast<void*>(share.get()));
  if (code == CURLSHE_OK && with_connections) code = curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (code == CURLSHE_OK) code = curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return nullptr;
  return share;
}

Share::~Share() {
  if (handle_ != nullptr) curl_share_cleanup(handle_);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks_[static_cast<size_t>(data)].lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks_[static_cast<size_t>(data)].unlock();
}

Transfer::Transfer(CURL* easy, std::string operation, std::shared_ptr<const void> owner)
    : owner_(std::move(owner)), easy_(easy), operation_(std::move(operation)) {}

Transfer::~Transfer() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    return transfer->read_header(std::string_view(data, length)) ? length : 0;
  } catch (const std::bad_alloc&) {
    transfer->stop_ = Stop::kOutOfMemory;
  } catch (...) {
    transfer->stop_ = Stop::kFailed;
  }
  return 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    return transfer->read_body(std::string_view(data, length)) ? length : 0;
  } catch (const std::bad_alloc&) {
    transfer->stop_ = Stop::kOutOfMemory;
  } catch (...) {
    transfer->stop_ = Stop::kFailed;
  }
  return 0;
}

CURLcode Transfer::on_tls_context(CURL*, void* context, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    X509_STORE* store = Engine::instance().trust_stores().store_for(transfer->roots_);
    if (store != nullptr) {
      // The context takes a reference of its own.
      SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
      return CURLE_OK;
    }
    transfer->stop_ = Stop::kBadRoots;
  } catch (const std::bad_alloc&) {
    transfer->stop_ = Stop::kOutOfMemory;
  } catch (...) {
    transfer->stop_ = Stop::kFailed;
  }
  return CURLE_SSL_CACERT_BADFILE;
}

bool Transfer::read_header(std::string_view line) {
  Response& response = response_;
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim reply): only the last
    // one is kept.
    response.headers.clear();
    response.body.clear();
    status_ = status_of(line);
    head_bytes_ = 0;
  }
  head_bytes_ += line.size();
  if (head_bytes_ > max_bytes_) {
    stop_ = Stop::kTooLarge;
    return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) return true;
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value.
    if (!response.headers.empty()) {
      std::string& value = response.headers.back().value;
      value += ' ';
      value += trim(line);
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    Header header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
    if (reads_body_ && !is_bodyless(status_) && boost::algorithm::iequals(header.name, "Content-Length")) {
      // A declared length beyond the bound fails before any of the body comes.
      std::uint64_t declared = 0;
      const std::string& value = header.value;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
      const bool whole = error == std::errc() && end == value.data() + value.size();
      if ((whole && declared > max_bytes_) || error == std::errc::result_out_of_range) {
        stop_ = Stop::kTooLarge;
        return false;
      }
      // The body then arrives into room made once, not grown and copied.
      if (whole) response.body.reserve(declared);
    }
    response.headers.push_back(std::move(header));
  }
  return true;
}

bool Transfer::read_body(std::string_view data) {
  std::string& body = response_.body;
  if (data.size() > max_bytes_ - body.size()) {
    stop_ = Stop::kTooLarge;
    return false;
  }
  body.append(data);
  return true;
}

Result<Response> Transfer::outcome(CURLcode code) noexcept {
  try {
    return make_outcome(code);
  } catch (...) {
    try {
      return Error{fmt::format("{}: out of memory", operation_)};
    } catch (...) {
      return Error{"out of memory"};
    }
  }
}

Result<Response> Transfer::make_outcome(CURLcode code) {
  if (stop_ == Stop::kTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{fmt::format("{}: the reply is larger than {} bytes", operation_, max_bytes_)};
  }
  if (stop_ == Stop::kBadRoots) {
    return Error{fmt::format("{}: no trusted root could be read from {}", operation_, one_line(roots_))};
  }
  if (stop_ == Stop::kOutOfMemory) return Error{fmt::format("{}: out of memory for the reply", operation_)};
  if (stop_ == Stop::kFailed) return Error{fmt::format("{}: the reply could not be read", operation_)};
  if (code != CURLE_OK) {
    std::string reason = one_line(error_.data());
    if (reason.empty()) reason = curl_easy_strerror(code);
    return Error{fmt::format("{}: {}", operation_, reason), failure_kind(code)};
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
  const size_t lanes = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxLanes);
  for (size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    if (!lane->ok()) break;
    lanes_.push_back(std::move(lane));
  }
  if (lanes_.empty()) return;
  // A released runtime's pool is about to go: what waits on it must not.
  runtime::add_release_hook([this](const runtime::Executor& executor) {
    const auto& context = boost::asio::query(executor, boost::asio::execution::context);
    // The completions go here, on the releasing thread, with the frames of
    // the tasks that waited for them.
    for (const std::unique_ptr<Lane>& lane : lanes_) lane->take_waiters_of(context).clear();
  });
}

Engine::~Engine() {
  lanes_.clear();
  sessions_.clear();
  curl_global_cleanup();
}

CURLSH* Engine::session_share(const std::string& roots) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(roots);
  if (found == sessions_.end()) {
    std::unique_ptr<Share> share = Share::make(false);
    if (share == nullptr) return nullptr;
    found = sessions_.emplace(roots, std::move(share)).first;
  }
  return found->second->handle();
}

Lane& Engine::next_lane() { return *lanes_[next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]; }

Lane::Lane() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  try {
    thread_ = std::jthread([this] { run(); });
  } catch (const std::system_error&) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

Lane::~Lane() {
  if (multi_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
  // Handles submitted after the lane stopped go now, before the shares they
  // may use.
  for (std::unique_ptr<Transfer>& transfer : incoming_) static_cast<void>(transfer->take_completion().release());
  incoming_.clear();
}

void Lane::submit(std::unique_ptr<Transfer> transfer) {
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

std::vector<std::unique_ptr<Completion>> Lane::take_waiters_of(const boost::asio::execution_context& context) {
  if (!ok()) return {};
  Drop drop{&context, {}, false};
  std::unique_lock lock(mutex_);
  if (finished_) return {};
  drops_.push_back(&drop);
  lock.unlock();
  curl_multi_wakeup(multi_);
  lock.lock();
  dropped_.wait(lock, [&drop] { return drop.done; });
  return std::move(drop.completions);
}

void Lane::retire(std::unique_ptr<Share> share) noexcept {
  if (share == nullptr || current_lane == this || !ok()) return;
  try {
    std::lock_guard lock(mutex_);
    if (!finished_) retired_.push_back(std::move(share));
  } catch (...) {
    // Kept for ever rather than cleaned up on a thread that may not.
    static_cast<void>(share.release());
  }
  // Still here when the lane no longer runs: no transfer can use it then.
  if (share == nullptr) curl_multi_wakeup(multi_);
}

void Lane::run() {
  current_lane = this;
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<Drop*> drops;
    std::vector<std::unique_ptr<Share>> retired;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
      drops.swap(drops_);
      retired.swap(retired_);
    }
    retired.clear();
    start(std::move(incoming));
    if (!drops.empty()) {
      for (Drop* drop : drops) hand_back(*drop);
      std::lock_guard lock(mutex_);
      for (Drop* drop : drops) drop->done = true;
      dropped_.notify_all();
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
  stop_running();
}

void Lane::stop_running() {
  // Stopping with the process: what still runs is dropped unfinished. Its
  // waiters are left as they are, not destroyed, since the executors they
  // would touch may be gone already.
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    static_cast<void>(transfer->take_completion().release());
  }
  running_.clear();
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::unique_ptr<Share>> retired;
  {
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
    retired.swap(retired_);
    for (Drop* drop : drops_) drop->done = true;
    drops_.clear();
    finished_ = true;
    dropped_.notify_all();
  }
  for (std::unique_ptr<Transfer>& transfer : incoming) static_cast<void>(transfer->take_completion().release());
}

void Lane::start(std::vector<std::unique_ptr<Transfer>> incoming) {
  for (std::unique_ptr<Transfer>& transfer : incoming) {
    CURL* easy = transfer->easy();
    CURLMcode added = CURLM_OUT_OF_MEMORY;
    try {
      // The place first: the transfer moves only once it cannot be lost.
      running_.emplace(easy, nullptr).first->second = std::move(transfer);
      added = curl_multi_add_handle(multi_, easy);
    } catch (...) {
    }
    if (added == CURLM_OK) continue;
    std::unique_ptr<Transfer> refused = std::move(transfer);
    if (auto found = running_.find(easy); found != running_.end()) {
      if (found->second != nullptr) refused = std::move(found->second);
      running_.erase(found);
    }
    std::unique_ptr<Completion> completion = refused->take_completion();
    Result<Response> failure = Error{"out of memory"};
    try {
      failure = Error{fmt::format("{}: {}", refused->operation(), curl_multi_strerror(added))};
    } catch (...) {
    }
    refused.reset();
    deliver(std::move(completion), std::move(failure));
  }
}

void Lane::hand_back(Drop& drop) {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second->completion() == nullptr || !it->second->completion()->belongs_to(*drop.context)) {
      ++it;
      continue;
    }
    curl_multi_remove_handle(multi_, it->first);
    std::unique_ptr<Completion> completion = it->second->take_completion();
    // The handle is cleaned up here, on the lane's thread.
    it = running_.erase(it);
    try {
      drop.completions.push_back(std::move(completion));
    } catch (...) {
      // Left as it is rather than destroyed on this thread.
      static_cast<void>(completion.release());
    }
  }
}

void Lane::fail_running(CURLMcode code) {
  std::vector<CURL*> handles;
  handles.reserve(running_.size());
  for (const auto& [easy, transfer] : running_) handles.push_back(easy);
  for (CURL* easy : handles) {
    std::unique_ptr<Transfer> transfer = std::move(running_[easy]);
    running_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
    std::unique_ptr<Completion> completion = transfer->take_completion();
    Error error{fmt::format("{}: {}", transfer->operation(), curl_multi_strerror(code))};
    transfer.reset();
    deliver(std::move(completion), std::move(error));
  }
}

void Lane::finish(CURL* easy, CURLcode code) {
  auto found = running_.find(easy);
  if (found == running_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  running_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  Result<Response> outcome = transfer->outcome(code);
  std::unique_ptr<Completion> completion = transfer->take_completion();
  // The handle is cleaned up here, on the lane's thread, before the waiter can
  // resume and let its client go.
  transfer.reset();
  deliver(std::move(completion), std::move(outcome));
}

void Lane::deliver(std::unique_ptr<Completion> completion, Result<Response> outcome) noexcept {
  try {
    completion->complete(std::move(outcome));
  } catch (...) {
    static_cast<void>(completion.release());
  }
}

}  // namespace sheafline::http::detail
