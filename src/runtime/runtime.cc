#include "runtime/runtime.h"

#include <cassert>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace sheafline::runtime {

namespace {

constexpr const char* kBuildFailure = "Failed building the Runtime";

Error build_error(const std::string& reason) {
  return Error{fmt::format("{}: {}", kBuildFailure, reason)};
}

struct ReleaseHooks {
  std::mutex mutex;
  std::vector<ReleaseHook> hooks;  // guarded by mutex
};

ReleaseHooks& release_hooks() {
  static ReleaseHooks hooks;
  return hooks;
}

void run_release_hooks(const Executor& executor) {
  std::vector<ReleaseHook> hooks;
  {
    ReleaseHooks& registered = release_hooks();
    std::lock_guard lock(registered.mutex);
    hooks = registered.hooks;
  }
  for (const ReleaseHook& hook : hooks) hook(executor);
}

}  // namespace

void add_release_hook(ReleaseHook hook) {
  ReleaseHooks& registered = release_hooks();
  std::lock_guard lock(registered.mutex);
  registered.hooks.push_back(std::move(hook));
}

Result<std::unique_ptr<Runtime>> Runtime::build() {
  const unsigned processors = std::thread::hardware_concurrency();
  return build(processors == 0 ? 1 : processors);
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t worker_count) {
  assert(worker_count > 0);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime(worker_count));
    // Asio's own thread start cannot stop the threads it has already started
    // when a later one fails (it would wait for them for ever), so the
    // workers are ours and attach to the pool.
    boost::asio::thread_pool* pool = runtime->pool_.get();
    runtime->workers_.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      runtime->workers_.emplace_back([pool] { pool->attach(); });
    }
  } catch (const std::system_error& e) {
    return build_error(e.code().message());
  } catch (const boost::system::system_error& e) {
    return build_error(e.code().message());
  } catch (const std::bad_alloc& e) {
    return build_error(std::error_code(ENOMEM, std::generic_category()).message());
  }
  return runtime;
}

Runtime::Runtime(std::size_t worker_count)
    : worker_count_(worker_count),
      pool_(std::make_unique<boost::asio::thread_pool>(std::size_t{0})) {}

Runtime::~Runtime() { release(); }

Executor Runtime::executor() const {
  assert(pool_ != nullptr);
  return pool_->get_executor();
}

void Runtime::release() {
  if (pool_ == nullptr) return;
  assert(!pool_->get_executor().running_in_this_thread());
  pool_->stop();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Work held outside the pool for its tasks ends now, while the pool that
  // its handlers refer to is still there.
  run_release_hooks(pool_->get_executor());
  // Shutting the pool down destroys the handlers that were never run, and
  // with them the frames of the suspended tasks.
  pool_.reset();
}

}  // namespace sheafline::runtime
