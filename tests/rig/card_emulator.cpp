// The card emulator: one fiscal drive in one virtual reader. It connects to vpcd on
// 127.0.0.1:<port> and speaks its protocol: every message is a 2-byte big-endian length and
// a payload; a 1-byte payload is a control message (00 power off, 01 power on, 02 reset,
// 04 ATR request; an empty ATR means no card), anything else a command to answer.
//
//   card_emulator --port P [--atr HEX] [--no-card] [--cplc HEX] [--cplc-class00]
//                 [--cplc-sw HEX4] [--no-primary] [--no-sam] [--version HEX4]
//                 [--trace FILE] [--unplugged]
//                 [--fiscal-applet] [--sw INS:HEX4]... [--drop-after INS]
//                 [--key-alg 0|1|2 --card-key HEX --server-public HEX] [--t0]
//                 [--delay INS:MS]... [--terminal-id HEX16] [--hold INS[:N]]...
//                 [--unplug-after INS]
//
// --fiscal-applet adds the emulated fiscal applet (fiscal_applet.h); --sw makes every answer
// to instruction INS (two hexadecimal digits) that status word; --drop-after INS closes the
// link right after the first command with that instruction was processed, so its answer is
// lost (a failure without a status word); the link is made again after a second, so that
// pcscd sees the reader empty in between and powers the card up afresh (a link made again
// at once can leave the reader marked mute after the host's failed reset). --key-alg with the
// card's scalar and the server's public point makes the drive sign its records. --t0 answers
// as a T=0 card: an answer with data comes as a bare 61xx, its data then by GET RESPONSE.
// --delay holds back every answer to instruction INS by MS milliseconds (a slow drive).
// --sw INS:HEX4:N answers that status word to the first N commands of INS only, then the
// applet answers as usual. --terminal-id gives the drive its 8-byte terminal id (two letters
// and six packed-decimal bytes), so two drives can be two terminals. --hold INS[:N] keeps the
// Nth command of INS (default the first) unprocessed, writes "held" to the trace and waits for
// SIGHUP; then the command is processed and answered as usual (the other signals still act).
// --unplug-after INS loses the answer to the first command with that instruction (after the
// card acted on it) and leaves the reader empty until SIGUSR2 plugs the card in again.
//
// SIGUSR1 unplugs it (closes the link: the reader is empty), SIGUSR2 plugs it in again (at the
// earliest a second after the unplug),
// SIGHUP releases a held command, SIGTERM ends it. The trace file gets one line per exchange: "<< HEX" for each command and
// ">> HEX" for its answer, and "connected" / "unplugged" for the link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <chrono>
#include <string_view>

#include "hex/hex.h"
#include "rig/fiscal_applet.h"
#include "rig/fiscal_card.h"

