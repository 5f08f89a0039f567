// The two background loops of the API mode: synchronisation (a delivery cycle, the lock
// message, an acknowledgement pass) and cleaning of the store. Each runs its first pass at
// once, then waits for its pause or for a request on its trigger.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/triggers.h"
#include "dto/records.h"
#include "errors/errors.h"

namespace varkoll::api {

// The pause after a pass that reported a locked terminal.
inline constexpr std::chrono::hours kLockedSyncPause{1};

struct SyncSteps {
  // One delivery cycle: the notices of the terminals the fiscal server reports as not
  // active, in the order reported.
  std::function<std::vector<std::string>()> sync;
  // One acknowledgement pass into reply; none while the pass is not part of the loop.
  std::function<errors::Error(dto::AckReply&)> ack;
};

// One pass of the synchronisation loop; gives the pause until the next.
std::chrono::nanoseconds SyncPass(Api& api, const SyncSteps& steps, std::chrono::nanoseconds interval);
// Passes until stop is set (never, without stop).
void SyncLoop(Api& api, SyncSteps steps, std::chrono::nanoseconds interval, SyncTrigger& trigger,
              const std::atomic<bool>* stop = nullptr);

// One pass of the cleaning loop.
void CleanPass(const std::function<errors::Error()>& clean, std::chrono::nanoseconds pause);
void CleanLoop(std::function<errors::Error()> clean, std::chrono::nanoseconds pause, CleanTrigger& trigger,
               const std::atomic<bool>* stop = nullptr);

}  // namespace varkoll::api
