#include "aichat/internal/url.hpp"

#include <cstddef>

#include "codec/percent.hpp"
#include "crypto/hex.hpp"
#include "global/format.hpp"

namespace aichat::internal {
namespace {

bool IsAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A registered name is held to the unreserved characters: no escapes, no
// sub-delimiters.
bool IsHostChar(char ch) { return codec::IsUnreserved(static_cast<unsigned char>(ch)); }

global::Error CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return global::Error::New("missing ']' in host");
    for (char ch : name.substr(1, close - 1)) {
      if (!(crypto::HexDigitValue(ch) >= 0 || ch == ':' || ch == '.')) {
        return global::Errorf("invalid character %q in host name", std::string(1, ch));
      }
    }
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return global::Errorf("invalid port %q after host", std::string(rest));
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
      if (port.empty()) return global::Errorf("invalid port %q after host", ":");
    }
    for (char ch : name) {
      if (!IsHostChar(ch)) return global::Errorf("invalid character %q in host name", std::string(1, ch));
    }
  }
  if (port.size() > 5) return global::Errorf("invalid port %q after host", ":" + std::string(port));
  for (char ch : port) {
    if (!IsDigit(ch)) return global::Errorf("invalid port %q after host", ":" + std::string(port));
  }
  return {};
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

global::Result<ParsedURL> ParseURL(std::string_view url) {
  for (char ch : url) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x21 || u == 0x7f) return global::Error::New("invalid control character or space in URL");
    if (ch == '\\') return global::Error::New("invalid backslash in URL");
  }
  ParsedURL out;
  std::string_view rest = url;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to
  // the first ":"; any other character first means there is none.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char ch = rest[i];
    if (IsAlpha(ch)) continue;
    if (i > 0 && (IsDigit(ch) || ch == '+' || ch == '-' || ch == '.')) continue;
    if (ch == ':') {
      if (i == 0) return global::Error::New("missing protocol scheme");
      out.scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
      if (authority.find('@', at + 1) != std::string_view::npos) {
        return global::Error::New("more than one '@' in URL authority");
      }
      authority = authority.substr(at + 1);
    }
    if (auto err = CheckHost(authority)) return err;
    out.host = std::string(authority);
    out.has_authority = true;
  } else if (!out.scheme.empty() && !rest.starts_with('/')) {
    // An opaque form such as "mailto:x": no host, no path to compare.
    return out;
  }
  auto path = codec::PercentDecode(rest, codec::kPath);
  if (!path.ok()) return path.error();
  out.path = std::move(*path);
  return out;
}

std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  std::string_view in = path;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in.starts_with('/') ? 1 : 0;
      std::size_t next = in.find('/', start);
      std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace aichat::internal
