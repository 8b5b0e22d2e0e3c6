#ifndef SHEAFLINE_RUNTIME_WAITER_H_
#define SHEAFLINE_RUNTIME_WAITER_H_

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.h"

// The parking place that the lock, the channel and the wait group share.
// Not for use outside this folder.
namespace sheafline::runtime::detail {

class WaitQueue;

// One coroutine parked in a queue of an owner (a lock, a channel, a wait
// group) until the owner wakes it. The owner's std::mutex guards the queue
// and the waiter's state.
//
// The wait is a wait on a timer that only wake() ends. So it is an operation
// of the executor's pool like any other: the resumption is posted through
// the parked coroutine's own executor (never run on the waker's stack), and
// a released Runtime destroys a parked frame like any other suspended frame.
//
// Lives in the parked coroutine's frame; the owner must outlive it. A waiter
// still queued when it goes (its frame destroyed by a released Runtime, or an
// exception before wait()) leaves its queue. Its destructor takes the owner's
// mutex, so it must not be destroyed by a thread that holds that mutex.
class Waiter {
 public:
  Waiter(const Executor& executor, std::mutex& owner_mutex);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Completes once wake() has been called, at once if it already was. Call
  // it without the owner's mutex; on return everything that the waker wrote
  // under that mutex is visible. If the awaiting operation is cancelled
  // before a wake, the waiter leaves its queue and
  // boost::system::system_error(operation_aborted) is thrown.
  boost::asio::awaitable<void> wait();

  // Leaves the queue if still in it, taking the owner's mutex for it. The
  // destructor does this; a derived waiter whose own members a waker reads
  // calls it first thing in its destructor.
  void leave_queue();

  // With the owner's mutex held. A waker takes the waiter out of its queue
  // first (WaitQueue::pop_front).
  void wake();
  bool woken() const { return woken_; }
  bool queued() const { return queue_ != nullptr; }

 private:
  friend class WaitQueue;

  boost::asio::steady_timer timer_;
  std::mutex* owner_mutex_;
  // Guarded by *owner_mutex_.
  bool woken_ = false;
  WaitQueue* queue_ = nullptr;
  Waiter* previous_ = nullptr;
  Waiter* next_ = nullptr;
};

// First in, first out list of waiters, guarded by its owner's mutex. It does
// not own them.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  bool empty() const { return head_ == nullptr; }
  void push_back(Waiter& waiter);
  // The first waiter, taken out of the queue (not woken), or null.
  Waiter* pop_front();
  void remove(Waiter& waiter);
  // Takes every waiter out and wakes it.
  void wake_all();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace sheafline::runtime::detail

#endif  // SHEAFLINE_RUNTIME_WAITER_H_
