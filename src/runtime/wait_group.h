#ifndef SHEAFLINE_RUNTIME_WAIT_GROUP_H_
#define SHEAFLINE_RUNTIME_WAIT_GROUP_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/waiter.h"

namespace sheafline::runtime {

// A set of members held by running tasks; a wait completes as soon as no
// member is left. Take a member for a task just before starting it and hand
// it to the task, which releases it when it ends (see task.h for how a task
// releases its member before its channel sender).
//
// Thread-safety: all members may be used from any thread. The group lives
// as long as its last holder: the shared_ptr from make(), a Member, or a
// wait() in progress.
class WaitGroup : public std::enable_shared_from_this<WaitGroup> {
 public:
  // Counts as one member of its group until destroyed, moved from or
  // released. Move-only.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept = default;
    Member& operator=(Member other) noexcept {
      std::swap(group_, other.group_);
      return *this;
    }
    Member(const Member&) = delete;
    ~Member() { release(); }

    // Leaves the group now; nothing if already released.
    void release();
    // Another member of the same group, joined now; a released member gives
    // a released one.
    Member another() const;
    bool held() const { return group_ != nullptr; }

   private:
    friend class WaitGroup;
    explicit Member(std::shared_ptr<WaitGroup> group) : group_(std::move(group)) {}
    std::shared_ptr<WaitGroup> group_;
  };

  // A new group without members. Waits resume through the waiting
  // coroutine's own executor, so the executor form only names the runtime
  // that the group serves; both are the same.
  static std::shared_ptr<WaitGroup> make();
  static std::shared_ptr<WaitGroup> make(const Executor& executor);

  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds a member at once.
  Member join();
  // Completes once no member is left after the call (at once if none is),
  // even if a member joins again before the waiter runs.
  boost::asio::awaitable<void> wait();
  // The number of members now; by the time it is read it may have changed.
  std::size_t member_count() const;

 private:
  WaitGroup() = default;
  void leave();

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t members_ = 0;
  detail::WaitQueue waiters_;
};

using WaitGroupMember = WaitGroup::Member;

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_WAIT_GROUP_H_
