#include "mods/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varkoll::mods {
namespace {

// The handler may only write to a pipe; the rest happens on the waiting thread. The watcher
// owns both ends; these are the handler's copies.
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
  int fds[2];
  if (gPipe[0] >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
  gPipe[0] = fds[0];
  gPipe[1] = fds[1];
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
  if (read_) {
    gPipe[0] = gPipe[1] = -1;
    read_.Reset();
    write_.Reset();
  }
}

int StopSignal::Wait() {
  if (!ok_) return 0;
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(read_.Get(), &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void StopSignal::Cancel() {
  if (!ok_) return;
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(write_.Get(), &b, 1);
}

}  // namespace varkoll::mods
