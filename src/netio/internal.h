// Address helpers shared by the sources of the package (not part of its interface).
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "netio/netio.h"

namespace varkoll::netio::detail {

struct Endpoint {
  sockaddr_storage addr;
  socklen_t len;
};

// An IPv4 or IPv6 literal with the port, or none when host is no literal.
std::optional<Endpoint> NumericEndpoint(const std::string& host, uint16_t port);
// The addresses of a name, looked up within the deadline.
tl::expected<std::vector<Endpoint>, errors::Error> Resolve(const std::string& host, uint16_t port, Deadline deadline);
// "ip:port" of a socket address.
std::string EndpointText(const sockaddr* sa);

}  // namespace varkoll::netio::detail
