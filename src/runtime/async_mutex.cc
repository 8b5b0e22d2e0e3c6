/*
 * Implements the asynchronous lock with an inner std::mutex guarding locked_ and the waiter queue.
 * try_lock takes a free lock, and lock() otherwise queues a Waiter and suspends. unlock passes the
 * still-taken lock straight to the oldest waiter rather than clearing locked_. In lock(), a
 * Handover guard calls abandon() when the coroutine frame ends without taking the lock it was
 * given.
 */
#include "runtime/async_mutex.h"

#include <boost/asio/this_coro.hpp>

namespace sheafline::runtime {

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already held is released before it takes over the other's.
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Lock::unlock() {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

boost::asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  if (std::optional<Lock> now = try_lock()) co_return std::move(*now);

  detail::Waiter waiter(co_await boost::asio::this_coro::executor, mutex_);
  // Declared after the waiter, so it runs before the waiter leaves.
  struct Handover {
    AsyncMutex* mutex;
    detail::Waiter* waiter;
    bool taken = false;
    ~Handover() {
      // Reached when the frame is destroyed during the wait or before its return. A waiter still
      // queued is removed; a woken one already owns the lock, so abandon passes it on.
      if (!taken) mutex->abandon(*waiter);
    }
  } handover{this, &waiter};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!locked_) {
      locked_ = true;
      handover.taken = true;
      co_return Lock(this);
    }
    waiters_.push_back(waiter);
  }
  co_await waiter.wait();
  // unlock() handed the lock over when it woke this waiter.
  handover.taken = true;
  co_return Lock(this);
}

std::optional<AsyncMutex::Lock> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Lock(this);
}

void AsyncMutex::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  unlock_locked();
}

void AsyncMutex::unlock_locked() {
  if (detail::Waiter* next = waiters_.pop_front()) {
    next->wake();  // the lock stays taken: it is next's now
  } else {
    locked_ = false;
  }
}

void AsyncMutex::abandon(detail::Waiter& waiter) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (waiter.queued()) {
    waiters_.remove(waiter);
  } else if (waiter.woken()) {
    unlock_locked();
  }
}

}  // namespace sheafline::runtime
