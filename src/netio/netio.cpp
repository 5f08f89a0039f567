/*
 * Implements the TCP layer over non-blocking sockets. Dial splits the address, takes a literal
 * endpoint or resolves the name, then tries each endpoint through ConnectOne, with one deadline
 * computed up front bounding the lookup and every attempt. Reads, writes and Listener::Accept
 * retry their system call and, on EAGAIN, wait in WaitReady, whose poll time-out PollTimeout
 * derives from the Deadline. Failures are wrapped as OpError carrying the operation and address,
 * and IsTimeout unwraps chains and OpErrors to find ErrTimeout.
 */
#include "netio/netio.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "netio/internal.h"

namespace varkoll::netio {

using fileio::Fd;

const errors::Error ErrTimeout = errors::New("i/o timeout");

Deadline After(std::chrono::nanoseconds d) {
  // After(2s) is now plus two seconds; After(0) is no deadline, so a Dial with timeout 0 waits
  // without limit.
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

std::string OpError::Text() const {
  // With an empty address the text is "dial tcp: <cause>", with no blank before the colon.
  std::string s = op_ + " tcp";
  if (!address_.empty()) s += " " + address_;
  return s + ": " + cause_.Text();
}

bool IsTimeout(const errors::Error& err) {
  if (!err) return false;
  if (err == ErrTimeout) return true;
  // Recurses through each chain cause and OpError cause until it meets ErrTimeout or neither kind.
  if (auto* c = err.AsChain()) return IsTimeout(c->Cause());
  if (auto* op = dynamic_cast<const OpError*>(err.node())) return IsTimeout(op->Cause());
  return false;
}

namespace {

errors::Error MakeOpError(std::string op, std::string address, errors::Error cause) {
  return errors::Error(std::make_shared<OpError>(std::move(op), std::move(address), std::move(cause)));
}

// Milliseconds to the deadline for poll, rounded up so that a wait never ends early; -1
// without deadline, 0 once it passed.
int PollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up: 1.2 ms left gives 2; the clamp keeps a far deadline within poll's int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

errors::Error SetKeepAlive(int fd, std::chrono::seconds period) {
  // A zero or negative period leaves keep-alive off and counts as success.
  if (period <= std::chrono::seconds::zero()) return nullptr;
  int on = 1;
  // The one period serves as both idle time and probe interval.
  int secs = static_cast<int>(period.count());
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return errors::FromErrno(errno, "setsockopt");
  }
  return nullptr;
}

// One connect attempt to one address; the socket is non-blocking throughout.
tl::expected<Fd, errors::Error> ConnectOne(const detail::Endpoint& ep, Deadline deadline,
                                           const DialOptions& options) {
  // Non-blocking from the start, so connect returns EINPROGRESS instead of blocking past the
  // deadline.
  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(errors::FromErrno(errno, "socket"));
  if (auto err = SetKeepAlive(fd.Get(), options.keepAlive)) return tl::unexpected(err);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  // Any errno other than these two is a failure at once.
  if (errno != EINPROGRESS && errno != EAGAIN) return tl::unexpected(errors::FromErrno(errno, "connect"));
  // Writability only says the connect finished; SO_ERROR tells whether it succeeded, e.g. a
  // refused connect surfaces below as "connect: ...".
  if (auto err = WaitReady(fd.Get(), POLLOUT, deadline)) return tl::unexpected(err);
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    return tl::unexpected(errors::FromErrno(errno, "getsockopt"));
  }
  if (soerr != 0) return tl::unexpected(errors::FromErrno(soerr, "connect"));
  return fd;
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return detail::EndpointText(reinterpret_cast<sockaddr*>(&ss));
}

std::string Pair(int fd) { return SockName(fd, false) + "->" + SockName(fd, true); }

uint16_t ParsePort(const std::string& port) {
  unsigned v = 0;
  // from_chars errors are ignored: the text was already checked by SplitHostPort, and an empty
  // port gives 0.
  std::from_chars(port.data(), port.data() + port.size(), v);
  return static_cast<uint16_t>(v);
}

}  // namespace

errors::Error WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, PollTimeout(deadline));
    if (rc > 0) return nullptr;  // ready, or an error/hang-up that the next call reports
    if (rc == 0) {
      // A poll that returned 0 before the deadline loops again with the remaining time.
      if (deadline && Clock::now() >= *deadline) return ErrTimeout;
      continue;
    }
    // EINTR retries with a time-out recomputed from the deadline.
    if (errno != EINTR) return errors::FromErrno(errno, "poll");
  }
}

