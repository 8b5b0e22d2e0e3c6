/*
 * Counts a group's members under one mutex and parks coroutines that wait until the count reaches
 * zero. join() adds to the count and returns a Member. Releasing a Member calls leave(), and the
 * leave() that brings the count to zero wakes every parked waiter at once.
 */
#include "runtime/wait_group.h"

#include <cassert>
#include <optional>

#include <boost/asio/this_coro.hpp>

namespace sheafline::runtime {

void WaitGroup::Member::release() {
  // Moving group_ out first means a second release(), or the destructor after it, finds null and
  // leaves nothing.
  if (std::shared_ptr<WaitGroup> group = std::move(group_)) group->leave();
}

WaitGroup::Member WaitGroup::Member::another() const {
  return group_ ? group_->join() : Member();
}

std::shared_ptr<WaitGroup> WaitGroup::make() { return std::shared_ptr<WaitGroup>(new WaitGroup()); }

std::shared_ptr<WaitGroup> WaitGroup::make(const Executor& /*executor*/) { return make(); }

WaitGroup::Member WaitGroup::join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++members_;
  }
  return Member(shared_from_this());
}

boost::asio::awaitable<void> WaitGroup::wait() {
  std::shared_ptr<WaitGroup> self = shared_from_this();
  const Executor executor = co_await boost::asio::this_coro::executor;
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checking the count and queueing under the same lock as leave() means no wake can fall
    // between the check and the wait.
    if (members_ == 0) co_return;
    waiter.emplace(executor, mutex_);
    waiters_.push_back(*waiter);
  }
  co_await waiter->wait();
}

std::size_t WaitGroup::member_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_;
}

void WaitGroup::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  assert(members_ > 0);
  if (--members_ == 0) waiters_.wake_all();
}

}  // namespace sheafline::runtime
