#ifndef SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_
#define SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_

#include <atomic>
#include <cstdint>

namespace sheafline {

// What one upload did with its pieces, counted by the tasks that embed and
// upsert them. Made by upload_directory and shared with those tasks;
// thread-safe (every field is atomic).
struct UploadTally {
  std::atomic<std::uint64_t> upserted{0};
  std::atomic<std::uint64_t> lost_pieces{0};
  std::atomic<std::uint64_t> lost_groups{0};
};

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_
