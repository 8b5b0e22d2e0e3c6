#ifndef SHEAFLINE_HTTP_ENGINE_H_
#define SHEAFLINE_HTTP_ENGINE_H_

// The engine under every Client: a few threads, each owning a libcurl multi
// handle, that drive every transfer of the process. Internal to this folder.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <curl/curl.h>

#include "base/result.h"
#include "http/client.h"
#include "http/trust_stores.h"

namespace sheafline::http::detail {

// Receives a transfer's outcome, once, on a lane's thread; it hands the
// outcome on to whoever waits for it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result<Response> outcome) = 0;
  // Whether the waiter resumes on an executor of `context` (a runtime's pool).
  virtual bool belongs_to(const boost::asio::execution_context& context) const = 0;
};

// A share handle (TLS sessions, and a client's connection cache when it keeps
// connections) with the locks that libcurl takes on it. Cleaning it up closes
// cached connections, so that is done on its lane's thread alone
// (Lane::retire).
class Share {
 public:
  // Null when libcurl cannot make or set up the handle.
  static std::unique_ptr<Share> make(bool with_connections);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  Share() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  CURLSH* handle_ = nullptr;
  std::array<std::recursive_mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One request on its way: the easy handle and everything that libcurl reads or
// writes through it while the transfer runs. Made on the sender's thread, then
// owned and touched only by its lane's thread.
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
  const Body& body() const { return body_; }
  void set_body(Body body) { body_ = std::move(body); }
  void set_headers(curl_slist* headers) { headers_ = headers; }
  char* error_buffer() { return error_.data(); }
  void set_completion(std::unique_ptr<Completion> completion) { completion_ = std::move(completion); }
  // The largest reply body (and head) taken; `reads_body` is false for a
  // request whose reply has no body (HEAD), whatever length it declares.
  void set_reply_limit(std::uint64_t max_bytes, bool reads_body) {
    max_bytes_ = max_bytes;
    reads_body_ = reads_body;
  }

  // libcurl's callbacks for the reply, with the Transfer as user data. No
  // exception leaves them: a failure stops the transfer and is kept for its
  // outcome.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  // Gives each new TLS context the engine's parsed store of `roots`.
  static CURLcode on_tls_context(CURL* easy, void* context, void* user);
  void set_roots(std::string roots) { roots_ = std::move(roots); }

  // The outcome of a finished transfer with libcurl's result code.
  Result<Response> outcome(CURLcode code) noexcept;
  const Completion* completion() const { return completion_.get(); }
  std::unique_ptr<Completion> take_completion() { return std::move(completion_); }

 private:
  // Why a callback stopped the transfer.
  enum class Stop { kNone, kTooLarge, kOutOfMemory, kFailed, kBadRoots };

  bool read_header(std::string_view line);
  bool read_body(std::string_view data);
  Result<Response> make_outcome(CURLcode code);

  // Declared first so that it is released last, after the easy handle.
  std::shared_ptr<const void> owner_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string operation_;
  std::string roots_;  // the CA bundle's file
  Body body_;
  std::array<char, CURL_ERROR_SIZE> error_{};
  Response response_;
  std::uint64_t max_bytes_ = UINT64_MAX;
  bool reads_body_ = true;
  // Of the reply being read: its status and the size of its head so far.
  long status_ = 0;
  std::uint64_t head_bytes_ = 0;
  Stop stop_ = Stop::kNone;
  std::unique_ptr<Completion> completion_;
};

// One thread that owns a libcurl multi handle and drives the transfers of the
// clients pinned to it. Transfers still running when it stops are dropped,
// and their waiters never resume.
class Lane {
 public:
  Lane();
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // False when libcurl or the thread could not be set up.
  bool ok() const { return multi_ != nullptr; }

  // Takes the transfer over and completes it on the lane's thread.
  // Thread-safe.
  void submit(std::unique_ptr<Transfer> transfer);

  // Ends every transfer whose waiter resumes on `context`, at once, and gives
  // back their completions unrun. Returns after the lane's thread is done
  // with every completion it handed over before. Thread-safe; not from a lane
  // thread.
  std::vector<std::unique_ptr<Completion>> take_waiters_of(const boost::asio::execution_context& context);

  // Cleans `share` up on the lane's thread (at once when called there, or
  // when the lane no longer runs). Thread-safe.
  void retire(std::unique_ptr<Share> share) noexcept;

 private:
  // A request of take_waiters_of, answered by the lane's thread.
  struct Drop {
    const boost::asio::execution_context* context;
    std::vector<std::unique_ptr<Completion>> completions;
    bool done = false;
  };

  void run();
  void start(std::vector<std::unique_ptr<Transfer>> incoming);
  void finish(CURL* easy, CURLcode code);
  void hand_back(Drop& drop);
  // Ends every running transfer with `code`'s description.
  void fail_running(CURLMcode code);
  // Hands the outcome over; a waiter that cannot be told (the hand-over
  // threw) is left as it is, never destroyed on this thread.
  static void deliver(std::unique_ptr<Completion> completion, Result<Response> outcome) noexcept;
  void stop_running();

  CURLM* multi_ = nullptr;

  std::mutex mutex_;
  std::condition_variable dropped_;
  // Guarded by mutex_.
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<Drop*> drops_;
  std::vector<std::unique_ptr<Share>> retired_;
  bool stopping_ = false;
  bool finished_ = false;  // the lane's thread has ended

  // Touched only by the lane's thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;

  std::jthread thread_;
};

// Started at first use; stopped when the process's static objects go. A few
// lanes share the work, since one thread can set up only some hundreds of
// TLS connections a second; each client is pinned to one lane, which runs all
// of its transfers and holds its connections. Every runtime's release ends
// the transfers whose waiters run on it (a release hook, registered at
// start).
class Engine {
 public:
  static Engine& instance();

  // False when libcurl could not be set up; then no client can be made.
  bool ok() const { return !lanes_.empty(); }

  // The lane for a new client, in turn. Only when ok().
  Lane& next_lane();

  // The TLS sessions of every client that keeps no connections and trusts
  // the roots in `roots` (a file; empty for libcurl's own): a session is
  // resumed only where the same roots verified it. It lasts as long as the
  // engine; null when libcurl cannot make it. Thread-safe.
  CURLSH* session_share(const std::string& roots);

  TrustStores& trust_stores() { return trust_stores_; }

 private:
  Engine();
  ~Engine();

  std::mutex sessions_mutex_;
  // Guarded by sessions_mutex_.
  std::map<std::string, std::unique_ptr<Share>, std::less<>> sessions_;
  TrustStores trust_stores_;
  // Declared after the shared objects, so that their handles go first.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> next_lane_{0};
};

}  // namespace sheafline::http::detail

#endif  // SHEAFLINE_HTTP_ENGINE_H_
