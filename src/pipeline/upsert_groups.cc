#include "pipeline/upsert_groups.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/one_line.h"
#include "runtime/failure.h"

namespace sheafline {

boost::asio::awaitable<void> upsert_groups(
    std::vector<std::vector<pinecone::VectorRecord>> batch_in,
    std::shared_ptr<const pinecone::IndexHandle> index_in,
    std::shared_ptr<const UploadArgs> args_in, runtime::WaitGroup::Member member_in,
    std::shared_ptr<UploadTally> tally_in) {
  // The member is the last local, so it goes first, before the references.
  const std::shared_ptr<UploadTally> tally = std::move(tally_in);
  const std::shared_ptr<const UploadArgs> args = std::move(args_in);
  const std::shared_ptr<const pinecone::IndexHandle> index = std::move(index_in);
  std::vector<std::vector<pinecone::VectorRecord>> batch = std::move(batch_in);
  runtime::WaitGroup::Member member = std::move(member_in);

  for (std::vector<pinecone::VectorRecord>& group : batch) {
    const std::uint64_t records = group.size();
    std::string name_space = args->namespace_;
    Result<std::uint64_t> upserted =
        co_await index->upsert(std::move(name_space), std::move(group));
    if (upserted.ok()) {
      tally->upserted += records;
      continue;
    }
    runtime::write_error_line(
        fmt::format("Failed to upload to index: {}\n", one_line(upserted.error().description)));
    ++tally->lost_groups;
  }
  member.release();
}

}  // namespace sheafline
