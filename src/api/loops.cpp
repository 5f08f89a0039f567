/*
 * Runs one pass of each background loop and the loops that repeat them. SyncPass runs the delivery
 * cycle and sets the Api's lock state from the notices it returns. It then runs the
 * acknowledgement pass when one is given, and returns the pause that SyncLoop hands to the trigger
 * wait. CleanPass and CleanLoop do the same with a fixed pause. Both loops test stop only between
 * passes, so a pass in progress always finishes.
 */
#include "api/loops.h"

#include "logger/logger.h"

namespace varkoll::api {

std::chrono::nanoseconds SyncPass(Api& api, const SyncSteps& steps, std::chrono::nanoseconds interval) {
  logger::Tracef("sync files with server started");
  std::vector<std::string> locked = steps.sync();
  std::chrono::nanoseconds pause = interval;
  // No notices clears the lock and keeps the configured interval. Any notice applies each in order
  // and stretches the pause to kLockedSyncPause.
  if (locked.empty()) {
    api.ApplyUnlock();
    logger::Tracef("set sync time interval %v due too unlock", fmt::DurationText(pause));
  } else {
    // The notice of the last one stays.
    for (const auto& message : locked) api.ApplyLock(message);
    pause = kLockedSyncPause;
    logger::Tracef("set sync time interval %v due too lock", fmt::DurationText(pause));
  }
  if (steps.ack) {
    logger::Tracef("ack received files started");
    dto::AckReply reply;
    // An acknowledgement failure is only logged; it does not change the pause.
    if (errors::Error err = steps.ack(reply)) {
      logger::Errorf("failed to ack files: %+v", err);
    } else if (reply.SuccessCount > 0 || reply.ErrorCount > 0) {
      logger::Debugf("ack success %v, errors %v", reply.SuccessCount, reply.ErrorCount);
    }
  }
  logger::Tracef("sync files with server ended, next sync after %v", fmt::DurationText(pause));
  return pause;
}

void SyncLoop(Api& api, SyncSteps steps, std::chrono::nanoseconds interval, SyncTrigger& trigger,
              const std::atomic<bool>* stop) {
  while (stop == nullptr || !*stop) {
    std::chrono::nanoseconds pause = SyncPass(api, steps, interval);
    // Wait is true when the trigger fired before the pause ran out. Either way the next pass
    // starts.
    bool got = trigger.Wait(pause);
    logger::Tracef(got ? "sync command got" : "sync time come");
  }
}

void CleanPass(const std::function<errors::Error()>& clean, std::chrono::nanoseconds pause) {
  logger::Tracef("clean db started");
  if (errors::Error err = clean()) logger::Errorf("failed to clean db: %+v", err);
  logger::Tracef("clean db ended, next clean after %v", fmt::DurationText(pause));
}

void CleanLoop(std::function<errors::Error()> clean, std::chrono::nanoseconds pause, CleanTrigger& trigger,
               const std::atomic<bool>* stop) {
  while (stop == nullptr || !*stop) {
    CleanPass(clean, pause);
    bool got = trigger.Wait(pause);
    logger::Tracef(got ? "clean db command got" : "clean db time come");
  }
}

}  // namespace varkoll::api