namespace varkoll::rig {
namespace {

struct Options {
  int port = 0;
  CardProfile profile;
  std::string trace;
  bool unplugged = false;
  bool fiscal_applet = false;
  FiscalAppletOptions applet;
  int drop_after = -1;  // an instruction byte, or none
  int unplug_after = -1;  // an instruction byte, or none
  bool t0 = false;
  std::map<uint8_t, int> delays;  // instruction -> milliseconds
  std::map<uint8_t, int> holds;   // instruction -> which of its commands to hold (1-based)
};

// The answer a T=0 card holds back until GET RESPONSE fetches it.
struct T0 {
  bool on = false;
  bytes::Bytes pending;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "card_emulator: %s\n", why);
  std::exit(2);
}

bytes::Bytes Hex(std::string_view s) {
  auto b = hex::Decode(s);
  if (!b) Usage("bad hexadecimal argument");
  return *b;
}

uint16_t Word(std::string_view s) {
  auto b = Hex(s);
  if (b.size() != 2) Usage("a status word or version is 4 hexadecimal digits");
  return uint16_t(b[0] << 8 | b[1]);
}

Options Parse(int argc, char** argv) {
  Options o;
  o.profile.atr = Hex(kATRPrimary);
  o.profile.cplc = Hex(kCPLC);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(std::string(value()).c_str());
    else if (a == "--atr")
      o.profile.atr = Hex(value());
    else if (a == "--no-card")
      o.profile.atr.clear();
    else if (a == "--cplc")
      o.profile.cplc = Hex(value());
    else if (a == "--cplc-class00")
      o.profile.cplc_class00 = true;
    else if (a == "--cplc-sw")
      o.profile.cplc_sw = Word(value());
    else if (a == "--no-primary")
      o.profile.has_primary = false;
    else if (a == "--no-sam")
      o.profile.has_sam = false;
    else if (a == "--version")
      o.profile.version = Word(value());
    else if (a == "--trace")
      o.trace = value();
    else if (a == "--unplugged")
      o.unplugged = true;
    else if (a == "--fiscal-applet")
      o.fiscal_applet = true;
    else if (a == "--sw") {
      auto v = value();
      if (v.size() < 7 || v[2] != ':' || (v.size() > 7 && v[7] != ':')) Usage("--sw takes INS:HEX4[:N]");
      const uint8_t ins = Hex(v.substr(0, 2))[0];
      o.applet.sw_override[ins] = Word(v.substr(3, 4));
      if (v.size() > 7) {
        const int n = std::atoi(std::string(v.substr(8)).c_str());
        if (n <= 0) Usage("--sw: N is a positive count");
        o.applet.sw_count[ins] = n;
      }
    } else if (a == "--key-alg")
      o.applet.key_alg = std::atoi(std::string(value()).c_str());
    else if (a == "--card-key")
      o.applet.card_key = Hex(value());
    else if (a == "--server-public")
      o.applet.server_public = Hex(value());
    else if (a == "--t0")
      o.t0 = true;
    else if (a == "--delay") {
      auto v = std::string(value());
      size_t colon = v.find(':');
      if (colon != 2) Usage("--delay takes INS:MS");
      o.delays[Hex(v.substr(0, 2))[0]] = std::atoi(v.c_str() + 3);
    } else if (a == "--terminal-id") {
      auto tid = Hex(value());
      if (tid.size() != 8) Usage("--terminal-id takes 16 hexadecimal digits");
      o.applet.tid = tid;
    } else if (a == "--hold") {
      auto v = std::string(value());
      if (v.size() < 2 || (v.size() > 2 && v[2] != ':')) Usage("--hold takes INS[:N]");
      const int n = v.size() > 2 ? std::atoi(v.c_str() + 3) : 1;
      if (n <= 0) Usage("--hold: N is a positive count");
      o.holds[Hex(v.substr(0, 2))[0]] = n;
    } else if (a == "--drop-after")
      o.drop_after = Hex(value()).at(0);
    else if (a == "--unplug-after")
      o.unplug_after = Hex(value()).at(0);
    else
      Usage("unknown option");
  }
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  return o;
}

class Trace {
 public:
  explicit Trace(const std::string& path) : f_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
  ~Trace() {
    if (f_) std::fclose(f_);
  }
  void Line(std::string_view tag, bytes::View b = {}) {
    if (!f_) return;
    std::fprintf(f_, "%.*s%s%s\n", int(tag.size()), tag.data(), b.empty() ? "" : " ",
                 hex::EncodeUpper(b).c_str());
    std::fflush(f_);
  }

