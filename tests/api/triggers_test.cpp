// The sync trigger holds one request; the clean trigger hands a request over only while its
// loop waits.
#include "api/triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace varkoll::api {
namespace {

using namespace std::chrono_literals;

TEST(SyncTrigger, OneSlot) {
  SyncTrigger t;
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Wait(0s));
  t.Put();
  EXPECT_TRUE(t.Pending());
  // A second put waits until the loop has taken the first.
  auto second = std::async(std::launch::async, [&] { t.Put(); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(t.Wait(0s));
  second.get();
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Wait(1h));
  EXPECT_FALSE(t.Pending());
  EXPECT_FALSE(t.Wait(10ms));
}

TEST(SyncTrigger, RequestEndsALongPause) {
  SyncTrigger t;
  auto waiter = std::async(std::launch::async, [&] { return t.Wait(1h); });
  t.Put();
  EXPECT_TRUE(waiter.get());
}

TEST(CleanTrigger, HandOverWaitsForTheWaitingLoop) {
  CleanTrigger t;
  std::atomic<bool> handed{false};
  auto caller = std::async(std::launch::async, [&] {
    t.Hand();
    handed = true;
  });
  // Nobody waits: the caller stays blocked.
  EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(handed);
  EXPECT_TRUE(t.Wait(1h));
  caller.get();
  EXPECT_TRUE(handed);
  // Nothing is kept for the next wait.
  EXPECT_FALSE(t.Wait(0s));
}

TEST(CleanTrigger, PauseEndsWithoutRequest) {
  CleanTrigger t;
  EXPECT_FALSE(t.Wait(5ms));
}

}  // namespace
}  // namespace varkoll::api
