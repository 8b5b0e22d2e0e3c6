#include "pipeline/upsert_groups.h"

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/one_line.h"
#include "runtime/failure.h"

namespace sheafline {

namespace {

// Counts the groups that never had their outcome as lost, so a failure that
// ends the task (reported by the runtime) ends the run as lost data too.
struct UnsentGroups {
  UploadTally& tally;
  std::size_t left;

  UnsentGroups(UploadTally& counted, std::size_t groups) : tally(counted), left(groups) {}
  UnsentGroups(const UnsentGroups&) = delete;
  UnsentGroups& operator=(const UnsentGroups&) = delete;
  ~UnsentGroups() { tally.lost_groups += left; }
};

}  // namespace

boost::asio::awaitable<void> upsert_groups(
    std::vector<std::vector<pinecone::VectorRecord>> batch_in,
    std::shared_ptr<const pinecone::IndexHandle> index_in,
    std::shared_ptr<const UploadArgs> args_in, runtime::WaitGroup::Member member_in,
    std::shared_ptr<UploadTally> tally_in) {
  // The member goes first, before the references; only the count of unsent
  // groups goes before it.
  const std::shared_ptr<UploadTally> tally = std::move(tally_in);
  const std::shared_ptr<const UploadArgs> args = std::move(args_in);
  const std::shared_ptr<const pinecone::IndexHandle> index = std::move(index_in);
  std::vector<std::vector<pinecone::VectorRecord>> batch = std::move(batch_in);
  runtime::WaitGroup::Member member = std::move(member_in);
  // Declared after the member, so that the count is made before it goes.
  UnsentGroups unsent(*tally, batch.size());

  for (std::vector<pinecone::VectorRecord>& group : batch) {
    const std::uint64_t records = group.size();
    std::string name_space = args->namespace_;
    Result<std::uint64_t> upserted =
        co_await index->upsert(std::move(name_space), std::move(group));
    --unsent.left;
    if (upserted.ok()) {
      tally->upserted += records;
      continue;
    }
    runtime::write_error_line(
        fmt::format("Failed to upload to index: {}\n", one_line(upserted.error().description)));
    ++tally->lost_groups;
  }
}

}  // namespace sheafline
