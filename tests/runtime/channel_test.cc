/*
 * Tests the bounded channel made by make_channel. Buffered messages come out before closure is
 * reported, and each of many senders on many threads delivers in order. A send waiting for room
 * goes on once the receiver takes a message, sends get false once the receiver is released, and
 * releasing the receiver drops what was buffered. Single-worker runtimes and WaitGroup arrival
 * members fix the interleavings that the step-by-step tests rely on.
 */
#include "runtime/channel.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/task.h"
#include "runtime/wait_group.h"
#include "runtime_test_support.h"

namespace sheafline::runtime {
namespace {

using boost::asio::awaitable;
using testing::build_runtime;
using testing::run_to_end;

// Fills the channel through `senders` copies of the sender, lets every sender
// go, then receives until closed.
awaitable<std::vector<int>> fill_close_drain(std::size_t capacity, int senders) {
  ChannelEnds<int> ends = make_channel<int>(co_await boost::asio::this_coro::executor, capacity);
  std::vector<Sender<int>> copies(static_cast<std::size_t>(senders), ends.sender);
  // Only the copies hold the sending side now, so clearing them later is what closes the channel.
  ends.sender.release();
  // Exactly capacity messages fill the buffer without any send waiting. Copies take turns: with
  // capacity 5 and 3 senders, copies 0,1,2,0,1 send 0 through 4.
  for (std::size_t i = 0; i < capacity; ++i) {
    const bool sent = co_await copies[i % copies.size()].send(static_cast<int>(i));
    // -1 can never equal the expected run of 0 upward, so a failed send fails the case.
    if (!sent) co_return std::vector<int>{-1};
  }
  copies.clear();
  std::vector<int> received;
  // The loop ends only when receive gives an empty optional, which must come after every buffered
  // message.
  while (std::optional<int> message = co_await ends.receiver.receive())
    received.push_back(*message);
  // Closed stays closed.
  if (co_await ends.receiver.receive()) received.push_back(-2);
  co_return received;
}

TEST(ChannelTest, ReportsClosedOnlyAfterTheLastBufferedMessage) {
  struct Case {
    std::size_t capacity;
    int senders;
  };
  static constexpr Case kCases[] = {{1, 1}, {5, 1}, {5, 3}, {100, 7}};
  std::unique_ptr<Runtime> runtime = build_runtime();
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("capacity {}, {} senders", c.capacity, c.senders));
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.capacity; ++i) expected.push_back(static_cast<int>(i));
    EXPECT_EQ(run_to_end(*runtime, fill_close_drain(c.capacity, c.senders)), expected);
  }
}

struct Message {
  int sender;
  int sequence;
};

awaitable<void> send_all(Sender<Message> sender, int number, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await sender.send(Message{number, i})) throw std::runtime_error("receiver gone");
  }
}

// Per sender: how many arrived, and whether they came in order.
awaitable<std::map<int, int>> receive_all(Receiver<Message> receiver) {
  std::map<int, int> next;
  while (std::optional<Message> message = co_await receiver.receive()) {
    // A sender's first message creates its entry at 0, so each sender's sequence must start at 0
    // and rise by one. The finished map holds each sender's count.
    int& expected = next[message->sender];
    // The {-1: sender} map can never equal the expected map.
    if (message->sequence != expected) co_return std::map<int, int>{{-1, message->sender}};
    ++expected;
  }
  co_return next;
}

TEST(ChannelTest, ManySendersOnManyThreadsDeliverEverythingOnceInOrder) {
  constexpr int kSenders = 16;
  constexpr int kEach = 1000;
  std::unique_ptr<Runtime> runtime = build_runtime();
  const Executor executor = runtime->executor();
  // A capacity of 8 against 16000 messages makes senders wait for room again and again across
  // threads.
  ChannelEnds<Message> ends = make_channel<Message>(executor, 8);
  for (int s = 0; s < kSenders; ++s)
    start_task(executor, send_all(ends.sender, s, kEach), "send_all");
  // The tasks' copies keep the channel open, so receive_all ends only after the last send_all has
  // finished and dropped its copy.
  ends.sender.release();
  std::map<int, int> expected;
  for (int s = 0; s < kSenders; ++s) expected[s] = kEach;
  EXPECT_EQ(run_to_end(*runtime, receive_all(std::move(ends.receiver))), expected);
}

