// Agent messages into HTML the web client inserts as it is:
// mdrender::Render over the input taken as Markdown, and the sanitiser
// alone over the input taken as HTML (the part a hostile message aims at).
//
// Invariants: every element and attribute in either output is on the
// sanitiser's allow list (so no slot marker survives as one), and every
// href and src leads a browser only to http, https, mailto or a relative
// address.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agentcore/mdrender/internal/sanitize.hpp"
#include "agentcore/mdrender/mdrender.hpp"
#include "support/check.hpp"

namespace {

const std::set<std::string, std::less<>> kElements = {
    "p",  "br", "h1",    "h2",    "h3",    "h4", "h5", "h6",   "strong", "em",     "del",   "s",   "code",
    "pre", "blockquote", "ul",    "ol",    "li", "hr", "table", "thead", "tbody", "tr",  "th",  "td",
    "span", "div",       "button", "input", "a", "img"};
const std::set<std::string, std::less<>> kAttributes = {
    "class", "data-code", "data-echarts", "data-mermaid", "data-role", "href",     "title", "src",
    "alt",   "width",     "height",       "type",         "checked",   "disabled", "rel"};

// The attribute text as a browser reads it, for the entities the
// sanitiser writes.
std::string Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '&') {
      auto semi = v.find(';', i);
      if (semi != std::string_view::npos) {
        std::string_view name = v.substr(i + 1, semi - i - 1);
        const char* rep = name == "amp" ? "&" : name == "quot" ? "\"" : name == "lt" ? "<" : name == "gt" ? ">"
                        : name == "#39" ? "'" : nullptr;
        if (rep != nullptr) {
          out += rep;
          i = semi + 1;
          continue;
        }
      }
    }
    out += v[i++];
  }
  return out;
}

// Whether a browser following the address would stay on http, https or
// mailto (or a relative address): leading and trailing controls and blanks
// stripped, tabs and line feeds removed, then the scheme before the first
// ':' that comes before any '/', '?', '#' or '\\'.
bool SchemeAllowed(std::string_view v) {
  auto blank = [](unsigned char c) { return c <= 0x20; };
  while (!v.empty() && blank(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && blank(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string url;
  for (char c : v) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  const auto end = url.find_first_of(":/?#\\");
  if (end == std::string::npos || url[end] != ':') return true;
  std::string scheme;
  for (std::size_t i = 0; i < end; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Walks the tags of `html` (text is escaped, so every '<' opens one).
void CheckMarkup(std::string_view html) {
  const std::string shown(html.substr(0, 2000));
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i)) {
    ++i;
    if (i < html.size() && html[i] == '/') ++i;
    std::size_t n = i;
    while (n < html.size() && (std::isalnum(static_cast<unsigned char>(html[n])) != 0)) ++n;
    const std::string_view name = html.substr(i, n - i);
    FUZZ_CHECK(kElements.contains(name), std::string(name) + " in " + shown);
    i = n;
    for (;;) {
      while (i < html.size() && html[i] == ' ') ++i;
      FUZZ_CHECK(i < html.size(), "unterminated tag in " + shown);
      if (html[i] == '>') break;
      if (html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < html.size() && html[e] != '=' && html[e] != ' ' && html[e] != '>' && html[e] != '/') ++e;
      const std::string_view attr = html.substr(i, e - i);
      FUZZ_CHECK(kAttributes.contains(attr), std::string(attr) + " in " + shown);
      i = e;
      if (i < html.size() && html[i] == '=') {
        FUZZ_CHECK(i + 1 < html.size() && html[i + 1] == '"', "unquoted value in " + shown);
        auto close = html.find('"', i + 2);
        FUZZ_CHECK(close != std::string_view::npos, "unterminated value in " + shown);
        const std::string_view value = html.substr(i + 2, close - i - 2);
        if (attr == "href" || attr == "src") {
          FUZZ_CHECK(SchemeAllowed(Unescape(value)), std::string(value) + " in " + shown);
        }
        i = close + 1;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  mdrender::Warm();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto html = mdrender::Render(text); html.ok()) CheckMarkup(*html);
  CheckMarkup(mdrender::internal::Sanitize(text));
  return 0;
}
