#include "pipeline/embed_piece.h"

#include <utility>

namespace sheafline {

// The embeddings client is not built yet: no piece gets a record.
boost::asio::awaitable<void> embed_piece(
    std::string openai_key, std::string piece,
    std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors,
    runtime::WaitGroup::Member member_in, std::shared_ptr<UploadTally> tally) {
  runtime::WaitGroup::Member member = std::move(member_in);
  (void)openai_key;
  (void)piece;
  (void)group_vectors;
  (void)tally;
  co_return;
}

}  // namespace sheafline
