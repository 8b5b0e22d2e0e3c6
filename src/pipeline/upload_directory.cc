#include "pipeline/upload_directory.h"

#include <utility>

namespace sheafline {

// The walk, the cutting, the embeddings and the upserts are not built yet:
// nothing is uploaded, so nothing is counted.
boost::asio::awaitable<std::uint64_t> upload_directory(UploadArgs args, User user,
                                                       pinecone::IndexHandle index) {
  (void)args;
  (void)user;
  (void)index;
  co_return 0;
}

}  // namespace sheafline
