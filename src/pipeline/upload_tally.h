#ifndef SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_
#define SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_

#include <atomic>
#include <cstdint>

namespace sheafline {

// What one upload did with its pieces, counted by the tasks that embed and
// upsert them. Made by upload_directory and shared with those tasks;
// thread-safe (every field is atomic).
struct UploadTally {
  // Records of the groups that the index accepted.
  std::atomic<std::uint64_t> upserted{0};
  // Pieces whose embedding finally failed: they got no record.
  std::atomic<std::uint64_t> lost_pieces{0};
  // Groups whose upsert finally failed, with all their records.
  std::atomic<std::uint64_t> lost_groups{0};
};

// What one upload ended with: the tally, read once every task has ended.
struct UploadOutcome {
  std::uint64_t upserted = 0;
  std::uint64_t lost_pieces = 0;
  std::uint64_t lost_groups = 0;

  bool lost_any() const { return lost_pieces != 0 || lost_groups != 0; }
};

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_
