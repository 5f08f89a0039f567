// The two triggers between the request threads and the background loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varkoll::api {

// A request queue of one slot: the sync trigger. A request put while one waits blocks until
// the loop has taken the waiting one.
class SyncTrigger {
 public:
  // Whether a request waits in the slot.
  bool Pending() const;
  // Puts a request, waiting for the slot when it is full.
  void Put();
  // Waits up to pause for a request; true when one was taken.
  bool Wait(std::chrono::nanoseconds pause);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

// A hand-over without slot: the clean trigger. Hand returns once the loop, waiting for its
// pause, has taken the request; while the loop works, Hand waits.
class CleanTrigger {
 public:
  void Hand();
  // Waits up to pause for a hand-over; true when one was taken.
  bool Wait(std::chrono::nanoseconds pause);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool handed_ = false;
};

}  // namespace varkoll::api
