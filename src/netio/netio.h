// Package netio: TCP connections with time limits. A dial with a connect time-out that also
// bounds the name lookup, keep-alive on every connection, socket streams with a deadline
// for the codecs, and the listening side that in-process servers use.
//
// Sockets stay non-blocking after the dial; every wait goes through poll, so a silent peer
// ends a transfer at its deadline and never blocks a thread for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "bytes/bytes.h"
#include "codec/stream.h"
#include "errors/errors.h"
#include "fileio/fileio.h"

namespace varkoll::netio {

using Clock = std::chrono::steady_clock;
// No deadline: wait for ever.
using Deadline = std::optional<Clock::time_point>;

// A deadline d from now, or none for a duration of 0 or less.
Deadline After(std::chrono::nanoseconds d);

// The time-out of a transfer or a connect; Text() "i/o timeout".
extern const errors::Error ErrTimeout;

// A failed network operation: "<op> tcp <address>: <cause>", as in "dial tcp
// 127.0.0.1:9: connect: connection refused".
class OpError final : public errors::Node {
 public:
  OpError(std::string op, std::string address, errors::Error cause)
      : op_(std::move(op)), address_(std::move(address)), cause_(std::move(cause)) {}
  std::string Text() const override;
  const errors::Error& Cause() const { return cause_; }
  const std::string& Op() const { return op_; }

 private:
  std::string op_, address_;
  errors::Error cause_;
};

// Whether the error is (or is caused by, through chains and operation errors) a time-out.
bool IsTimeout(const errors::Error& err);

// "host:port", "[v6]:port" split; errors as "address %v: missing port in address" and the
// like. The port must be a decimal number of at most 65535 (it may be empty here; Dial
// refuses that).
struct HostPort {
  std::string host;
  std::string port;
};
tl::expected<HostPort, errors::Error> SplitHostPort(std::string_view address);
// The address of host and port, brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, uint16_t port);

struct DialOptions {
  // Bounds the name lookup and every connect together; 0 sets none of our own.
  std::chrono::nanoseconds timeout{0};
  // Idle time before the first probe and between probes; 0 leaves keep-alive off.
  std::chrono::seconds keepAlive{3};
};

// Opens a TCP connection to "host:port". A numeric host is used as it stands; a name is
// looked up within the time-out and each address found is tried in turn until one connects
// or the time runs out. The connection has TCP keep-alive as the options say.
tl::expected<fileio::Fd, errors::Error> Dial(std::string_view address, const DialOptions& options);
inline tl::expected<fileio::Fd, errors::Error> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  return Dial(address, DialOptions{timeout});
}

// The local and remote addresses of a connected socket as "ip:port" (empty on failure).
std::string LocalAddress(int fd);
std::string RemoteAddress(int fd);

// Reads from a connected socket within a deadline that the owner may move.
class SocketReader final : public codec::Reader {
 public:
  explicit SocketReader(int fd, Deadline deadline = std::nullopt) : fd_(fd), deadline_(deadline) {}
  void SetDeadline(Deadline d) { deadline_ = d; }
  // Up to p.size() bytes; {0, errors::ErrEOF} at the end; a time-out is an OpError on ErrTimeout.
  codec::IOResult Read(std::span<uint8_t> p) override;

 private:
  int fd_;
  Deadline deadline_;
};

// Writes all bytes to a connected socket within a deadline; never raises SIGPIPE.
class SocketWriter final : public codec::Writer {
 public:
  explicit SocketWriter(int fd, Deadline deadline = std::nullopt) : fd_(fd), deadline_(deadline) {}
  void SetDeadline(Deadline d) { deadline_ = d; }
  codec::IOResult Write(bytes::View p) override;

 private:
  int fd_;
  Deadline deadline_;
};

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  // Binds "ip:port" (port 0: one the system picks) and listens with the given backlog.
  static tl::expected<Listener, errors::Error> Listen(std::string_view address, int backlog = 128);

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  // The bound port and "ip:port" address.
  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  // Waits for one connection until the deadline (ErrTimeout then); the connection is
  // non-blocking like a dialled one. After Shutdown it fails at once.
  tl::expected<fileio::Fd, errors::Error> Accept(Deadline deadline = std::nullopt);
  // Wakes every Accept of other threads and makes them fail; the socket stays open until
  // the listener goes, so no other socket can take its descriptor meanwhile.
  void Shutdown();

 private:
  fileio::Fd fd_;
  uint16_t port_ = 0;
  std::string address_;
};

// Waits until fd is ready for the events (POLLIN/POLLOUT) or the deadline passes:
// nullptr when ready, ErrTimeout, or a "poll" system error.
errors::Error WaitReady(int fd, short events, Deadline deadline);

}  // namespace varkoll::netio
