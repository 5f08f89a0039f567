/*
 * Switches USB power by running the configured off and on command lines through /bin/sh with
 * posix_spawn. The child's stdout and stderr are captured through two pipes. Whether both commands
 * are set is fixed at construction. run logs the command, RunShell spawns the shell, drains both
 * pipes with poll and reaps the child, and then run logs any error and the output lines from
 * SplitLines. Each call blocks until the shell ends.
 */
#include "usbcontrol/usbcontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "fileio/fileio.h"
#include "fmt/fmt.h"
#include "logger/logger.h"

// posix_spawn passes the process's environment to the shell unchanged.
extern char** environ;

namespace varkoll::usbcontrol {
namespace {

constexpr const char* kShell = "/bin/sh";
// A line of this length or more stops SplitLines.
constexpr size_t kMaxLine = 64 * 1024;

// One end of a pipe, closed when it goes.
using fileio::Fd;

// O_CLOEXEC keeps both ends out of the spawned shell, except where dup2 installs them as its
// stdout or stderr.
errors::Error MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::FromErrno(errno, "pipe");
  r = Fd(p[0]);
  w = Fd(p[1]);
  return nullptr;
}

// err stays null on a zero exit; out and err_out hold whatever was read, even on failure.
struct Outcome {
  errors::Error err;
  std::string out, err_out;
};

// Reads both pipes to their end, so that neither fills up while the other is waited on.
void Drain(Fd& out_r, Fd& err_r, std::string& out, std::string& err_out) {
  char buf[4096];
  // Loops until both ends have been reset. A reset end has a negative descriptor, which poll
  // ignores.
  while (out_r.Get() >= 0 || err_r.Get() >= 0) {
    pollfd fds[2] = {{out_r.Get(), POLLIN, 0}, {err_r.Get(), POLLIN, 0}};
    // poll blocks with no time-out; a failure other than EINTR gives up and keeps the output
    // collected so far.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    Fd* ends[2] = {&out_r, &err_r};
    std::string* sinks[2] = {&out, &err_out};
    for (int i = 0; i < 2; ++i) {
      if (ends[i]->Get() < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(ends[i]->Get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->Reset();
      }
    }
  }
}

Outcome RunShell(const std::string& command) {
  Outcome res;
  Fd out_r, out_w, err_r, err_w;
  if (auto e = MakePipe(out_r, out_w)) return {e, {}, {}};
  if (auto e = MakePipe(err_r, err_w)) return {e, {}, {}};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads from /dev/null so that it never blocks on the parent's stdin.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_w.Get(), STDERR_FILENO);
  std::string arg0 = kShell, arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kShell, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must close before draining; otherwise the pipes never reach end of
  // file and Drain would not return.
  out_w.Reset();
  err_w.Reset();
  // posix_spawn reports failure in its return value, not in errno.
  if (rc != 0) return {errors::FromErrno(rc, "fork/exec", kShell), {}, {}};

  Drain(out_r, err_r, res.out, res.err_out);
  int status = 0;
  // The child is reaped only after its output has ended; EINTR retries the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {errors::FromErrno(errno, "wait"), res.out, res.err_out};
  }
  // A zero exit leaves err null. Exit 3 gives "exit status 3", and a killed child gives the
  // signal's description.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = errors::Errorf("exit status %v", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.err = errors::Errorf("signal: %v", strsignal(WTERMSIG(status)));
  }
  return res;
}

class USBControlImpl final : public USBControl {
 public:
  USBControlImpl(std::string off, std::string on)
      : off_cmd_(std::move(off)), on_cmd_(std::move(on)), enabled_(!off_cmd_.empty() && !on_cmd_.empty()) {}
  bool IsEnabled() const override { return enabled_; }
  void PowerOffUSB() const override {
    if (enabled_) run("usb power off", off_cmd_);
  }
  void PowerOnUSB() const override {
    if (enabled_) run("usb power on", on_cmd_);
  }

 private:
  static void run(std::string_view title, const std::string& command) {
    // %q quotes the command so that the log shows it as one argument.
    const std::string description = fmt::Sprintf("%v -c %q", kShell, command);
    // A command that never ends holds the drive lock; this entry shows which one it was.
    logger::Infof("%v: running %v", title, description);
    Outcome res = RunShell(command);
    if (res.err) logger::Error(res.err.Text());
    // Logged again once the run is over, failed or not, followed by the output lines at debug
    // level, stdout before stderr.
    logger::Infof("%v: %v", title, description);
    for (const auto& line : SplitLines(res.out)) logger::Debugf("    %v", line);
    for (const auto& line : SplitLines(res.err_out)) logger::Debugf("    %v", line);
  }

  const std::string off_cmd_;
  const std::string on_cmd_;
  const bool enabled_;
};

}  // namespace

// For example "a\r\nb" gives "a" and "b". A line of 64 KiB or more ends the loop, dropping that
// line and everything after it. A '\r' is dropped only when a line feed follows it. An input
// ending in "\n" adds no empty last line.
std::vector<std::string> SplitLines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (line.size() >= kMaxLine) break;
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::shared_ptr<USBControl> NewUSBControl(std::string off_cmd, std::string on_cmd) {
  auto ctl = std::make_shared<USBControlImpl>(std::move(off_cmd), std::move(on_cmd));
  // Only the enabled state is announced in the log.
  if (ctl->IsEnabled()) logger::Info("usb power control is on");
  return ctl;
}

}  // namespace varkoll::usbcontrol
