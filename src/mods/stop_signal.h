// A stop request by SIGINT or SIGTERM, for a mode that serves until it is told to end.
#pragma once

#include <csignal>

#include "fileio/fileio.h"

namespace varkoll::mods {

// While it lives, the first SIGINT or SIGTERM is taken as a stop request and no longer ends
// the process; a second one ends it at once as it would have without this watcher. One at a
// time per process.
//
// The thread that makes it (and every thread it starts afterwards) blocks both signals until
// the watcher is destroyed, on that same thread; Wait takes them on its own thread. So the
// handler never runs in the listener's thread or in a connection's, in the middle of their
// system calls: natively that spares them the interruptions, and a runtime that runs handlers
// only when the interrupted thread next enters the library (ThreadSanitizer does so outside a
// few waiting calls) would otherwise never see a stop while the listener waits in accept.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Whether the watcher is in place (a pipe and both handlers could be set up).
  bool ok() const { return ok_; }
  // Blocks until a stop signal arrives or Cancel is called; the signal number, or 0. The
  // calling thread takes the stop signals from then on.
  int Wait();
  // Ends a Wait without a signal.
  void Cancel();
  // Lets the calling thread take the stop signals again, once Wait has returned: the handler
  // is gone by then, so a second signal during the rest of the stop ends the process at once.
  void Unblock();

 private:
  bool ok_ = false;
  fileio::Fd read_, write_;  // the pipe from the signal handler
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool masked_ = false;
  sigset_t oldMask_{};
};

}  // namespace varkoll::mods
