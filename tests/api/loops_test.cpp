// The synchronisation and cleaning loops with stand-ins for the sender, the acknowledgement
// pass and the store.
#include "api/loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "support/log_capture.h"

namespace varkoll::api {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Counts passes and lets the test wait for the n-th.
class Passes {
 public:
  // Notifying under the lock means a waiter cannot check the count and then miss this increment.
  void Count() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    // Gives up after 20 seconds and returns false, so ASSERT_TRUE fails instead of the test
    // hanging.
    return cv_.wait_for(l, 20s, [&] { return n_ >= n; });
  }
  int n() {
    // Read under the same mutex because the loop thread writes the count.
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// An Api with empty settings, shared by nothing outside the test that calls this.
std::unique_ptr<Api> MakeApi() { return std::move(*NewApi({})); }

// A non-empty locked list pauses the loop for an hour and keeps its last entry as the lock
// message. An empty list clears the message and uses the given 30 s interval.
TEST(SyncPass, LockMessageAndPauseFollowTheCycle) {
  testsupport::LogCapture log;
  auto api = MakeApi();
  struct Case {
    std::vector<std::string> locked;
    std::string message;
    std::chrono::nanoseconds pause;
    std::string line;
  } cases[] = {
      {{"first notice", "second notice"}, "second notice", 1h, "set sync time interval 1h0m0s due too lock"},
      {{}, "", 30s, "set sync time interval 30s due too unlock"},
      // A lock without notice leaves receipts accepted but still slows the loop down.
      {{""}, "", 1h, "set sync time interval 1h0m0s due too lock"},
      {{}, "", 30s, "set sync time interval 30s due too unlock"},
  };
  // The cases run in order on one Api, so each case starts from the lock state the previous one
  // left.
  for (const auto& c : cases) {
    // With no acknowledgement step, no acknowledgement pass runs, which the check after the loop
    // confirms.
    SyncSteps steps{[&] { return c.locked; }, nullptr};
    EXPECT_EQ(SyncPass(*api, steps, 30s), c.pause);
    EXPECT_EQ(api->LockMessage(), c.message);
    EXPECT_THAT(log.Messages("trace"), Contains(c.line));
  }
  EXPECT_THAT(log.Messages("trace"), Not(Contains("ack received files started")));
}

// A failing step is logged as an error. Non-zero counts produce the debug summary, and zero counts
// produce no debug line.
TEST(SyncPass, AcknowledgementPassOutcome) {
  auto api = MakeApi();
  struct Case {
    errors::Error err;
    int32_t success, failed;
    std::vector<std::string> errorLines, debugLines;
  } cases[] = {
      {errors::New("drive gone"), 0, 0, {"failed to ack files: drive gone"}, {}},
      {nullptr, 2, 1, {}, {"ack success 2, errors 1"}},
      {nullptr, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    SyncSteps steps{[] { return std::vector<std::string>{}; },
                    [&](dto::AckReply& r) {
                      r.SuccessCount = c.success;
                      r.ErrorCount = c.failed;
                      return c.err;
                    }};
    // An empty locked list means unlocked, so the 5 s interval is used, as the trace lines below
    // show.
    SyncPass(*api, steps, 5s);
    EXPECT_EQ(log.Messages("error"), c.errorLines);
    EXPECT_EQ(log.Messages("debug"), c.debugLines);
    // The trace is the same whatever the acknowledgement step returned.
    EXPECT_THAT(
        log.Messages("trace"),
        ElementsAre("sync files with server started", "set sync time interval 5s due too unlock",
                    "ack received files started", "sync files with server ended, next sync after 5s"));
  }
}

// Runs a loop on its own thread until the test ends.
class LoopThread {
 public:
  // run receives a pointer to the stop flag. The destructor sets the flag before calling wake, so
  // a loop woken from its wait already sees the stop request.
  template <class F>
  explicit LoopThread(F run, std::function<void()> wake) : wake_(std::move(wake)) {
    // The body runs after stop_ and wake_ exist, so the thread never reads an unbuilt member.
    t_ = std::thread([this, run] { run(&stop_); });
  }
  ~LoopThread() {
    stop_ = true;
    wake_();
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::function<void()> wake_;
  std::thread t_;
};

// A locked pass sets an hour's pause, and Put during that pause must start pass two at once. The
// missing "sync time come" line shows the timer never fired.
TEST(SyncLoop, RequestDuringTheLockPauseStartsTheNextPassAtOnce) {
  testsupport::LogCapture log;
  auto api = MakeApi();
  SyncTrigger trigger;
  Passes passes;
  SyncSteps steps{[&] {
                    passes.Count();
                    return std::vector<std::string>{"locked"};
                  },
                  nullptr};
  {
    // The wake function is also Put, so ending the loop sends one more request.
    LoopThread loop([&](const std::atomic<bool>* stop) { SyncLoop(*api, steps, 30s, trigger, stop); },
                    [&] { trigger.Put(); });
    ASSERT_TRUE(passes.WaitFor(1));
    trigger.Put();
    ASSERT_TRUE(passes.WaitFor(2));
  }
  auto trace = log.Messages("trace");
  EXPECT_THAT(trace, Contains("sync files with server ended, next sync after 1h0m0s"));
  EXPECT_THAT(trace, Contains("sync command got"));
  EXPECT_THAT(trace, Not(Contains("sync time come")));
}

// With a zero interval the timer expires at once, giving five passes with no request at all.
TEST(SyncLoop, IntervalZeroRunsPassAfterPass) {
  testsupport::LogCapture log;
  auto api = MakeApi();
  SyncTrigger trigger;
  Passes passes;
  SyncSteps steps{[&] {
                    passes.Count();
                    return std::vector<std::string>{};
                  },
                  nullptr};
  {
    LoopThread loop([&](const std::atomic<bool>* stop) { SyncLoop(*api, steps, 0s, trigger, stop); },
                    [&] { trigger.Put(); });
    ASSERT_TRUE(passes.WaitFor(5));
  }
  EXPECT_THAT(log.Messages("trace"), Contains("sync time come"));
  EXPECT_THAT(log.Messages("trace"), Contains("sync files with server ended, next sync after 0s"));
}

// The second cleaning blocks until release, and the third fails. Hand must stay blocked while a
// cleaning runs: the async Hand is still pending after 100 ms, and it returns only once the long
// cleaning ends.
TEST(CleanLoop, RequestWaitsForTheRunningCleaning) {
  testsupport::LogCapture log;
  CleanTrigger trigger;
  Passes passes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto clean = [&]() -> errors::Error {
    passes.Count();
    // The second cleaning is the long one.
    if (passes.n() == 2) released.wait();
    // Only the loop thread counts, so the value read again here is the one this pass set.
    return passes.n() == 3 ? errors::New("disk full") : nullptr;
  };
  {
    LoopThread loop([&](const std::atomic<bool>* stop) { CleanLoop(clean, 4h, trigger, stop); },
                    [&] { trigger.Hand(); });
    ASSERT_TRUE(passes.WaitFor(1));
    // Without this request, the next cleaning would wait the full 4 h.
    trigger.Hand();  // starts the long cleaning at once
    ASSERT_TRUE(passes.WaitFor(2));
    auto during = std::async(std::launch::async, [&] { trigger.Hand(); });
    // A timeout means the Hand call is still blocked.
    EXPECT_EQ(during.wait_for(100ms), std::future_status::timeout) << "handed over while cleaning";
    release.set_value();
    // Returns once the hand-over is taken, after which the third, failing pass runs and logs its
    // error.
    during.get();
    ASSERT_TRUE(passes.WaitFor(3));
  }
  EXPECT_THAT(log.Messages("trace"), Contains("clean db command got"));
  EXPECT_THAT(log.Messages("trace"), Contains("clean db ended, next clean after 4h0m0s"));
  EXPECT_THAT(log.Messages("error"), Contains("failed to clean db: disk full"));
}

// Nothing hands over and the wake does nothing, so four passes prove the zero interval alone
// restarts the cleaning. The loop ends on the stop flag after a pass.
TEST(CleanLoop, IntervalZeroCleansAgainAtOnce) {
  CleanTrigger trigger;
  Passes passes;
  LoopThread loop(
      [&](const std::atomic<bool>* stop) {
        CleanLoop(
            [&] {
              passes.Count();
              // A default Error means success.
              return errors::Error();
            },
            0s, trigger, stop);
      },
      [&] {});
  ASSERT_TRUE(passes.WaitFor(4));
}

}  // namespace
}  // namespace varkoll::api