struct Steps {
  std::atomic<bool> second_sent{false};
  std::optional<bool> second_result;  // written by the sender, read after the group's wait
};

// Sends 1, which fills the channel, then 2, which must wait. `arrival` goes
// just before the second send: on one worker whoever waits for it resumes
// once the send is parked.
awaitable<void> send_two(Sender<int> sender, std::shared_ptr<Steps> steps,
                         WaitGroup::Member arrival, WaitGroup::Member member) {
  WaitGroup::Member held = std::move(member);
  co_await sender.send(1);
  arrival.release();
  // Capacity 1 is already taken by message 1, so this send parks until the receiver takes it.
  steps->second_result = co_await sender.send(2);
  steps->second_sent = true;
}

awaitable<std::vector<int>> take_while_a_send_waits() {
  const Executor executor = co_await boost::asio::this_coro::executor;
  ChannelEnds<int> ends = make_channel<int>(executor, 1);
  auto steps = std::make_shared<Steps>();
  std::shared_ptr<WaitGroup> arrived = WaitGroup::make();
  std::shared_ptr<WaitGroup> done = WaitGroup::make();
  start_task(executor, send_two(std::move(ends.sender), steps, arrived->join(), done->join()),
             "send_two");
  co_await arrived->wait();
  std::vector<int> seen;
  // 0 records that the second send was still parked when arrival let this task resume.
  seen.push_back(steps->second_sent ? -1 : 0);  // still waiting for room
  seen.push_back((co_await ends.receiver.receive()).value_or(-2));
  co_await done->wait();  // the taken place let the second send through
  seen.push_back(steps->second_result == std::optional<bool>(true) ? 1 : -3);
  seen.push_back((co_await ends.receiver.receive()).value_or(-2));
  // The moved-in sender went away when send_two finished, so the channel is closed and the empty
  // optional gives -4.
  seen.push_back((co_await ends.receiver.receive()).value_or(-4));  // closed: -4
  co_return seen;
}

TEST(ChannelTest, ASendWaitingForRoomGoesOnWhenTheReceiverTakesOne) {
  // With one worker, arrival's release resumes the waiter only after the sender has parked.
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  EXPECT_EQ(run_to_end(*runtime, take_while_a_send_waits()), (std::vector<int>{0, 1, 1, 2, -4}));
}

awaitable<bool> drop_receiver_while_a_send_waits() {
  const Executor executor = co_await boost::asio::this_coro::executor;
  ChannelEnds<int> ends = make_channel<int>(executor, 1);
  auto steps = std::make_shared<Steps>();
  std::shared_ptr<WaitGroup> arrived = WaitGroup::make();
  std::shared_ptr<WaitGroup> done = WaitGroup::make();
  // The kept copy holds the channel open, so the later send fails because the receiver is gone,
  // not because the channel closed.
  Sender<int> kept = ends.sender;
  start_task(executor, send_two(std::move(ends.sender), steps, arrived->join(), done->join()),
             "send_two");
  co_await arrived->wait();
  const bool was_waiting = !steps->second_sent;
  // Released while the second send is parked; that send must then return false.
  ends.receiver.release();
  co_await done->wait();
  const bool later_send = co_await kept.send(3);
  co_return was_waiting && steps->second_result == std::optional<bool>(false) && !later_send;
}

TEST(ChannelTest, SendsGetFalseOnceTheReceiverIsGoneAlsoAWaitingOne) {
  std::unique_ptr<Runtime> runtime = build_runtime(1);
  EXPECT_TRUE(run_to_end(*runtime, drop_receiver_while_a_send_waits()));
}

awaitable<long> buffered_messages_left(std::shared_ptr<int> tracked) {
  ChannelEnds<std::shared_ptr<int>> ends =
      make_channel<std::shared_ptr<int>>(co_await boost::asio::this_coro::executor, 4);
  // Three sends into capacity 4 never wait, so use_count reaches 4.
  for (int i = 0; i < 3; ++i) co_await ends.sender.send(tracked);
  // Dropping the buffered copies leaves only tracked's own reference, so the count is 1.
  ends.receiver.release();
  co_return tracked.use_count();
}

TEST(ChannelTest, AGoneReceiverDropsTheBufferedMessages) {
  std::unique_ptr<Runtime> runtime = build_runtime();
  EXPECT_EQ(run_to_end(*runtime, buffered_messages_left(std::make_shared<int>(7))), 1);
}

}  // namespace
}  // namespace sheafline::runtime
