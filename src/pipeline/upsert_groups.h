#ifndef SHEAFLINE_PIPELINE_UPSERT_GROUPS_H_
#define SHEAFLINE_PIPELINE_UPSERT_GROUPS_H_

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "arguments/upload_args.h"
#include "pinecone/index_handle.h"
#include "pinecone/vector_record.h"
#include "pipeline/upload_tally.h"
#include "runtime/wait_group.h"

namespace sheafline {

// Upserts each group of `batch` into the index, in the namespace of `args`,
// one request per group, one after another; releases `member` when it ends.
boost::asio::awaitable<void> upsert_groups(std::vector<std::vector<pinecone::VectorRecord>> batch,
                                           std::shared_ptr<const pinecone::IndexHandle> index,
                                           std::shared_ptr<const UploadArgs> args,
                                           runtime::WaitGroup::Member member,
                                           std::shared_ptr<UploadTally> tally);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPSERT_GROUPS_H_
