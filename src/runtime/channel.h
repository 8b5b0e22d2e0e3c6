#ifndef SHEAFLINE_RUNTIME_CHANNEL_H_
#define SHEAFLINE_RUNTIME_CHANNEL_H_

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"
#include "runtime/waiter.h"

// A bounded channel between tasks: any number of senders, one receiver.
//
// - Sender::send suspends while `capacity` messages are unread, and gives
//   false when the receiver is gone (a send suspended at that moment wakes
//   with false). Senders suspended on a full channel get their turns first
//   come, first served.
// - Receiver::receive suspends while no message is there and a sender exists.
//   It reports closed (nullopt) only when every sender is gone AND every
//   message sent has been received: letting the last sender go never drops
//   a buffered message.
// - Messages of one sender arrive in the order of its sends.
// - Suspended calls are resumed through their own coroutine's executor,
//   never on the stack of the task that woke them.
//
// Thread-safety: the ends may live on different threads; one end object is
// used by one task at a time. The shared state lives until the last end
// (and the last call in progress) is gone.
//
// A task that holds a sender and a wait-group member: see task.h for how it
// releases the member first and the sender last.
namespace sheafline::runtime {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity_in) : capacity(capacity_in) {}

  // A send that waits for room; its message waits here with it.
  struct PendingSend : Waiter {
    PendingSend(const Executor& executor, std::mutex& owner_mutex, T message)
        : Waiter(executor, owner_mutex), value(std::move(message)) {}
    PendingSend(const PendingSend&) = delete;
    PendingSend& operator=(const PendingSend&) = delete;
    ~PendingSend() { leave_queue(); }  // before `value` goes: a receive reads it
    std::optional<T> value;  // moved into the buffer when delivered
    bool delivered = false;
  };

  // With the mutex held, after a message has left the buffer: the oldest
  // suspended send, if any, puts its message in the freed place.
  void admit_waiting_send() {
    if (Waiter* waiter = waiting_sends.pop_front()) {
      auto* send = static_cast<PendingSend*>(waiter);
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access) a parked send holds its message
      buffer.push_back(std::move(*send->value));
      send->value.reset();
      send->delivered = true;
      send->wake();
    }
  }

  const std::size_t capacity;
  std::mutex mutex;
  // Guarded by mutex.
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue waiting_receives;
  WaitQueue waiting_sends;  // of PendingSend
};

}  // namespace detail

template <typename T>
struct ChannelEnds;

template <typename T>
ChannelEnds<T> make_channel(const Executor& executor, std::size_t capacity = 100);

// The sending end. Copyable: each copy counts as a sender until it is
// destroyed, moved from or released.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // True once `value` is in the channel (it may have waited for room);
  // false, with `value` dropped, when the receiver is gone.
  boost::asio::awaitable<bool> send(T value);

  // Stops counting as a sender now: the last one closes the channel.
  void release();

 private:
  friend ChannelEnds<T> make_channel<T>(const Executor&, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Move-only. When it is gone, sends fail and the
// messages still buffered are dropped.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message, or nullopt once the channel is closed: every sender
  // gone and every message received.
  boost::asio::awaitable<std::optional<T>> receive();

  // Lets the channel go now, as the destructor does.
  void release();

 private:
  friend ChannelEnds<T> make_channel<T>(const Executor&, std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A new channel with one sender and the receiver. `capacity` (at least 1) is
// the number of unread messages that it holds before a send waits. Suspended
// calls resume through their own executor, so `executor` only names the
// runtime that the channel serves.
template <typename T>
ChannelEnds<T> make_channel([[maybe_unused]] const Executor& executor, std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return ChannelEnds<T>{Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
boost::asio::awaitable<bool> Sender<T>::send(T value) {
  assert(state_);
  // The frame's own reference: the state outlives a suspended send.
  std::shared_ptr<detail::ChannelState<T>> state = state_;
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::optional<typename detail::ChannelState<T>::PendingSend> pending;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->receiver_alive) co_return false;
    if (state->waiting_sends.empty() && state->buffer.size() < state->capacity) {
      state->buffer.push_back(std::move(value));
      if (detail::Waiter* receive = state->waiting_receives.pop_front()) receive->wake();
      co_return true;
    }
    pending.emplace(executor, state->mutex, std::move(value));
    state->waiting_sends.push_back(*pending);
  }
  co_await pending->wait();
  co_return pending->delivered;
}

template <typename T>
void Sender<T>::release() {
  std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (--state->senders == 0) state->waiting_receives.wake_all();
}

template <typename T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::receive() {
  assert(state_);
  std::shared_ptr<detail::ChannelState<T>> state = state_;
  const Executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<detail::Waiter> waiter;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->buffer.empty()) {
        std::optional<T> message(std::move(state->buffer.front()));
        state->buffer.pop_front();
        state->admit_waiting_send();
        co_return std::move(message);
      }
      if (state->senders == 0) co_return std::nullopt;
      waiter.emplace(executor, state->mutex);
      state->waiting_receives.push_back(*waiter);
    }
    co_await waiter->wait();
  }
}

template <typename T>
void Receiver<T>::release() {
  std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
  if (!state) return;
  std::deque<T> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(state->mutex);
  state->receiver_alive = false;
  dropped.swap(state->buffer);
  // Their messages stay in their own frames, which drop them.
  state->waiting_sends.wake_all();
}

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_CHANNEL_H_
