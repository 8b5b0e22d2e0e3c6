/*
 * Runs a child run's upload as one coroutine: the account lookup gives the key, environment and
 * index name from which the Pinecone client and then the index handle are made, the index is
 * described, and only then does upload_directory run. Each failed step throws through fail, ending
 * the task with a failure report and `done` unsent, except the description, whose failure ends the
 * process with status 1.
 */
#include "main/main_task.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "account/get_user.h"
#include "base/one_line.h"
#include "form/progress.h"
#include "pinecone/client.h"
#include "pipeline/upload_directory.h"
#include "runtime/failure.h"

namespace sheafline {
namespace {

// Ends the main task; the task's failure report names it and the task.
[[noreturn]] void fail(std::string_view failure) { throw std::runtime_error(std::string(failure)); }

}  // namespace

boost::asio::awaitable<void> run_upload(UploadArgs args, runtime::DoneSender done) {
  Result<User> user = co_await get_user(*args.key);
  if (!user.ok()) fail(fmt::format("account lookup failed: {}", user.error().description));

  Result<pinecone::Client> client = co_await pinecone::Client::open(
      user.value().PineconeApiKey, user.value().PineconeEnvironment);
  if (!client.ok()) fail(fmt::format("Pinecone client not opened: {}", client.error().description));

  Result<pinecone::IndexHandle> index = client.value().index(user.value().PineconeIndex);
  if (!index.ok()) fail(fmt::format("Pinecone index handle not made: {}", index.error().description));

  Status described = co_await index.value().describe();
  if (!described.ok()) {
    const std::string line =
        fmt::format("Invalid Pinecone Credentials: {}\n", one_line(described.error().description));
    std::fputs(line.c_str(), stderr);
    runtime::exit_process_now(1);
  }

  // The arguments, the user and the handle are moved in, so none of them may be used after this
  // line.
  const UploadOutcome outcome =
      co_await upload_directory(std::move(args), std::move(user).value(), std::move(index).value());

  form::report_progress("Progress", 1.0F);
  form::report_progress("Sub-Progress", 1.0F);
  std::fputs(fmt::format("{} vectors upserted\n", outcome.upserted).c_str(), stdout);
  std::fflush(stdout);

  // Status 1 whenever anything was lost, even though the count line and the full progress bars
  // were already written.
  const int status = outcome.lost_any() ? kLostDataStatus : kCompleteRunStatus;
  if (!done.send(status)) fail("the end of the run could not be reported to the job entry");
}

}  // namespace sheafline
