#ifndef SHEAFLINE_PIPELINE_EMBED_PIECE_H_
#define SHEAFLINE_PIPELINE_EMBED_PIECE_H_

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pinecone/vector_record.h"
#include "pipeline/upload_tally.h"
#include "runtime/async_mutex.h"
#include "runtime/wait_group.h"

namespace sheafline {

// The embedding task of one piece: appends at most one record to
// `group_vectors`, releases that lock, and only then releases `member`.
boost::asio::awaitable<void> embed_piece(
    std::string openai_key, std::string piece,
    std::shared_ptr<runtime::Guarded<std::vector<pinecone::VectorRecord>>> group_vectors,
    runtime::WaitGroup::Member member, std::shared_ptr<UploadTally> tally);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_EMBED_PIECE_H_
