// A stop request by SIGINT or SIGTERM, for a mode that serves until it is told to end.
#pragma once

#include <csignal>

#include "netio/netio.h"

namespace varkoll::mods {

// While it lives, the first SIGINT or SIGTERM is taken as a stop request and no longer ends
// the process; a second one ends it at once as it would have without this watcher. One at a
// time per process.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Whether the watcher is in place (a pipe and both handlers could be set up).
  bool ok() const { return ok_; }
  // Blocks until a stop signal arrives or Cancel is called; the signal number, or 0.
  int Wait();
  // Ends a Wait without a signal.
  void Cancel();

 private:
  bool ok_ = false;
  netio::Fd read_, write_;  // the pipe from the signal handler
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace varkoll::mods
