#include "apps/whiteboard/svg.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "global/format.hpp"

namespace whiteboard {

const global::Error kSVGNotWellFormed = global::Error::New("svg: not well-formed");
const global::Error kSVGRootNotSVG = global::Error::New("svg: root element is not <svg>");

namespace {

constexpr std::array<std::string_view, 28> kAllowed = {
    "svg",     "g",        "defs",           "symbol",         "use",  "path",    "rect",     "circle",
    "ellipse", "line",     "polyline",       "polygon",        "text", "tspan",   "textPath", "title",
    "desc",    "linearGradient", "radialGradient", "stop",     "pattern", "clipPath", "mask", "marker",
    "filter",  "image",    "style",          "switch"};

constexpr int kSniffTokens = 64;
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

bool Allowed(std::string_view local) { return std::find(kAllowed.begin(), kAllowed.end(), local) != kAllowed.end(); }

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Compact(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!IsSpace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "prefix:local" as expat reports it with namespaces off.
std::pair<std::string_view, std::string_view> Split(std::string_view qname) {
  const auto colon = qname.find(':');
  if (colon == std::string_view::npos) return {{}, qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

bool IsEmbeddedImage(std::string_view v) {
  const std::string lower = LowerASCII(v);
  for (std::string_view kind : {"png", "jpeg", "gif", "webp"}) {
    const std::string prefix = "data:image/" + std::string(kind) + ";base64,";
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Appends one UTF-8 sequence of `s` at `i`, or U+FFFD for a byte that does
// not begin a valid one or a character outside the XML range; returns the
// bytes read.
std::size_t AppendChar(std::string& out, std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  bool ok = len != 0 && i + len <= s.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ok = false;
      break;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  const bool xml_char = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                        (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!ok || !xml_char) {
    out += "\xEF\xBF\xBD";
    return ok ? len : 1;
  }
  out.append(s.substr(i, len));
  return len;
}

void WriteEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: i += AppendChar(out, s, i); continue;
    }
    ++i;
  }
}

// The parser with the handlers every reader shares: entity declarations
// stop it as a failure, as does a reference to an entity it cannot resolve.
struct Reader {
  XML_Parser parser = nullptr;
  bool refused = false;  // an entity was declared or could not be resolved

  Reader() {
    parser = XML_ParserCreate(nullptr);  // the document's own encoding; handlers get UTF-8
    XML_SetUserData(parser, this);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser, [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
      static_cast<Reader*>(self)->Refuse();
    });
    XML_SetSkippedEntityHandler(parser, [](void* self, const XML_Char*, int) { static_cast<Reader*>(self)->Refuse(); });
    XML_SetExternalEntityRefHandler(parser, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                               const XML_Char*) -> int { return XML_STATUS_ERROR; });
  }
  ~Reader() { XML_ParserFree(parser); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
  void Stop() { XML_StopParser(parser, XML_FALSE); }
  // Parses the whole input; the tokenizer's own failure, if any.
  std::optional<std::string> Parse(std::string_view in) {
    if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return "document too large";
    if (XML_Parse(parser, in.data(), static_cast<int>(in.size()), XML_TRUE) == XML_STATUS_OK) return std::nullopt;
    return std::string(XML_ErrorString(XML_GetErrorCode(parser)));
  }
};

struct Writer : Reader {
  std::string out;
  int depth = 0;
  int skip = 0;
  bool saw_root = false;
  bool in_style = false;
  std::string style;
  global::Error failed;

  Writer() {
    XML_SetXmlDeclHandler(parser, [](void* self, const XML_Char*, const XML_Char*, int) {
      auto* w = static_cast<Writer*>(self);
      if (!w->saw_root) w->out += kDeclaration;
    });
    XML_SetElementHandler(
        parser, [](void* self, const XML_Char* name, const XML_Char** atts) { static_cast<Writer*>(self)->Start(name, atts); },
        [](void* self, const XML_Char* name) { static_cast<Writer*>(self)->End(name); });
    XML_SetCharacterDataHandler(parser, [](void* self, const XML_Char* s, int len) {
      static_cast<Writer*>(self)->Text(std::string_view(s, static_cast<std::size_t>(len)));
    });
  }

  void Start(std::string_view qname, const XML_Char** atts) {
    auto [prefix, local] = Split(qname);
    if (!saw_root && local != "svg") {
      failed = kSVGRootNotSVG;
      Stop();
      return;
    }
    saw_root = true;
    ++depth;
    if (skip > 0 || !Allowed(local)) {
      ++skip;
      return;
    }
    out += '<';
    out += qname;
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      const std::string_view aname = a[0], value = a[1];
      if (!KeepSVGAttr(Split(aname).second, value)) continue;
      out += ' ';
      out += aname;
      out += "=\"";
      WriteEscaped(out, value);
      out += '"';
    }
    out += '>';
    if (local == "style") {
      in_style = true;
      style.clear();
    }
  }

  void End(std::string_view qname) {
    --depth;
    if (skip > 0) {
      --skip;
      return;
    }
    if (Split(qname).second == "style") FlushStyle();
    out += "</";
    out += qname;
    out += '>';
  }

  void Text(std::string_view s) {
    if (skip > 0) return;
    if (in_style) {
      style += s;
      return;
    }
    WriteEscaped(out, s);
  }

  void FlushStyle() {
    in_style = false;
    if (!UnsafeCSS(style)) WriteEscaped(out, style);
    style.clear();
  }
};

bool ParseNumber(std::string_view s, double& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

bool UnsafeCSS(std::string_view css) {
  const std::string lower = LowerASCII(css);
  const std::string compact = Compact(css);
  if (lower.find("@import") != std::string::npos) return true;
  for (std::string_view bad : {"expression(", "javascript:", "image-set(", "src("}) {
    if (compact.find(bad) != std::string::npos) return true;
  }
  // A CSS escape can spell any of the words above, or url, unseen.
  if (css.find('\\') != std::string_view::npos) return true;
  // Only a reference into the image itself, url(#id), is kept. The search
  // runs over the text without white space, so "url (" and a line break
  // inside the word count as well: a browser that reads either still must
  // not reach outside.
  for (std::size_t at = compact.find("url("); at != std::string::npos; at = compact.find("url(", at + 1)) {
    std::size_t i = at + 4;
    if (i < compact.size() && (compact[i] == '"' || compact[i] == '\'')) ++i;
    if (i >= compact.size() || compact[i] != '#') return true;
  }
  return false;
}

bool KeepSVGAttr(std::string_view local_name, std::string_view value) {
  const std::string name = LowerASCII(local_name);
  if (name.size() >= 2 && name.starts_with("on")) return false;
  if (Compact(value).find("javascript:") != std::string::npos) return false;
  if (name == "href") {
    const std::string_view v = TrimSpaces(value);
    return v.starts_with("#") || IsEmbeddedImage(v);
  }
  // Presentation attributes (fill, stroke, filter, mask, clip-path,
  // marker-*, cursor, ...) take CSS values, url() included, and a browser
  // fetches what they name: every other attribute follows the style rule.
  return !UnsafeCSS(value);
}

std::optional<int> ParseSVGLength(std::string_view value) {
  std::string_view v = TrimSpaces(value);
  if (v.ends_with("px")) v = TrimSpaces(v.substr(0, v.size() - 2));
  // A plain decimal: digits, at most one point, at least one digit after it.
  const auto point = v.find('.');
  const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
                        return (c >= '0' && c <= '9') || c == '.';
                      }) && std::count(v.begin(), v.end(), '.') <= 1 && !v.ends_with('.');
  if (!digits || (point != std::string_view::npos && point + 1 == v.size())) return std::nullopt;
  double n = 0;
  if (!ParseNumber(v, n) || !(n > 0) || n > 1e9) return std::nullopt;
  return static_cast<int>(n + 0.5);
}

global::Result<std::string> SanitizeSVG(std::string_view svg) {
  Writer w;
  auto tokenizer = w.Parse(svg);
  if (w.failed) return w.failed;
  if (w.refused) return global::Errorf("%w: entity declarations are not accepted", kSVGNotWellFormed);
  if (tokenizer) return global::Errorf("%w: %s", kSVGNotWellFormed, *tokenizer);
  if (!w.saw_root || w.depth != 0) return kSVGNotWellFormed;
  return std::move(w.out);
}

bool LooksLikeSVG(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  struct Sniffer : Reader {
    int tokens = 0;
    std::optional<bool> verdict;
    Sniffer() {
      XML_SetStartElementHandler(parser, [](void* self, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<Sniffer*>(self);
        s->verdict = Split(name).second == "svg";
        s->Stop();
      });
      XML_SetCharacterDataHandler(parser, [](void* self, const XML_Char* t, int len) {
        auto* s = static_cast<Sniffer*>(self);
        const std::string_view text(t, static_cast<std::size_t>(len));
        if (!TrimSpaces(text).empty()) {
          s->verdict = false;
          s->Stop();
        }
      });
      // Every other token of the prolog counts against the budget.
      XML_SetDefaultHandler(parser, [](void* self, const XML_Char*, int) {
        auto* s = static_cast<Sniffer*>(self);
        if (++s->tokens > kSniffTokens && !s->verdict) {
          s->verdict = false;
          s->Stop();
        }
      });
    }
  } s;
  // Fed in pieces, so a huge upload is read only up to its first element.
  constexpr std::size_t kPiece = 4096;
  for (std::size_t at = 0; at < bytes.size() && !s.verdict; at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    const bool last = at + kPiece >= bytes.size();
    if (XML_Parse(s.parser, piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      break;
    }
  }
  return s.verdict.value_or(false) && !s.refused;
}

std::pair<int, int> SVGSize(std::string_view svg) {
  struct Root : Reader {
    std::string width, height, view_box;
    bool seen = false;
    Root() {
      XML_SetStartElementHandler(parser, [](void* self, const XML_Char*, const XML_Char** atts) {
        auto* r = static_cast<Root*>(self);
        r->seen = true;
        for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
          const std::string_view local = Split(a[0]).second;
          if (local == "width") r->width = a[1];
          if (local == "height") r->height = a[1];
          if (local == "viewBox") r->view_box = a[1];
        }
        r->Stop();
      });
    }
  } r;
  (void)r.Parse(svg);
  if (!r.seen || r.refused) return {0, 0};
  const auto w = ParseSVGLength(r.width), h = ParseSVGLength(r.height);
  if (w && h) return {*w, *h};
  std::string vb = r.view_box;
  std::replace(vb.begin(), vb.end(), ',', ' ');
  std::vector<std::string_view> parts;
  std::string_view rest = vb;
  while (true) {
    rest = TrimSpaces(rest);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !IsSpace(static_cast<unsigned char>(rest[end]))) ++end;
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  double vw = 0, vh = 0;
  if (parts.size() == 4 && ParseNumber(parts[2], vw) && ParseNumber(parts[3], vh) && vw > 0 && vh > 0 && vw < 1e9 &&
      vh < 1e9) {
    return {static_cast<int>(vw + 0.5), static_cast<int>(vh + 0.5)};
  }
  return {0, 0};
}

}  // namespace whiteboard
