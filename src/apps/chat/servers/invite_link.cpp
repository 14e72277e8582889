// Reading invite links: the code and the host's base URL of a link, or a
// bare code. Pure text handling, apart from the fetch in join.cpp.

#include "apps/chat/servers/join.hpp"

#include "apps/chat/internal/text.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

constexpr std::size_t kCodeMax = 64;

bool IsCodeChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

bool IsCode(std::string_view s) {
  if (s.empty() || s.size() > kCodeMax) return false;
  for (char ch : s) {
    if (!IsCodeChar(ch)) return false;
  }
  return true;
}

// A host and optional port as they may stand in a base URL: letters,
// digits, ".", "-", ":" and the brackets of an IPv6 address.
bool IsAuthority(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '-' || ch == ':' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return s.front() != ':';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The first value of the query parameter "code" (taken as it stands: a
// percent escape fails the code rule).
std::string QueryCode(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 5) == "code=") return std::string(pair.substr(5));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

global::Result<InviteLink> ParseInviteURL(std::string_view text) {
  text = internal::Trim(text);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    std::string_view code = text;
    if (!code.empty() && code.front() == '#') code.remove_prefix(1);
    if (!IsCode(code)) return global::Errorf("invalid invite code %q", std::string(code));
    return InviteLink{std::string(code), ""};
  }
  const std::string scheme = Lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return global::Errorf("invalid invite URL: scheme %q", scheme);
  std::string_view rest = text.substr(sep + 3);
  std::string_view fragment;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return global::Errorf("invalid invite URL: user information is not accepted");
  }
  if (!IsAuthority(authority)) return global::Errorf("invalid invite URL: bad host");
  const std::string code = !fragment.empty() ? std::string(fragment) : QueryCode(query);
  if (code.empty()) return global::Errorf("no invite code found in URL");
  if (!IsCode(code)) return global::Errorf("invalid invite code %q", code.substr(0, kCodeMax));
  return InviteLink{code, scheme + "://" + std::string(authority)};
}

bool InviteHostIsLocal(std::string_view host_header, std::string_view base) {
  if (base.empty()) return true;
  const std::size_t sep = base.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view host = base.substr(sep + 3);
  return !host.empty() && Lower(host) == Lower(host_header);
}

}  // namespace chat
