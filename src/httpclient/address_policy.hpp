#pragma once
// Which peers a URL chosen by a user, a model or a script may reach.
//
// A client made with `.public_addresses_only = true` asks this policy for
// every address it is about to connect to, on every hop, after the name is
// resolved (so a name that resolves to an internal address, or one whose
// answer changes between a check and the connect, cannot pass): loopback,
// unspecified, link-local, private, shared (carrier NAT), multicast and
// reserved addresses are refused, also in their IPv4-mapped, IPv4-compatible,
// NAT64 and 6to4 forms, unless the administrator's allow list opens them.
//
// The allow list holds host names (matched exactly, without regard to case,
// against the URL's host), addresses and CIDR networks:
//
//   "ntfy.internal", "192.168.1.20", "10.0.0.0/8", "[fd00::1]", "fc00::/7"
//
// The list comes from a source installed once (start-up reads the
// administrator's setting through it at every request, so a change applies
// to the next connection); without a source it is empty.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/slot.hpp"

struct sockaddr;

namespace httpclient {

/// Wrapped by every refusal of the policy: "address not allowed". The
/// refusal reads "address not allowed: 127.0.0.1".
extern const global::Error kErrAddressNotAllowed;

/// An IPv4 or IPv6 address; IPv4 kept in its IPv4-mapped IPv6 form.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  /// Dotted quad for IPv4, RFC 5952 text for IPv6 (without brackets).
  std::string Text() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

/// Reads a dotted-quad IPv4 or an IPv6 address (brackets allowed). Only the
/// canonical forms; "127.1" or "2130706433" are not addresses here (libcurl
/// turns such hosts into dotted quads before it connects).
std::optional<IPAddress> ParseIPAddress(std::string_view text);

/// The address of an AF_INET or AF_INET6 socket address; none for others.
std::optional<IPAddress> FromSockaddr(const sockaddr* addr);

/// True for every address that is not a public unicast address: see above.
bool IsInternalAddress(const IPAddress& addr);

/// 127.0.0.0/8 and ::1 (the forms a fake peer on this machine listens on).
bool IsLoopbackAddress(const IPAddress& addr);

/// Every address `host` names, in the resolver's order: a literal address
/// (brackets allowed) names itself without a lookup, and "localhost" and
/// the names under it are 127.0.0.1 and ::1 (as libcurl treats them). Fails when the name
/// does not resolve or resolves to no IPv4 or IPv6 address.
global::Result<std::vector<IPAddress>> LookupAddresses(std::string_view host);

/// The administrator's exceptions.
class AllowList {
 public:
  /// Reads the entries; blank and unreadable entries are skipped.
  static AllowList Parse(const std::vector<std::string>& entries);

  /// `host` (a URL's host, brackets allowed) is listed by name or address.
  bool AllowsHost(std::string_view host) const;
  /// `addr` lies in a listed address or network.
  bool AllowsAddress(const IPAddress& addr) const;
  bool Empty() const { return hosts_.empty() && networks_.empty(); }

 private:
  struct Network {
    IPAddress base;
    int prefix = 0;  // over the 128 bits of the mapped form
  };
  std::vector<std::string> hosts_;
  std::vector<Network> networks_;
};

/// Decides one connect to `addr` for a URL whose host is `host`: none when
/// the address is public or the list opens the host or the address, else
/// "address not allowed: <address>" wrapping kErrAddressNotAllowed.
/// `admit_loopback` (tests only, see StdHTTPClientOptions) lets loopback
/// through as well.
global::Error CheckAddress(const AllowList& list, std::string_view host, const IPAddress& addr,
                           bool admit_loopback = false);

/// Gives the administrator's entries; must be safe for concurrent calls.
using AllowListSource = std::function<std::vector<std::string>()>;

/// The process-wide holder of the source (see global/slot.hpp).
struct AddressPolicyState;

/// Installs a fresh holder with `source` (none: an empty list).
global::Installed<AddressPolicyState> InstallAddressPolicy(AllowListSource source = {});
/// Installs a fresh holder whose list is always `entries`; a test that
/// changes the list installs anew (`policy_ = InstallAddressPolicy({...})`).
global::Installed<AddressPolicyState> InstallAddressPolicy(std::vector<std::string> entries);

/// The allow list as the installed source gives it now.
AllowList CurrentAllowList();

}  // namespace httpclient
