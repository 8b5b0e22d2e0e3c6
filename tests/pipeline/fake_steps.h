#ifndef SHEAFLINE_TESTS_PIPELINE_FAKE_STEPS_H_
#define SHEAFLINE_TESTS_PIPELINE_FAKE_STEPS_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pinecone/vector_record.h"
#include "pipeline/shared_lists.h"
#include "runtime/task.h"
#include "runtime/wait_group.h"

namespace sheafline::testing {

// A record standing for an embedding of `piece`.
inline pinecone::VectorRecord record_of(const std::string& piece) {
  return pinecone::VectorRecord{"id-" + piece, {1.0F}, std::nullopt,
                                std::map<std::string, std::string>{{"content", piece}}};
}

// An embedding task without network: appends the piece's record (when
// `succeeds`) and then releases its member, as the real task does.
inline boost::asio::awaitable<void> fake_embed(std::string piece,
                                               std::shared_ptr<GroupVectors> group_vectors,
                                               runtime::WaitGroup::Member member_in, bool succeeds) {
  runtime::WaitGroup::Member member = std::move(member_in);
  if (!succeeds) co_return;
  runtime::Locked<std::vector<pinecone::VectorRecord>> vectors = co_await group_vectors->lock();
  vectors->push_back(record_of(piece));
}

// Starts fake_embed for every piece and keeps the pieces in the order of
// their starts. Thread-safe.
class EmbeddingRecorder {
 public:
  explicit EmbeddingRecorder(bool succeeds = true) : succeeds_(succeeds) {}

  void start(const runtime::Executor& executor, std::string piece,
             std::shared_ptr<GroupVectors> group_vectors, runtime::WaitGroup::Member member) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pieces_.push_back(piece);
    }
    runtime::start_task(executor,
                        fake_embed(std::move(piece), std::move(group_vectors), std::move(member),
                                   succeeds_),
                        "fake_embed");
  }
  std::vector<std::string> pieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
  }

 private:
  const bool succeeds_;
  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;  // guarded by mutex_
};

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_PIPELINE_FAKE_STEPS_H_