 private:
  FILE* f_;
};

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteMessage(int fd, bytes::View payload) {
  bytes::Bytes msg{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  msg.insert(msg.end(), payload.begin(), payload.end());
  const uint8_t* p = msg.data();
  size_t n = msg.size();
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// What the signals asked for.
struct Control {
  int sfd = -1;
  bool plugged = true;
  bool stop = false;
  std::map<uint8_t, int> holds;  // instruction -> commands of it still to pass before the held one
};

// Reads one signal and acts on it; returns its number (0 when none was read).
int TakeSignal(Control& c) {
  signalfd_siginfo si;
  if (::read(c.sfd, &si, sizeof si) != sizeof si) return 0;
  const int sig = int(si.ssi_signo);
  if (sig == SIGUSR1) c.plugged = false;
  if (sig == SIGUSR2) c.plugged = true;
  if (sig == SIGTERM || sig == SIGINT) c.stop = true;
  return sig;
}

// Keeps a command unprocessed until SIGHUP; false when the link is to go instead (unplugged or
// stopping while held).
bool Hold(Control& c, Trace& trace) {
  trace.Line("held");
  for (;;) {
    pollfd p{c.sfd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if (!(p.revents & POLLIN)) continue;
    const int sig = TakeSignal(c);
    if (sig == SIGHUP) {
      trace.Line("released");
      return true;
    }
    if (c.stop || !c.plugged) return false;
  }
}

// The instruction whose answer unplugs the card, and whether it just did; whether a
// --drop-after just closed the link.
struct LinkLoss {
  int unplug_after = -1;
  bool unplug_now = false;
  bool dropped = false;
};

// Answers one message; false when the link is gone.
bool Serve(int fd, FiscalCard& card, Trace& trace, int& drop_after, LinkLoss& loss, T0& t0,
           const std::map<uint8_t, int>& delays, Control& control) {
  // Delayed acknowledgements cost about 45 ms per command; ask for quick ones before every
  // read, since the kernel drops back to delayed mode on its own.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  uint8_t len[2];
  if (!ReadFull(fd, len, 2)) return false;
  bytes::Bytes payload(size_t(len[0] << 8 | len[1]));
  if (!ReadFull(fd, payload.data(), payload.size())) return false;
  if (payload.size() == 1) {
    switch (payload[0]) {
      case 0x00:  // power off
      case 0x01:  // power on
      case 0x02:  // reset
        card.Reset();
        return true;
      case 0x04:
        return WriteMessage(fd, card.ATR());
      default:
        return true;
    }
  }
  trace.Line("<<", payload);
  if (auto h = control.holds.find(payload.size() >= 2 ? payload[1] : 0);
      payload.size() >= 2 && h != control.holds.end() && h->second > 0 && --h->second == 0) {
    if (!Hold(control, trace)) return false;
  }
  if (auto d = delays.find(payload.size() >= 2 ? payload[1] : 0); payload.size() >= 2 && d != delays.end())
    std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
  bytes::Bytes answer;
  const bool getResponse = payload.size() == 5 && payload[0] == 0x00 && payload[1] == 0xC0;
  if (t0.on && getResponse && !t0.pending.empty()) {
    answer = std::move(t0.pending);
    t0.pending.clear();
  } else {
    answer = card.Process(payload);
    if (t0.on && answer.size() > 2) {
      t0.pending = answer;
      answer = {0x61, uint8_t(answer.size() - 2)};
    }
  }
  if (payload.size() >= 2 && payload[1] == drop_after) {
    drop_after = -1;
    loss.dropped = true;
    trace.Line("dropped");
    return false;
  }
  if (payload.size() >= 2 && payload[1] == loss.unplug_after) {
    loss.unplug_after = -1;
    loss.unplug_now = true;
    trace.Line("dropped");
    return false;
  }
  trace.Line(">>", answer);
  return WriteMessage(fd, answer);
}

int Run(const Options& o) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  Control control;
  control.sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (control.sfd < 0) return 1;
  control.plugged = !o.unplugged;
  control.holds = o.holds;

  FiscalCard card(o.profile);
  FiscalApplet applet(o.applet);
  if (o.fiscal_applet) applet.Install(card);
  int drop_after = o.drop_after;
  LinkLoss loss{o.unplug_after};
  T0 t0{o.t0, {}};
  Trace trace(o.trace);
  int sock = -1;
  // After a dropped link or an unplug: not before this moment, so that pcscd's presence poll
  // sees the reader empty even when the card is plugged in again at once (else the reader can
  // stay marked mute after the host's failed reset).
  std::chrono::steady_clock::time_point reconnectAt{};
  auto unplug = [&] {
    if (sock < 0) return;
    ::close(sock);
    sock = -1;
    reconnectAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    trace.Line("unplugged");
  };
  while (!control.stop) {
    if (control.plugged && sock < 0 && std::chrono::steady_clock::now() >= reconnectAt) {
      sock = Connect(o.port);
      if (sock >= 0) {
        card.Reset();
        trace.Line("connected");
      }
    }
    pollfd fds[2] = {{control.sfd, POLLIN, 0}, {sock, POLLIN, 0}};
    // While vpcd does not accept yet, try again every 50 ms.
    int timeout = control.plugged && sock < 0 ? 50 : -1;
    if (::poll(fds, sock >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      TakeSignal(control);
      if (!control.plugged) unplug();
      continue;
    }
    if (sock >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!Serve(sock, card, trace, drop_after, loss, t0, o.delays, control)) {
        if (!control.plugged) {
          unplug();
        } else {
          ::close(sock);
          sock = -1;
          if (!control.stop) trace.Line("link lost");
          if (loss.dropped) {
            loss.dropped = false;
            reconnectAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          }
          if (loss.unplug_now) {
            loss.unplug_now = false;
            control.plugged = false;
            reconnectAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            trace.Line("unplugged");
          }
        }
      }
    }
  }
  if (sock >= 0) ::close(sock);
  return 0;
}

}  // namespace
}  // namespace varkoll::rig

int main(int argc, char** argv) { return varkoll::rig::Run(varkoll::rig::Parse(argc, argv)); }
