/*
 * Runs the PC/SC card rig for tests: it moves the process into private namespaces, starts pcscd
 * with a vpcd reader pair, starts card emulators on those readers and watches their logs.
 * DriveRig::SetUp needs the namespaces before anything else, then makes a temporary directory,
 * picks two neighbouring free ports and starts pcscd on them. Insert then starts an Emulator on
 * pcscd's port plus the slot number and waits for PC/SC to report the reader state. Pcscd and
 * Emulator each own one Process, and they learn what happened only by re-reading files their child
 * writes. TearDown stops every emulator before pcscd.
 */
#include "rig/rig.h"

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/logger.h"

// posix_spawn is given this environment, so each child inherits the test's environment, PATH
// included.
extern char** environ;

namespace varkoll::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads errno when it is called, so it must run right after the failing call, before anything else
// can change errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Brings up the loopback device of a fresh network namespace.
std::string LoopbackUp() {
  // The socket is only a handle for the interface ioctls and is never bound or connected.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoText("socket");
  ifreq ifr{};
  // ifr is zero-filled and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  // The current flags are read first so that setting UP and RUNNING keeps every other flag of the
  // device.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = ErrnoText("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = ErrnoText("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return err;
}

// The steps must run in this order: unshare, make every mount private, then mount the tmpfs. Only
// the private step keeps that tmpfs, and every later mount, from spreading back to the host's
// mount tree.
std::string Enter() {
  if (::geteuid() != 0) return "the card rig needs root (private mount namespace for pcscd)";
  // vpcd listens on every address; a network namespace of our own keeps its ports private.
  // Without one the rig still works, with ports that are free on the host.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
    // The loopback of a new network namespace starts down, and local connections fail until it is
    // up.
    if (auto e = LoopbackUp(); !e.empty()) return e;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    // This runs only when the combined unshare failed; the mount namespace alone is still
    // required.
    return ErrnoText("unshare(CLONE_NEWNS)");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return ErrnoText("mount --make-rprivate /");
  ::mkdir("/run", 0755);
  ::mkdir("/run/pcscd", 0755);
  // A fresh tmpfs hides whatever a system pcscd keeps in /run/pcscd, but only for this mount
  // namespace.
  if (::mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755") != 0)
    return ErrnoText("mount tmpfs /run/pcscd");
  return {};
}

// A name containing a slash is used as it is. Otherwise the directories of PATH, then /usr/sbin
// and /sbin, are tried in that order, and the first executable wins. With no match the bare name
// is returned, so posix_spawn fails and its error text names the program.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // When PATH is unset, only the fallback directories and the sbin directories are searched.
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// A file that cannot be opened, such as a trace not yet written, reads as an empty string instead
// of an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// True only if a bind to the port on every address succeeds at this moment; the socket is closed
// at once, so the port is not held.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A pair of neighbouring free ports, from the kernel's ephemeral range.
int PickPorts() {
  // Each try binds to port 0 so that the kernel picks a port p. The pair is accepted only if p and
  // p + 1 both bind. For example, p = 40000 is accepted when 40000 and 40001 are free; readers 0
  // and 1 then use those two ports. After 50 failed tries the result is 0.
  for (int tries = 0; tries < 50; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    // Rejecting 65535 keeps p + 1 a valid port.
    if (port > 0 && port < 65535 && PortFree(port) && PortFree(port + 1)) return port;
  }
  return 0;
}

}  // namespace

std::string EnterPrivateNamespaces() {
  // A function-local static runs Enter once per process; every later call returns the same text,
  // so a failure is reported again and never retried.
  static const std::string result = Enter();
  return result;
}

// ---- Process ----

std::string Process::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  // Any earlier child is stopped first, so one Process tracks at most one pid.
  Stop();
  // The arguments are copied because cargv needs writable pointers into strings that live until
  // posix_spawn returns.
  std::vector<std::string> args = argv;
  args[0] = FindProgram(args[0]);
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin reads /dev/null, stdout appends to log_path, and stderr duplicates stdout. Appending
  // keeps earlier output when a log is reused.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn returns its error code instead of setting errno, so the message below formats rc.
  int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return "cannot start " + args[0] + ": " + std::strerror(rc);
  }
  return {};
}

