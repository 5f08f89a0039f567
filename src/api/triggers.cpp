/*
 * Synchronises the request threads with the background loops through two small monitors, each a
 * mutex, a condition variable and flags. Every change of a flag is followed by notify_all, so both
 * sides recheck their predicates.
 */
#include "api/triggers.h"

namespace varkoll::api {
namespace {

// wait_for with a pause that may be as long as the caller likes without overflowing the
// clock arithmetic.
template <class Pred>
bool WaitUpTo(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds pause,
              Pred pred) {
  auto deadline = std::chrono::steady_clock::now();
  // Caps the pause at 100 years so that now plus pause stays in range.
  if (pause > std::chrono::hours(24 * 365 * 100)) pause = std::chrono::hours(24 * 365 * 100);
  deadline += pause;
  return cv.wait_until(lock, deadline, pred);
}

}  // namespace

bool SyncTrigger::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return full_;
}

void SyncTrigger::Put() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !full_; });
  full_ = true;
  cv_.notify_all();
}

bool SyncTrigger::Wait(std::chrono::nanoseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!WaitUpTo(cv_, lock, pause, [&] { return full_; })) return false;
  full_ = false;
  // Wakes a Put that is blocked on a full slot.
  cv_.notify_all();
  return true;
}

void CleanTrigger::Hand() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return waiting_ && !handed_; });
  handed_ = true;
  cv_.notify_all();
}

bool CleanTrigger::Wait(std::chrono::nanoseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  waiting_ = true;
  cv_.notify_all();
  bool got = WaitUpTo(cv_, lock, pause, [&] { return handed_; });
  // Both flags are reset whether or not a hand-over came, so a later Hand waits for the next Wait.
  waiting_ = false;
  handed_ = false;
  cv_.notify_all();
  return got;
}

}  // namespace varkoll::api
