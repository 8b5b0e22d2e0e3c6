#ifndef SHEAFLINE_RUNTIME_RUNTIME_H_
#define SHEAFLINE_RUNTIME_RUNTIME_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"

namespace sheafline::runtime {

// Where tasks run: an executor of a Runtime's pool.
using Executor = boost::asio::any_io_executor;

// Called by every Runtime's release(), on the releasing thread, with its
// executor, after the workers are joined and before the pool goes. A layer
// that holds handlers of the pool's tasks elsewhere (the HTTP engine) ends
// that work there and destroys those handlers, without running them, before
// it returns; it must not wait for anything outside the process.
using ReleaseHook = std::function<void(const Executor&)>;

// Registers `hook` for every later release in this process. Thread-safe.
void add_release_hook(ReleaseHook hook);

// The asynchronous runtime of the process: a pool of worker threads, one per
// logical processor, that runs every task (Boost.Asio coroutines). Tasks never
// run on the thread that built the runtime, so that thread may block (waiting
// for the end of the run) while the tasks go on.
//
// Thread-safety: executor() may be called from any thread until release();
// build, release and destruction belong to the owning thread.
class Runtime {
 public:
  // One worker per logical processor (one if the count is unknown). On
  // failure the description is "Failed building the Runtime: " followed by
  // the operating system's description of the error.
  static Result<std::unique_ptr<Runtime>> build();
  // As build(), with `worker_count` (at least 1) workers.
  static Result<std::unique_ptr<Runtime>> build(std::size_t worker_count);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Calls release().
  ~Runtime();

  // Valid until release(); every executor taken from it becomes unusable then.
  Executor executor() const;
  std::size_t worker_count() const { return worker_count_; }

  // Ends the runtime:
  // 1. No handler starts any more: every unfinished task is cancelled at its
  //    next suspension point. A task that is running goes on until it
  //    suspends, so a task inside a blocking step finishes that step first.
  // 2. Joins every worker thread.
  // 3. Destroys, on the calling thread, the frames of the tasks that were left
  //    suspended, so they release what they hold (destructors run, in the
  //    usual unwinding order of each frame). This covers frames suspended on
  //    this layer's own primitives (lock, channel, wait group, pause) too:
  //    their waits are operations of the pool, like timers. A primitive woken
  //    from such a destructor wakes nobody: no frame is resumed. Destructors
  //    that run here must not start tasks.
  // Idempotent. Must not be called from a task (it would join its own thread).
  void release();

 private:
  explicit Runtime(std::size_t worker_count);

  std::size_t worker_count_;
  // Set until release(). The pool starts no threads of its own: workers_
  // attach to it, so that a worker that cannot be started is a clean failure.
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> workers_;
};

}  // namespace sheafline::runtime

#endif  // SHEAFLINE_RUNTIME_RUNTIME_H_
