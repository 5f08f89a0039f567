#include "console/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace varkoll::console {

namespace {

// The settings to put back when a signal ends the process while the echo is off. Only one
// hidden read runs at a time.
struct termios gSaved;
volatile sig_atomic_t gFd = -1;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreAndRaise(int sig) {
  if (gFd >= 0) tcsetattr(gFd, TCSANOW, &gSaved);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once the handler returns
}

}  // namespace

EchoOff::EchoOff(int fd) {
  struct termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) return;
  gSaved = t;
  gFd = fd;
  old_ = new struct sigaction[std::size(kSignals)];
  struct sigaction sa {};
  sa.sa_handler = RestoreAndRaise;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &sa, &old_[i]);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL);
  on_ = tcsetattr(fd, TCSANOW, &t) == 0;
  fd_ = fd;
}

EchoOff::~EchoOff() {
  if (fd_ < 0) return;
  if (on_) tcsetattr(fd_, TCSANOW, &gSaved);
  gFd = -1;
  for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &old_[i], nullptr);
  delete[] old_;
}

void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

LineReader::~LineReader() { Wipe(buf_); }

bool LineReader::Fill() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, size_t(n));
    volatile char* p = chunk;
    for (ssize_t i = 0; i < n; i++) p[i] = 0;
    return true;
  }
}

LineReader::Line LineReader::Read(size_t max) {
  Line line;
  size_t end;
  while ((end = buf_.find('\n')) == std::string::npos) {
    if (buf_.size() > max) {
      line.tooLong = true;
      return line;
    }
    if (eof_ || !Fill()) break;
  }
  size_t take = end == std::string::npos ? buf_.size() : end + 1;
  if ((end == std::string::npos ? take : end) > max) {
    line.tooLong = true;
    return line;
  }
  line.text.assign(buf_, 0, take);
  // Move the rest to the front and wipe the tail it leaves.
  std::string rest = buf_.substr(take);
  Wipe(buf_);
  buf_ = std::move(rest);
  return line;
}

}  // namespace varkoll::console
