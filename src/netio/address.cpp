/*
 * Splits and joins "host:port" texts and turns a host into socket addresses. SplitHostPort checks
 * the shape of the text and its port; NumericEndpoint reads an IPv4 or IPv6 literal; Resolve looks
 * a name up with getaddrinfo on a detached thread, so the caller can stop waiting at its deadline.
 * That thread and its caller share one Lookup block through a shared_ptr, guarded by its mutex,
 * and the results are copied out as Endpoints carrying the requested port. EndpointText goes the
 * other way, printing a socket address through JoinHostPort.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "netio/internal.h"
#include "netio/netio.h"

namespace varkoll::netio {

namespace {

errors::Error AddressError(std::string_view address, std::string_view what) {
  return errors::Errorf("address %v: %v", address, what);
}

}  // namespace

tl::expected<HostPort, errors::Error> SplitHostPort(std::string_view address) {
  HostPort hp;
  // The last colon splits host from port, so in "[::1]:80" it is the one before "80"; a text with
  // no colon fails before any bracket check.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(AddressError(address, "missing port in address"));
  // A bracketed host must close directly before that colon: "[::1]:80" has close 4 and colon 5 and
  // passes, "[::1]" fails as missing port, "[::1]x:80" as too many colons.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return tl::unexpected(AddressError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return tl::unexpected(AddressError(address, "missing port in address"));
    if (close + 1 != colon) return tl::unexpected(AddressError(address, "too many colons in address"));
    // Taking close - 1 characters from index 1 drops both brackets.
    hp.host = std::string(address.substr(1, close - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    // Without brackets the host may hold no colon, so "::1:80" fails here instead of being read as
    // an IPv6 host.
    if (hp.host.find(':') != std::string::npos) return tl::unexpected(AddressError(address, "too many colons in address"));
    if (hp.host.find_first_of("[]") != std::string::npos) return tl::unexpected(AddressError(address, "unexpected '[' or ']' in address"));
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) return tl::unexpected(AddressError(address, "unexpected '[' or ']' in address"));
  if (!hp.port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), v);
    // Unsigned from_chars takes no sign or space, and end must reach the last character: "80x" and
    // "+80" fail, "65536" fails the range check.
    if (ec != std::errc() || end != hp.port.data() + hp.port.size() || v > 65535) {
      return tl::unexpected(AddressError(address, "invalid port"));
    }
  }
  return hp;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::Sprintf("[%v]:%v", host, port);
  return fmt::Sprintf("%v:%v", host, port);
}

namespace detail {

std::optional<Endpoint> NumericEndpoint(const std::string& host, uint16_t port) {
  // The storage starts zeroed; the IPv4 and IPv6 views overlay it and only one gets filled.
  Endpoint ep{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  // IPv4 is tried first; a name such as "localhost" fails both parses and yields nullopt, sending
  // the caller to Resolve.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
    return ep;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ep.len = sizeof(sockaddr_in6);
    return ep;
  }
  return std::nullopt;
}

namespace {

// One lookup on a thread of its own. A caller whose time ran out leaves while the lookup,
// which cannot be cancelled once it runs, goes on: the block is shared, so its strings and
// results live until the last of the two lets go. (getaddrinfo_a would do the same, but its
// helper threads are made inside libc, out of sight of the thread sanitizer.)
struct Lookup {
  // The block's own copy keeps the c_str passed to getaddrinfo valid after Resolve has returned.
  std::string host;
  std::mutex mu;
  std::condition_variable cv;
  // Set only under mu; it is the sole sign the waiter tests, so a spurious wake-up just waits
  // again.
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  // Whichever side drops the block last frees the getaddrinfo list, even when the caller left on
  // time-out.
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

}  // namespace

tl::expected<std::vector<Endpoint>, errors::Error> Resolve(const std::string& host, uint16_t port,
                                                            Deadline deadline) {
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  try {
    // The lambda holds its own copy of lk, keeping the block alive while the thread runs.
    std::thread([lk] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      // No service is given, so every result has port 0 and Resolve writes the port later;
      // SOCK_STREAM keeps one entry per address instead of one per socket type.
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(lk->host.c_str(), nullptr, &hints, &res);
      // Result and flag are stored under the lock before the notify, so the waiter never sees done
      // without rc and result.
      std::lock_guard g(lk->mu);
      lk->rc = rc;
      lk->result = res;
      lk->done = true;
      lk->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(errors::Errorf("lookup %v: %v", host, e.code().message()));
  }
  std::unique_lock g(lk->mu);
  if (deadline) {
    lk->cv.wait_until(g, *deadline, [&] { return lk->done; });
  } else {
    lk->cv.wait(g, [&] { return lk->done; });
  }
  // The deadline passed first; the thread goes on and its result is freed with the block.
  if (!lk->done) return tl::unexpected(errors::Errorf("lookup %v: %v", host, ErrTimeout.Text()));
  if (lk->rc != 0) {
    // EAI_NONAME reads "no such host"; other codes take the text of gai_strerror.
    std::string why = lk->rc == EAI_NONAME ? "no such host" : gai_strerror(lk->rc);
    return tl::unexpected(errors::Errorf("lookup %v: %v", host, why));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = lk->result; ai; ai = ai->ai_next) {
    // Entries of other families, or too large for sockaddr_storage, are skipped.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep{};
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(port);
    }
    out.push_back(ep);
  }
  // A name whose every entry was skipped also ends as "no such host".
  if (out.empty()) return tl::unexpected(errors::Errorf("lookup %v: no such host", host));
  return out;
}

std::string EndpointText(const sockaddr* sa) {
  // Sized for the longest IPv6 text and zeroed, so a failing inet_ntop leaves an empty host.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(v6->sin6_port));
  }
  // Families other than IPv4 and IPv6 give an empty text.
  return {};
}

}  // namespace detail
}  // namespace varkoll::netio
