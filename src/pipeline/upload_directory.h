#ifndef SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_
#define SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "account/user.h"
#include "arguments/upload_args.h"
#include "pinecone/index_handle.h"

namespace sheafline {

// Uploads the directory of `args` into the index and returns the number of
// vector records handed over for upserting. Runs inside the calling task.
boost::asio::awaitable<std::uint64_t> upload_directory(UploadArgs args, User user,
                                                       pinecone::IndexHandle index);

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_UPLOAD_DIRECTORY_H_
