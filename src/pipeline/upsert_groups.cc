#include "pipeline/upsert_groups.h"

#include <utility>

namespace sheafline {

// The upsert request is not built yet: nothing is sent.
boost::asio::awaitable<void> upsert_groups(std::vector<std::vector<pinecone::VectorRecord>> batch,
                                           std::shared_ptr<const pinecone::IndexHandle> index,
                                           std::shared_ptr<const UploadArgs> args,
                                           runtime::WaitGroup::Member member_in,
                                           std::shared_ptr<UploadTally> tally) {
  runtime::WaitGroup::Member member = std::move(member_in);
  (void)batch;
  (void)index;
  (void)args;
  (void)tally;
  co_return;
}

}  // namespace sheafline
