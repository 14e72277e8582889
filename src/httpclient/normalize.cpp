// The normal form of a URL. A check that reads a path one way while libcurl
// or the server reads it another ("/allowed/../secret", "%2e%2e", "%2f")
// admits what it meant to refuse; so checks and the wire both use this one
// form, and what has no unambiguous form is refused.

#include <cctype>
#include <string>
#include <vector>

#include "codec/percent.hpp"
#include "global/format.hpp"
#include "httpclient/client.hpp"

namespace httpclient {

const global::Error kErrURLNotNormal = global::Error::New("URL does not normalise");

namespace {

global::Error NotNormal(std::string_view why) { return global::Errorf("%w: %s", kErrURLNotNormal, why); }

// One path segment with its escapes settled.
global::Result<std::string> NormalSegment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    const int value = codec::PercentEscapeAt(raw, i);
    if (value < 0) return NotNormal("malformed escape");
    const auto byte = static_cast<unsigned char>(value);
    if (byte == '/' || byte == '\\') return NotNormal("encoded slash in path");
    if (codec::IsUnreserved(byte)) {
      out += static_cast<char>(byte);
    } else {
      codec::AppendPercentEscape(out, byte);
    }
    i += 2;
  }
  return out;
}

}  // namespace

global::Result<std::string> NormalizeURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f || c == '\\') return NotNormal("white space, control character or backslash");
  }
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return NotNormal("no scheme");
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return NotNormal("bad scheme");
    c = static_cast<char>(std::tolower(u));
  }
  std::string_view rest = url.substr(colon + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  const std::size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.empty() || host.front() == ':') return NotNormal("no host");
  if (host.find('%') != std::string::npos) return NotNormal("escape in host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q);

  std::vector<std::string> segments;
  bool trailing_slash = path.empty() || path.back() == '/';
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view raw = path.substr(pos, next - pos);
    pos = next + 1;
    if (raw.empty()) continue;
    auto seg = NormalSegment(raw);
    if (!seg.ok()) return seg.error();
    const std::string_view name = std::string_view(*seg).substr(0, seg->find(';'));
    const bool dots = name == "." || name == "..";
    if (dots && name.size() != seg->size()) return NotNormal("dot segment with parameters");
    const bool last = next >= path.size();
    if (name == ".") {
      if (last) trailing_slash = true;
      continue;
    }
    if (name == "..") {
      if (segments.empty()) return NotNormal("path climbs above the root");
      segments.pop_back();
      if (last) trailing_slash = true;
      continue;
    }
    segments.push_back(std::move(*seg));
  }

  std::string out = scheme + "://";
  out.append(userinfo).append(host);
  out += '/';
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (trailing_slash && !segments.empty()) out += '/';
  out.append(query);
  return out;
}

}  // namespace httpclient
