#include "runtime/waiter.h"

#include <cassert>
#include <chrono>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace sheafline::runtime::detail {

Waiter::Waiter(const Executor& executor, std::mutex& owner_mutex)
    : timer_(executor, std::chrono::steady_clock::time_point::max()), owner_mutex_(&owner_mutex) {}

Waiter::~Waiter() { leave_queue(); }

void Waiter::leave_queue() {
  std::lock_guard<std::mutex> lock(*owner_mutex_);
  if (queue_ != nullptr) queue_->remove(*this);
}

boost::asio::awaitable<void> Waiter::wait() {
  {
    std::lock_guard<std::mutex> lock(*owner_mutex_);
    if (woken_) co_return;
  }
  boost::system::error_code ended;  // aborted when woken: the flag tells
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ended);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        // Runs once the coroutine is suspended. Starting the wait under the
        // owner's mutex orders it against wake(): a wake before it has set
        // the expiry into the past, a wake after it cancels it.
        std::lock_guard<std::mutex> lock(*owner_mutex_);
        timer_.async_wait(std::move(handler));
      },
      token);
  std::lock_guard<std::mutex> lock(*owner_mutex_);
  if (!woken_) {
    if (queue_ != nullptr) queue_->remove(*this);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

void Waiter::wake() {
  assert(queue_ == nullptr);
  woken_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point::min());
}

WaitQueue::~WaitQueue() {
  // An owner goes before its waiters only when that contract is broken;
  // detached, they at least point at no freed queue.
  assert(empty());
  while (pop_front() != nullptr) {
  }
}

void WaitQueue::push_back(Waiter& waiter) {
  assert(waiter.queue_ == nullptr);
  waiter.queue_ = this;
  waiter.previous_ = tail_;
  waiter.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
}

Waiter* WaitQueue::pop_front() {
  Waiter* waiter = head_;
  if (waiter != nullptr) remove(*waiter);
  return waiter;
}

void WaitQueue::remove(Waiter& waiter) {
  assert(waiter.queue_ == this);
  if (waiter.previous_ != nullptr) {
    waiter.previous_->next_ = waiter.next_;
  } else {
    head_ = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->previous_ = waiter.previous_;
  } else {
    tail_ = waiter.previous_;
  }
  waiter.queue_ = nullptr;
  waiter.previous_ = nullptr;
  waiter.next_ = nullptr;
}

void WaitQueue::wake_all() {
  while (Waiter* waiter = pop_front()) waiter->wake();
}

}  // namespace sheafline::runtime::detail