bool Process::Running() const {
  // Running may reap a child that has exited; Stop then sees ECHILD, which is why it accepts that
  // case.
  if (pid_ <= 0) return false;
  int status;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // Gives up to 100 polls of 50 ms, about 5 s after SIGTERM, before SIGKILL and a blocking wait.
  for (int i = 0; i < 100; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---- pcscd ----

std::string Pcscd::Start(const std::string& dir, int port) {
  // Each vpcd line repeats the port; the header says reader 00 00 uses this port and reader 00 01
  // uses port + 1.
  port_ = port;
  const std::string conf = dir + "/conf";
  fs::create_directories(conf);
  std::ofstream(conf + "/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                << "DEVICENAME /dev/null:" << port << "\n"
                                << "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                << "CHANNELID " << port << "\n";
  log_ = dir + "/pcscd.log";
  // Only pcscd's own process is tracked and later stopped, and its readiness is judged from the
  // log it writes.
  if (auto e = proc_.Start({"pcscd", "-f", "-a", "-d", "-c", conf}, log_); !e.empty()) return e;
  // Polls the log every 20 ms for up to 10 s. If pcscd exits first, its whole log becomes the
  // error text.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (Log().find("daemon ready") != std::string::npos) return {};
    if (!proc_.Running()) return "pcscd ended: " + Log();
    std::this_thread::sleep_for(20ms);
  }
  return "pcscd did not become ready: " + Log();
}

std::string Pcscd::Log() const { return ReadFile(log_); }

// Re-reads the whole log each call. Every line with " APDU: " gives "<< " plus its hex digits, and
// every line with " SW: " gives ">> ". For example, a line ending " APDU: 80 CA 9F 7F 00" becomes
// "<< 80CA9F7F00".
std::vector<std::string> Pcscd::Exchanges() const {
  std::vector<std::string> out;
  for (const auto& line : SplitLines(Log())) {
    // Both tags are checked on every line, so one line holding both yields two entries, the
    // command first.
    for (auto [tag, mark] : {std::pair{" APDU: ", "<< "}, std::pair{" SW: ", ">> "}}) {
      size_t pos = line.find(tag);
      if (pos == std::string::npos) continue;
      std::string hexits;
      // Every blank after the tag is dropped, so the rest of the line must hold nothing but the
      // hex bytes.
      for (char c : line.substr(pos + std::string(tag).size())) {
        if (c != ' ') hexits += c;
      }
      out.push_back(mark + hexits);
    }
  }
  return out;
}

// ---- emulator ----

std::string EmulatorPath() { return VARKOLL_CARD_EMULATOR; }

// An empty atr becomes --no-card, --cplc is always passed, the optional flags follow, and
// extra_args go last. The child's own output goes to trace_path + ".out", so it never mixes with
// the trace.
std::string Emulator::Start(const std::string& trace_path, int port, const EmulatorOptions& o) {
  trace_ = trace_path;
  std::vector<std::string> argv{EmulatorPath(), "--port", std::to_string(port), "--trace", trace_path};
  if (o.atr.empty()) {
    argv.push_back("--no-card");
  } else {
    argv.insert(argv.end(), {"--atr", o.atr});
  }
  argv.insert(argv.end(), {"--cplc", o.cplc});
  if (o.cplc_class00) argv.push_back("--cplc-class00");
  if (!o.cplc_sw.empty()) argv.insert(argv.end(), {"--cplc-sw", o.cplc_sw});
  if (o.no_primary) argv.push_back("--no-primary");
  if (o.no_sam) argv.push_back("--no-sam");
  if (!o.version.empty()) argv.insert(argv.end(), {"--version", o.version});
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  return proc_.Start(argv, trace_path + ".out");
}

// The three methods only send signals and return at once; callers wait for the effect with
// WaitCard or WaitTrace.
void Emulator::Unplug() const { proc_.Signal(SIGUSR1); }
void Emulator::Replug() const { proc_.Signal(SIGUSR2); }
void Emulator::Release() const { proc_.Signal(SIGHUP); }

// Re-reads the whole trace every 10 ms. The trace is checked before the deadline, so even a zero
// timeout reads it once.
bool Emulator::WaitTrace(const std::string& line, std::chrono::milliseconds timeout) const {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    for (const auto& l : Trace()) {
      if (l == line) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}
std::vector<std::string> Emulator::Trace() const { return SplitLines(ReadFile(trace_)); }

// Keeps only lines beginning "<< ", without those three characters.
std::vector<std::string> Emulator::Commands() const {
  std::vector<std::string> out;
  for (auto& l : Trace()) {
    if (l.rfind("<< ", 0) == 0) out.push_back(l.substr(3));
  }
  return out;
}

// Truncates the trace file in place; the path stays the same.
void Emulator::ClearTrace() const { std::ofstream(trace_, std::ios::trunc); }

// ---- the fixture ----

void DriveRig::SetUp() {
  // A missing root is a skip, and any other failure to enter the namespaces fails the test.
  if (auto e = EnterPrivateNamespaces(); !e.empty()) {
    if (::geteuid() != 0) GTEST_SKIP() << e;
    FAIL() << e;
  }
  // mkdtemp replaces the XXXXXX in tmpl, so dir_ holds a unique directory.
  char tmpl[] = "/tmp/varkoll-rig-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // pcscd sets up readers on port and port + 1, so both ports must be free.
  int port = PickPorts();
  ASSERT_NE(port, 0) << "no free port pair";
  auto e = pcscd_.Start(dir_, port);
  ASSERT_TRUE(e.empty()) << e;
}

void DriveRig::TearDown() {
  // Emulators stop before pcscd, while pcscd is still running.
  for (auto& em : emulators_) em->Stop();
  emulators_.clear();
  pcscd_.Stop();
  // The directory is removed only when the test passed and VARKOLL_RIG_KEEP is unset; otherwise
  // its path is printed for inspection.
  if (!HasFailure() && !dir_.empty() && !getenv("VARKOLL_RIG_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  } else if (!dir_.empty()) {
    std::fprintf(stderr, "card rig files kept in %s\n", dir_.c_str());
  }
}

// Any slot other than 0 maps to the second reader.
std::string DriveRig::ReaderName(int slot) { return slot == 0 ? "Virtual PCD 00 00" : "Virtual PCD 00 01"; }

Emulator& DriveRig::Insert(int slot, const EmulatorOptions& o) {
  auto em = std::make_unique<Emulator>();
  // The name carries the slot and the count of emulators so far, so a second insert into slot 0
  // writes emulator0-1.trace and never overwrites emulator0-0.trace.
  auto trace = dir_ + "/emulator" + std::to_string(slot) + "-" + std::to_string(emulators_.size()) + ".trace";
  // Slot 0 connects to pcscd's port and slot 1 to port + 1, matching the two vpcd readers.
  auto e = em->Start(trace, pcscd_.port() + slot, o);
  // EXPECT is used instead of ASSERT because a reference must still be returned; the failed
  // emulator is still stored, so TearDown stops it.
  EXPECT_TRUE(e.empty()) << e;
  emulators_.push_back(std::move(em));
  Emulator& ref = *emulators_.back();
  // An empty reader looks the same before the emulator connects, so the first trace line must read
  // "connected" before the empty state counts.
  if (o.atr.empty()) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      auto t = ref.Trace();
      if (!t.empty() && t.front() == "connected") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(WaitCard(slot, false)) << "reader of slot " << slot << " does not show empty";
  } else {
    EXPECT_TRUE(WaitCard(slot, true)) << "reader of slot " << slot << " shows no card";
  }
  return ref;
}

// Opens a new context on each call and releases it before returning. It polls every 50 ms until
// the deadline, and returns false when no context can be made.
bool DriveRig::WaitCard(int slot, bool present, std::chrono::milliseconds timeout) {
  SCARDCONTEXT ctx;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  const std::string name = ReaderName(slot);
  bool ok = false;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    SCARD_READERSTATE st{};
    st.szReader = name.c_str();
    // SCARD_STATE_UNAWARE with a zero timeout makes the call report the current state at once.
    st.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(ctx, 0, &st, 1) == SCARD_S_SUCCESS) {
      // A card reported as mute counts as no card, so waiting for present needs a card that
      // answered.
      bool usable = (st.dwEventState & SCARD_STATE_PRESENT) && !(st.dwEventState & SCARD_STATE_MUTE);
      if (usable == present) {
        ok = true;
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  SCardReleaseContext(ctx);
  return ok;
}

// ---- log capture ----

}  // namespace varkoll::rig
