#ifndef SHEAFLINE_RUNTIME_ASYNC_MUTEX_H_
#define SHEAFLINE_RUNTIME_ASYNC_MUTEX_H_

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace sheafline::runtime {

// An asynchronous lock: a task that waits for it is suspended, its thread
// goes on running other tasks. Waiters get the lock first come, first
// served: a release hands it straight to the oldest waiter, whose coroutine
// is then resumed through its own executor (posted, never on the releasing
// thread's stack). Not recursive.
//
// Thread-safety: all members may be used from any thread. The AsyncMutex
// must outlive every Lock and every lock() in progress, and be unlocked when
// destroyed.
class AsyncMutex {
 public:
  // Holds the lock and releases it when destroyed (or on unlock()).
  // Move-only; may be handed to another task or thread.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    // Releases the lock now; nothing if it is not held.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes, holding the lock, once it is this caller's turn. Completes
  // without suspending when the lock is free.
  boost::asio::awaitable<Lock> lock();
  // The lock if it is free now, else nothing.
  std::optional<Lock> try_lock();

 private:
  void unlock();
  void unlock_locked();  // mutex_ held
  // A waiter whose frame goes away without taking the lock that it was
  // handed (or before it was handed one).
  void abandon(detail::Waiter& waiter);

  std::mutex mutex_;
  // Guarded by mutex_.
  bool locked_ = false;
  detail::WaitQueue waiters_;
};

using Lock = AsyncMutex::Lock;

template <typename T>
class Guarded;

// A T reached through a held lock; the lock goes with it. Move-only.
template <typename T>
class Locked {
 public:
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&&) noexcept = default;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // Releases the lock now; the value must not be reached any more.
  void unlock() {
    lock_.unlock();
    value_ = nullptr;
  }

 private:
  friend class Guarded<T>;
  Locked(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}

  Lock lock_;
  T* value_;
};

// A T that is reached only through its AsyncMutex. Typically shared between
// tasks as std::shared_ptr<Guarded<T>>; it must outlive every Locked<T>.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  boost::asio::awaitable<Locked<T>> lock() {
    Lock lock = co_await mutex_.lock();
    co_return Locked<T>(std::move(lock), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};  // guarded by mutex_
};

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_ASYNC_MUTEX_H_
