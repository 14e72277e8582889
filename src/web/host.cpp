#include "web/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace web {

bool IsLoopbackHost(std::string_view host) {
  // Longer than any address or "localhost": nothing to parse.
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  if (std::equal(text.begin(), text.end(), "localhost", "localhost" + 9,
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })) {
    return true;
  }
  // inet_pton takes IPv4 only as four decimal numbers, unlike inet_aton.
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace web
