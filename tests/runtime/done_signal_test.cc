/*
 * Tests the one-shot DoneSignal, whose sender delivers at most one int32 to a receiver that blocks
 * in receive(). The receiver gets the value, or nullopt once the sender is gone without sending. A
 * Watchdog bounds each blocking receive, so a lost message ends the process instead of stalling
 * the run.
 */
#include "runtime/done_signal.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using testing::Watchdog;

TEST(DoneSignalTest, TheReceiverGetsTheValueSentFromAnotherThread) {
  // Zero, a negative value and the int32 maximum are included, so the optional must carry the
  // exact value and not just a flag.
  static constexpr std::int32_t kValues[] = {1, 0, -7, std::numeric_limits<std::int32_t>::max()};
  for (const std::int32_t value : kValues) {
    SCOPED_TRACE(fmt::format("value {}", value));
    DoneSignal signal = make_done_signal();
    bool sent = false;
    std::jthread sender(
        [&sent, value, done = std::move(signal.sender)]() mutable { sent = done.send(value); });
    Watchdog watchdog("receive");
    EXPECT_EQ(signal.receiver.receive(), std::optional<std::int32_t>(value));
    // `sent` is written on the other thread, so the join must come before it is read.
    sender.join();
    EXPECT_TRUE(sent);
  }
}

TEST(DoneSignalTest, TheReceiverGetsNothingWhenTheSenderGoesWithoutSending) {
  DoneSignal signal = make_done_signal();
  // release() ends the sender without a value, which is what closes the receiver.
  std::jthread sender([done = std::move(signal.sender)]() mutable { done.release(); });
  Watchdog watchdog("receive");
  EXPECT_EQ(signal.receiver.receive(), std::nullopt);
  EXPECT_EQ(signal.receiver.receive(), std::nullopt);  // stays closed
}

TEST(DoneSignalTest, TheMessageOutlivesItsSenderAndIsTakenOnce) {
  DoneSignal signal = make_done_signal();
  EXPECT_TRUE(signal.sender.send(1));
  EXPECT_FALSE(signal.sender.send(2));  // one message only
  // The value was sent before the release, so it must still reach the receiver.
  signal.sender.release();
  Watchdog watchdog("receive");
  EXPECT_EQ(signal.receiver.receive(), std::optional<std::int32_t>(1));
  // The one message was already taken, so the closed channel now gives nothing.
  EXPECT_EQ(signal.receiver.receive(), std::nullopt);
}

TEST(DoneSignalTest, ASendFailsWithoutWaitingWhenTheReceiverIsGone) {
  DoneSignal signal = make_done_signal();
  signal.receiver.release();
  // There is no Watchdog here because send must return false at once, not block.
  EXPECT_FALSE(signal.sender.send(1));
}

}  // namespace
}  // namespace sheafline::runtime