tl::expected<Fd, errors::Error> Dial(std::string_view address, const DialOptions& options) {
  const std::string addr(address);
  // Computed once, so the lookup and all connect attempts share one budget.
  Deadline deadline = After(options.timeout);
  auto hp = SplitHostPort(address);
  if (!hp) return tl::unexpected(MakeOpError("dial", "", hp.error()));
  // SplitHostPort lets "host:" through; a dial needs a port.
  if (hp->port.empty()) {
    return tl::unexpected(MakeOpError("dial", "", errors::Errorf("address %v: missing port in address", addr)));
  }
  const uint16_t port = ParsePort(hp->port);
  // An empty host as in ":80" means 127.0.0.1.
  const std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  std::vector<detail::Endpoint> endpoints;
  if (auto ep = detail::NumericEndpoint(host, port)) {
    endpoints.push_back(*ep);
  } else {
    auto found = detail::Resolve(host, port, deadline);
    if (!found) return tl::unexpected(MakeOpError("dial", "", found.error()));
    endpoints = std::move(*found);
  }
  // Only the first failure is reported; a later address that also fails adds nothing.
  errors::Error first;
  for (const auto& ep : endpoints) {
    auto fd = ConnectOne(ep, deadline, options);
    if (fd) return fd;
    const std::string where = detail::EndpointText(reinterpret_cast<const sockaddr*>(&ep.addr));
    if (!first) first = MakeOpError("dial", where, fd.error());
    if (IsTimeout(fd.error())) break;  // the time is used up for every other address too
  }
  return tl::unexpected(first);
}

std::string LocalAddress(int fd) { return SockName(fd, false); }
std::string RemoteAddress(int fd) { return SockName(fd, true); }

codec::IOResult SocketReader::Read(std::span<uint8_t> p) {
  // An empty buffer returns 0 with no error and no system call, so 0 alone is not end of file.
  if (p.empty()) return {0, nullptr};
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), nullptr};
    // recv of 0 on a non-empty buffer means the peer closed its side.
    if (n == 0) return {0, errors::ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, MakeOpError("read", Pair(fd_), errors::FromErrno(errno))};
    }
    // deadline_ is read at each wait, so SetDeadline between calls takes effect on the next wait.
    if (auto err = WaitReady(fd_, POLLIN, deadline_)) return {0, MakeOpError("read", Pair(fd_), err)};
  }
}

codec::IOResult SocketWriter::Write(bytes::View p) {
  size_t done = 0;
  while (done < p.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal; the loop resends the
    // rest after each partial send.
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // done tells the caller how many bytes went out before the failure.
      return {done, MakeOpError("write", Pair(fd_), errors::FromErrno(errno))};
    }
    if (auto err = WaitReady(fd_, POLLOUT, deadline_)) return {done, MakeOpError("write", Pair(fd_), err)};
  }
  return {done, nullptr};
}

tl::expected<Listener, errors::Error> Listener::Listen(std::string_view address, int backlog) {
  auto hp = SplitHostPort(address);
  if (!hp) return tl::unexpected(MakeOpError("listen", "", hp.error()));
  auto ep = detail::NumericEndpoint(hp->host.empty() ? "127.0.0.1" : hp->host, ParsePort(hp->port));
  if (!ep) {
    return tl::unexpected(MakeOpError("listen", std::string(address), errors::Errorf("%v is no IP address", hp->host)));
  }
  Listener l;
  l.fd_ = Fd(::socket(ep->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!l.fd_) return tl::unexpected(errors::FromErrno(errno, "socket"));
  int on = 1;
  // Lets a port with leftover TIME_WAIT connections be bound again.
  setsockopt(l.fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(l.fd_.Get(), reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
    return tl::unexpected(MakeOpError("listen", std::string(address), errors::FromErrno(errno, "bind")));
  }
  if (::listen(l.fd_.Get(), backlog) != 0) {
    return tl::unexpected(MakeOpError("listen", std::string(address), errors::FromErrno(errno, "listen")));
  }
  l.address_ = SockName(l.fd_.Get(), false);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Read back after bind, so a requested port 0 reports the port the system picked.
  getsockname(l.fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  l.port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

tl::expected<Fd, errors::Error> Listener::Accept(Deadline deadline) {
  for (;;) {
    // accept4 makes the new socket non-blocking and close-on-exec in one step.
    int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // A connection aborted before it was accepted is skipped, and the loop tries the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(MakeOpError("accept", address_, errors::FromErrno(errno)));
    }
    if (auto err = WaitReady(fd_.Get(), POLLIN, deadline)) return tl::unexpected(MakeOpError("accept", address_, err));
  }
}

void Listener::Shutdown() {
  // On Linux shutdown of a listening socket wakes poll and makes accept fail with EINVAL.
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace varkoll::netio
