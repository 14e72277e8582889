// Invite links that users paste to join a server on another instance:
// chat::ParseInviteURL, and the local-host test of the base it gives.
//
// Invariants: a code read is 1 to 64 of A-Z, a-z, 0-9, "-", "_" (it
// becomes part of the redeem URL's path); a base is empty or an http(s)
// origin without user information, path, query or fragment; a bare code
// is always local, and a base is local for its own host.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/chat/servers/join.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto link = chat::ParseInviteURL(text);
  if (!link.ok()) return 0;
  const std::string shown(text);
  FUZZ_CHECK(!link->code.empty() && link->code.size() <= 64, shown);
  FUZZ_CHECK(link->code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                 std::string::npos,
             shown);
  if (link->base.empty()) {
    FUZZ_CHECK(chat::InviteHostIsLocal("any.example", link->base), shown);
    return 0;
  }
  const std::size_t sep = link->base.find("://");
  FUZZ_CHECK(sep != std::string::npos, link->base);
  const std::string scheme = link->base.substr(0, sep);
  FUZZ_CHECK(scheme == "http" || scheme == "https", link->base);
  const std::string host = link->base.substr(sep + 3);
  FUZZ_CHECK(!host.empty() && host.find_first_of("@/?#") == std::string::npos, link->base);
  FUZZ_CHECK(chat::InviteHostIsLocal(host, link->base), link->base);
  return 0;
}
