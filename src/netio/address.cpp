#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>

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
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(AddressError(address, "missing port in address"));
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return tl::unexpected(AddressError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return tl::unexpected(AddressError(address, "missing port in address"));
    if (close + 1 != colon) return tl::unexpected(AddressError(address, "too many colons in address"));
    hp.host = std::string(address.substr(1, close - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return tl::unexpected(AddressError(address, "too many colons in address"));
    if (hp.host.find_first_of("[]") != std::string::npos) return tl::unexpected(AddressError(address, "unexpected '[' or ']' in address"));
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) return tl::unexpected(AddressError(address, "unexpected '[' or ']' in address"));
  if (!hp.port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), v);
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
  Endpoint ep{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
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

// One asynchronous lookup. It is shared by the caller and the completion notification:
// a caller whose time ran out leaves, and the lookup, which glibc cannot cancel once it
// runs, still writes into the block; whoever of the two comes last frees it.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  std::atomic<int> refs{2};

  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (cb.ar_result) freeaddrinfo(cb.ar_result);
      delete this;
    }
  }
  static void Done(sigval v) { static_cast<Lookup*>(v.sival_ptr)->Release(); }
};

}  // namespace

tl::expected<std::vector<Endpoint>, errors::Error> Resolve(const std::string& host, uint16_t port,
                                                            Deadline deadline) {
  auto* lk = new Lookup;
  lk->host = host;
  lk->hints.ai_family = AF_UNSPEC;
  lk->hints.ai_socktype = SOCK_STREAM;
  lk->hints.ai_flags = AI_ADDRCONFIG;
  lk->cb.ar_name = lk->host.c_str();
  lk->cb.ar_request = &lk->hints;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &Lookup::Done;
  sev.sigev_value.sival_ptr = lk;
  gaicb* list[1] = {&lk->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev);
  if (rc != 0) {
    delete lk;  // not queued: no notification will come
    return tl::unexpected(errors::Errorf("lookup %v: %v", host, gai_strerror(rc)));
  }
  for (;;) {
    rc = gai_error(&lk->cb);
    if (rc != EAI_INPROGRESS) break;
    timespec ts{};
    const timespec* tsp = nullptr;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    const gaicb* wait[1] = {&lk->cb};
    gai_suspend(wait, 1, tsp);  // returns on completion, time-out or a signal; re-checked above
  }
  if (rc == EAI_INPROGRESS) {
    lk->Release();
    return tl::unexpected(errors::Errorf("lookup %v: %v", host, ErrTimeout.Text()));
  }
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    lk->Release();
    return tl::unexpected(errors::Errorf("lookup %v: %v", host, why));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = lk->cb.ar_result; ai; ai = ai->ai_next) {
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
  lk->Release();
  if (out.empty()) return tl::unexpected(errors::Errorf("lookup %v: no such host", host));
  return out;
}

std::string EndpointText(const sockaddr* sa) {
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
  return {};
}

}  // namespace detail
}  // namespace varkoll::netio
