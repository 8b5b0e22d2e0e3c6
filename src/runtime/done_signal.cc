/*
 * Implements the one-shot done channel over a shared DoneState. send stores the single message
 * under the mutex, and release by either end clears that end's alive flag. receive blocks on the
 * condition variable until a message is there or the sender is gone.
 */
#include "runtime/done_signal.h"

#include <cassert>
#include <utility>

namespace sheafline::runtime {

DoneSignal make_done_signal() {
  auto state = std::make_shared<detail::DoneState>();
  return DoneSignal{DoneSender(state), DoneReceiver(state)};
}

DoneSender& DoneSender::operator=(DoneSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

bool DoneSender::send(std::int32_t value) {
  assert(state_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive || state_->sent) return false;
    state_->message = value;
    state_->sent = true;
  }
  // Notified after the lock is dropped, so the woken receiver need not wait on the mutex at once.
  state_->changed.notify_all();
  return true;
}

void DoneSender::release() {
  std::shared_ptr<detail::DoneState> state = std::move(state_);
  if (!state) return;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sender_alive = false;
  }
  state->changed.notify_all();
}

DoneReceiver& DoneReceiver::operator=(DoneReceiver other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

std::optional<std::int32_t> DoneReceiver::receive() {
  assert(state_);
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock,
                       [this] { return state_->message.has_value() || !state_->sender_alive; });
  // Taking the message empties it while sent stays true, so any later send still gives false.
  return std::exchange(state_->message, std::nullopt);
}

void DoneReceiver::release() {
  std::shared_ptr<detail::DoneState> state = std::move(state_);
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->receiver_alive = false;
}

}  // namespace sheafline::runtime
