#include "mods/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace varkoll::mods {
namespace {

// The handler may only write to a pipe; the rest happens on the waiting thread. The watcher
// owns both ends; these are the handler's copies.
int gPipe[2] = {-1, -1};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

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
  const sigset_t set = StopSignals();
  masked_ = ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_) == 0;
}

StopSignal::~StopSignal() {
  if (ok_) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  // A signal held back meanwhile now takes its restored action.
  if (masked_) ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  if (read_) {
    gPipe[0] = gPipe[1] = -1;
    read_.Reset();
    write_.Reset();
  }
}

void StopSignal::Unblock() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignal::Wait() {
  if (!ok_) return 0;
  Unblock();
  unsigned char b = 0;
  for (;;) {
    // Waits in poll, where the handler can run at once, and reads only a byte that is there.
    pollfd p{read_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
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
