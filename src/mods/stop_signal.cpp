#include "mods/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varkoll::mods {
namespace {

// The handler may only write to a pipe; the rest happens on the waiting thread.
int gPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  // Once asked, the next signal falls back to its default action.
  ::signal(sig == SIGINT ? SIGTERM : SIGINT, SIG_DFL);
  ::signal(sig, SIG_DFL);
  unsigned char b = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
  if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC) != 0) return;
  ownsPipe_ = true;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, &oldInt_) != 0) return;
  if (::sigaction(SIGTERM, &sa, &oldTerm_) != 0) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    return;
  }
  ok_ = true;
}

StopSignal::~StopSignal() {
  if (ok_) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  if (ownsPipe_) {
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
  }
}

int StopSignal::Wait() {
  if (!ok_) return 0;
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(gPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void StopSignal::Cancel() {
  if (!ok_) return;
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
}

}  // namespace varkoll::mods
