#ifndef SHEAFLINE_PIPELINE_SHARED_LISTS_H_
#define SHEAFLINE_PIPELINE_SHARED_LISTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pinecone/vector_record.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"

namespace sheafline {

// The lists and channels that the upload's tasks share. Each list is reached
// only through its lock and is shared as a std::shared_ptr.

// Pieces cut from files, waiting to be embedded.
using PendingPieces = runtime::Guarded<std::vector<std::string>>;
// One group's records, appended to by its embedding tasks.
using GroupVectors = runtime::Guarded<std::vector<pinecone::VectorRecord>>;
// Groups of records, finished and waiting to be upserted.
using FinishedGroups = runtime::Guarded<std::vector<std::vector<pinecone::VectorRecord>>>;

// A tick: "something is ready". Its value (always 1) is never read.
using Tick = std::int32_t;
inline constexpr Tick kTick = 1;
inline constexpr std::size_t kTickCapacity = 100;

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_SHARED_LISTS_H_
