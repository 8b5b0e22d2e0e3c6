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
  // Kept files that could not be cut whole, and directories that the walk
  // could not list whole.
  std::atomic<std::uint64_t> skipped_files{0};
  std::atomic<std::uint64_t> skipped_directories{0};
  // Tasks of the upload that ended with a failure report, whatever they held.
  std::atomic<std::uint64_t> failed_tasks{0};
};

// What one upload ended with: the tally, read once every task has ended.
struct UploadOutcome {
  std::uint64_t upserted = 0;
  std::uint64_t lost_pieces = 0;
  std::uint64_t lost_groups = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t skipped_directories = 0;
  std::uint64_t failed_tasks = 0;

  // Whether any data of the tree may not have reached the index.
  bool lost_any() const {
    return lost_pieces != 0 || lost_groups != 0 || skipped_files != 0 ||
           skipped_directories != 0 || failed_tasks != 0;
  }

  static UploadOutcome read(const UploadTally& tally) {
    return UploadOutcome{tally.upserted.load(),      tally.lost_pieces.load(),
                         tally.lost_groups.load(),   tally.skipped_files.load(),
                         tally.skipped_directories.load(), tally.failed_tasks.load()};
  }
};

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_TALLY_H_
