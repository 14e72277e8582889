#include "httpclient/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "global/format.hpp"

namespace httpclient {

const global::Error kErrAddressNotAllowed = global::Error::New("address not allowed");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

IPAddress FromV4(const std::uint8_t* b) {
  IPAddress a;
  a.v4 = true;
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  std::memcpy(a.bytes.data() + 12, b, 4);
  return a;
}

bool InV4(std::uint32_t addr, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

constexpr std::uint32_t V4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

bool IsInternalV4(const std::uint8_t* b) {
  const std::uint32_t a = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                          static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  struct Net {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Net kRefused[] = {
      {V4(0, 0, 0, 0), 8},       // unspecified, "this network" (0.0.0.0 reaches the host itself)
      {V4(10, 0, 0, 0), 8},      // private
      {V4(100, 64, 0, 0), 10},   // shared address space (carrier NAT, some cloud metadata)
      {V4(127, 0, 0, 0), 8},     // loopback
      {V4(169, 254, 0, 0), 16},  // link-local (cloud metadata services)
      {V4(172, 16, 0, 0), 12},   // private
      {V4(192, 0, 0, 0), 24},    // protocol assignments
      {V4(192, 168, 0, 0), 16},  // private
      {V4(198, 18, 0, 0), 15},   // benchmarking
      {V4(224, 0, 0, 0), 4},     // multicast
      {V4(240, 0, 0, 0), 4},     // reserved, broadcast
  };
  return std::any_of(std::begin(kRefused), std::end(kRefused),
                     [&](const Net& n) { return InV4(a, n.base, n.prefix); });
}

bool PrefixEqual(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int prefix) {
  int full = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(full)] & mask) == (b[static_cast<std::size_t>(full)] & mask);
}

std::optional<int> ParsePrefix(std::string_view s, int max) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string IPAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  text = StripBrackets(text);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return FromV4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    IPAddress a;
    std::memcpy(a.bytes.data(), b, 16);
    return a;
  }
  return std::nullopt;
}

std::optional<IPAddress> FromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return FromV4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    IPAddress a;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool IsInternalAddress(const IPAddress& addr) {
  const auto& b = addr.bytes;
  if (addr.v4) return IsInternalV4(b.data() + 12);
  const bool first10_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  // ::ffff:a.b.c.d reaches a.b.c.d over an IPv6 socket.
  if (first10_zero && b[10] == 0xff && b[11] == 0xff) return IsInternalV4(b.data() + 12);
  // ::a.b.c.d (IPv4-compatible), which also covers :: and ::1.
  if (first10_zero && b[10] == 0 && b[11] == 0) return true;
  // 64:ff9b::/96 translates to the embedded IPv4 address; 64:ff9b:1::/48 is
  // for local translators only.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    const bool well_known = std::all_of(b.begin() + 4, b.begin() + 12, [](std::uint8_t x) { return x == 0; });
    return well_known ? IsInternalV4(b.data() + 12) : true;
  }
  // 6to4 carries its IPv4 relay address in bits 16-47.
  if (b[0] == 0x20 && b[1] == 0x02) return IsInternalV4(b.data() + 2);
  if (b[0] == 0x01 && b[1] == 0x00 && std::all_of(b.begin() + 2, b.begin() + 8, [](std::uint8_t x) { return x == 0; })) {
    return true;  // 100::/64, discard only
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7 unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 old site-local
  if (b[0] == 0xff) return true;                            // ff00::/8 multicast
  return false;
}

AllowList AllowList::Parse(const std::vector<std::string>& entries) {
  AllowList list;
  for (const std::string& raw : entries) {
    std::string_view e = raw;
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    if (e.empty()) continue;
    std::string_view addr_part = e;
    std::optional<int> prefix;
    if (std::size_t slash = e.find('/'); slash != std::string_view::npos) {
      addr_part = e.substr(0, slash);
      auto base = ParseIPAddress(addr_part);
      if (!base) continue;
      prefix = ParsePrefix(e.substr(slash + 1), base->v4 ? 32 : 128);
      if (!prefix) continue;
      list.networks_.push_back({.base = *base, .prefix = base->v4 ? *prefix + 96 : *prefix});
      continue;
    }
    if (auto a = ParseIPAddress(addr_part)) {
      list.networks_.push_back({.base = *a, .prefix = 128});
      continue;
    }
    std::string host = Lower(e);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (!host.empty()) list.hosts_.push_back(std::move(host));
  }
  return list;
}

bool AllowList::AllowsHost(std::string_view host) const {
  host = StripBrackets(host);
  if (auto a = ParseIPAddress(host)) return AllowsAddress(*a);
  std::string h = Lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return !h.empty() && std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool AllowList::AllowsAddress(const IPAddress& addr) const {
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const Network& n) { return PrefixEqual(addr.bytes, n.base.bytes, n.prefix); });
}

bool IsLoopbackAddress(const IPAddress& addr) {
  const auto& b = addr.bytes;
  if (addr.v4) return b[12] == 127;
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

global::Result<std::vector<IPAddress>> LookupAddresses(std::string_view host) {
  host = StripBrackets(host);
  if (host.empty()) return global::Error::New("empty host");
  if (auto literal = ParseIPAddress(host)) return std::vector<IPAddress>{*literal};
  // Names under "localhost" are this machine, whatever a resolver says;
  // libcurl connects them to loopback without asking one.
  std::string lower = Lower(host);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return std::vector<IPAddress>{*ParseIPAddress("127.0.0.1"), *ParseIPAddress("::1")};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return global::Errorf("cannot resolve %s: %s", name, ::gai_strerror(rc));
  }
  std::vector<IPAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IPAddress> a = FromSockaddr(ai->ai_addr);
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return global::Errorf("no address for %s", name);
  return out;
}

global::Error CheckAddress(const AllowList& list, std::string_view host, const IPAddress& addr, bool admit_loopback) {
  if (!IsInternalAddress(addr) || list.AllowsAddress(addr) || list.AllowsHost(host)) return {};
  if (admit_loopback && IsLoopbackAddress(addr)) return {};
  return global::Errorf("%w: %s", kErrAddressNotAllowed, addr.Text());
}

struct AddressPolicyState {
  std::mutex mu;
  AllowListSource source;
};

global::Installed<AddressPolicyState> InstallAddressPolicy(AllowListSource source) {
  auto installed = global::Install<AddressPolicyState>();
  installed->source = std::move(source);
  return installed;
}

global::Installed<AddressPolicyState> InstallAddressPolicy(std::vector<std::string> entries) {
  return InstallAddressPolicy([entries = std::move(entries)] { return entries; });
}

AllowList CurrentAllowList() {
  AllowListSource source;
  {
    AddressPolicyState& state = global::SlotOf<AddressPolicyState>().Get();
    std::lock_guard lock(state.mu);
    source = state.source;
  }
  return source ? AllowList::Parse(source()) : AllowList();
}

}  // namespace httpclient
