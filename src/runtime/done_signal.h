#ifndef SHEAFLINE_RUNTIME_DONE_SIGNAL_H_
#define SHEAFLINE_RUNTIME_DONE_SIGNAL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// A one-message channel between threads for the end of a run: the sender
// lives in a task, the receiver on a thread outside the runtime (the main
// thread), which blocks in receive(). A blocking wait is right there: that
// thread runs no tasks.
namespace sheafline::runtime {

namespace detail {

struct DoneState {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::optional<std::int32_t> message;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

struct DoneSignal;
DoneSignal make_done_signal();

// Move-only. Destroying (or releasing) it without a send closes the channel
// for the receiver.
class DoneSender {
 public:
  DoneSender(DoneSender&& other) noexcept = default;
  DoneSender& operator=(DoneSender other) noexcept;
  DoneSender(const DoneSender&) = delete;
  ~DoneSender() { release(); }

  // Never waits. True when the message is delivered; false when the receiver
  // is gone or a message was sent already (the channel holds one).
  bool send(std::int32_t value);
  void release();

 private:
  friend DoneSignal make_done_signal();
  explicit DoneSender(std::shared_ptr<detail::DoneState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DoneState> state_;
};

// Move-only.
class DoneReceiver {
 public:
  DoneReceiver(DoneReceiver&& other) noexcept = default;
  DoneReceiver& operator=(DoneReceiver other) noexcept;
  DoneReceiver(const DoneReceiver&) = delete;
  ~DoneReceiver() { release(); }

  // Blocks the calling thread until the message arrives (its value) or the
  // sender is gone without sending (nullopt). The message is taken: a later
  // call gives nullopt once the sender is gone.
  std::optional<std::int32_t> receive();
  void release();

 private:
  friend DoneSignal make_done_signal();
  explicit DoneReceiver(std::shared_ptr<detail::DoneState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DoneState> state_;
};

struct DoneSignal {
  DoneSender sender;
  DoneReceiver receiver;
};

DoneSignal make_done_signal();

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_DONE_SIGNAL_H_
