#include "http/retry.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.h"

namespace sheafline::http {
namespace {

using testing::set_environment;
using testing::unset_environment;
using namespace std::chrono_literals;

Result<Response> reply(long status, std::vector<Header> headers = {}, std::string body = {}) {
  return Response{status, std::move(headers), std::move(body)};
}

TEST(RetryTest, WhichOutcomesAreTriedAgain) {
  struct Case {
    const char* name;
    Result<Response> outcome;
    bool transient;
  };
  const std::string quota =
      R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})";
  const Case cases[] = {
      {"transport failure", Error{"POST https://a/b: Couldn't connect to server"}, true},
      {"429", reply(429, {}, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})"), true},
      {"429 out of quota", reply(429, {}, quota), false},
      {"500", reply(500), true},
      {"502", reply(502), true},
      {"503", reply(503), true},
      {"504", reply(504), true},
      {"505", reply(505), false},
      {"200", reply(200), false},
      {"201", reply(201), false},
      {"400", reply(400), false},
      {"401", reply(401), false},
      {"404", reply(404), false},
      {"503 mentioning the quota", reply(503, {}, quota), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient(c.outcome), c.transient);
  }
}

TEST(RetryTest, WaitBeforeEachRetry) {
  RetryPolicy policy;
  policy.first_backoff = 1000ms;
  struct Case {
    const char* name;
    Result<Response> outcome;
    int retry;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"back-off 1", Error{"failed"}, 1, 1000ms},
      {"back-off 2", reply(503), 2, 2000ms},
      {"back-off 4", reply(503), 4, 8000ms},
      {"back-off capped", reply(503), 6, 30000ms},
      {"back-off far out", reply(503), 200, 30000ms},
      {"Retry-After", reply(429, {{"retry-after", "1"}}), 3, 1000ms},
      {"Retry-After 0", reply(429, {{"Retry-After", "0"}}), 1, 0ms},
      {"Retry-After with spaces", reply(503, {{"Retry-After", " 7 "}}), 1, 7000ms},
      {"Retry-After capped", reply(503, {{"Retry-After", "3600"}}), 1, 60000ms},
      {"Retry-After beyond 64 bits", reply(503, {{"Retry-After", "99999999999999999999999"}}), 1, 60000ms},
      {"Retry-After as a date", reply(503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 2, 2000ms},
      {"Retry-After negative", reply(503, {{"Retry-After", "-5"}}), 1, 1000ms},
      {"Retry-After empty", reply(503, {{"Retry-After", ""}}), 1, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay(c.outcome, c.retry, policy), c.wait);
  }
}

TEST(RetryTest, FirstBackoffFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds first;
  };
  const Case cases[] = {
      {"10", 10ms}, {"0", 0ms}, {"30000", 30000ms}, {"30001", 1000ms},
      {"-1", 1000ms}, {"10ms", 1000ms}, {"", 1000ms}, {" 10", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_environment("SHEAFLINE_RETRY_BASE_MS", c.value);
    const RetryPolicy policy = RetryPolicy::from_environment();
    EXPECT_EQ(policy.first_backoff, c.first);
    EXPECT_EQ(policy.max_retries, 4);
  }
  unset_environment("SHEAFLINE_RETRY_BASE_MS");
  EXPECT_EQ(RetryPolicy::from_environment().first_backoff, 1000ms);
}

}  // namespace
}  // namespace sheafline::http
