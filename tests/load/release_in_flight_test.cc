// The runtime released while 100 embeddings wait on a service that never
// answers: the release ends without waiting for the service, every task's
// frame is destroyed without being resumed (it appends no record, and its
// piece counts as lost, never silently dropped), and nothing leaks (the
// sanitizer build checks that).

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pinecone/vector_record.h"
#include "pipeline/embed_piece.h"
#include "pipeline/upload_tally.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"
#include "runtime/wait_group.h"
#include "standins/demo.h"
#include "standins/standins.h"
#include "support/environment.h"

namespace sheafline {
namespace {

using namespace std::chrono_literals;

constexpr int kInFlight = 100;
constexpr auto kLimit = 60s;  // far below the held replies' delay

TEST(ReleaseInFlightTest, ReleaseEndsAHundredEmbeddingsAtOnce) {
  standins::Standins services;
  for (const auto& [name, value] : services.settings()) testing::set_environment(name, value);
  standins::Fault held;
  held.endpoint = "embeddings";
  held.delay_ms = 600'000;
  services.add_fault(held);

  Result<std::unique_ptr<runtime::Runtime>> built = runtime::Runtime::build();
  ASSERT_TRUE(built.ok()) << built.error().description;
  std::unique_ptr<runtime::Runtime> runtime = std::move(built).value();
  auto group_vectors = std::make_shared<runtime::Guarded<std::vector<pinecone::VectorRecord>>>();
  auto tally = std::make_shared<UploadTally>();
  std::shared_ptr<runtime::WaitGroup> group = runtime::WaitGroup::make(runtime->executor());
  for (int i = 0; i < kInFlight; ++i) {
    boost::asio::co_spawn(runtime->executor(),
                          embed_piece(std::string(standins::kDemoOpenAIApiKey), fmt::format("piece {}", i),
                                      group_vectors, group->join(), tally),
                          boost::asio::detached);
  }
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       services.requests().size() < kInFlight && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(services.requests().size(), static_cast<std::size_t>(kInFlight));

  std::future<void> release = std::async(std::launch::async, [&runtime] { runtime->release(); });
  ASSERT_EQ(release.wait_for(kLimit), std::future_status::ready) << "release waited for the service";
  EXPECT_EQ(group_vectors.use_count(), 1) << "a task's frame was not destroyed";
  EXPECT_EQ(tally->lost_pieces.load(), static_cast<std::uint64_t>(kInFlight));
  EXPECT_EQ(tally->upserted.load(), 0u);
}

}  // namespace
}  // namespace sheafline
