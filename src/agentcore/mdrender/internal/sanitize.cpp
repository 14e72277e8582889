#include "agentcore/mdrender/internal/sanitize.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agentcore/mdrender/internal/highlight.hpp"
#include "codec/percent.hpp"

namespace mdrender::internal {
namespace {

// ---- names ----

// The element names the pass treats in any particular way; every other
// name is kOther and is dropped with its content kept.
enum class Tag : std::uint8_t {
  kOther,
  // kept
  kP, kBr, kH1, kH2, kH3, kH4, kH5, kH6, kStrong, kEm, kDel, kS, kCode, kPre, kBlockquote, kUl, kOl, kLi, kHr,
  kTable, kThead, kTbody, kTr, kTh, kTd, kSpan, kDiv, kButton, kInput, kA, kImg,
  // content read as text up to the end tag, and dropped
  kScript, kStyle, kXmp, kIframe, kNoembed, kNoframes, kTitle, kTextarea, kPlaintext,
  // markup whose whole subtree is dropped
  kNoscript, kObject, kTemplate, kSelect, kFrameset,
  // void elements that are dropped
  kEmbed, kFrame,
  // foreign content
  kSvg, kMath,
  // disallowed elements that end an open paragraph
  kAddress, kArticle, kAside, kCenter, kDetails, kDialog, kDir, kDl, kDd, kDt, kFieldset, kFigcaption, kFigure,
  kFooter, kHeader, kHgroup, kMain, kMenu, kNav, kSection, kSummary, kForm, kListing,
  // disallowed elements that leave foreign content
  kB, kBig, kBody, kI, kHead, kMeta, kNobr, kRuby, kSmall, kStrike, kSub, kSup, kTt, kU, kVar, kFont,
  kImage,  // read as img
};

struct NameEntry {
  std::string_view name;
  Tag tag;
};

constexpr NameEntry kNames[] = {
    {"a", Tag::kA}, {"address", Tag::kAddress}, {"article", Tag::kArticle}, {"aside", Tag::kAside},
    {"b", Tag::kB}, {"big", Tag::kBig}, {"blockquote", Tag::kBlockquote}, {"body", Tag::kBody},
    {"br", Tag::kBr}, {"button", Tag::kButton}, {"center", Tag::kCenter}, {"code", Tag::kCode},
    {"dd", Tag::kDd}, {"del", Tag::kDel}, {"details", Tag::kDetails}, {"dialog", Tag::kDialog},
    {"dir", Tag::kDir}, {"div", Tag::kDiv}, {"dl", Tag::kDl}, {"dt", Tag::kDt}, {"em", Tag::kEm},
    {"embed", Tag::kEmbed}, {"fieldset", Tag::kFieldset}, {"figcaption", Tag::kFigcaption},
    {"figure", Tag::kFigure}, {"font", Tag::kFont}, {"footer", Tag::kFooter}, {"form", Tag::kForm},
    {"frame", Tag::kFrame}, {"frameset", Tag::kFrameset}, {"h1", Tag::kH1}, {"h2", Tag::kH2},
    {"h3", Tag::kH3}, {"h4", Tag::kH4}, {"h5", Tag::kH5}, {"h6", Tag::kH6}, {"head", Tag::kHead},
    {"header", Tag::kHeader}, {"hgroup", Tag::kHgroup}, {"hr", Tag::kHr}, {"i", Tag::kI},
    {"iframe", Tag::kIframe}, {"image", Tag::kImage}, {"img", Tag::kImg}, {"input", Tag::kInput},
    {"li", Tag::kLi}, {"listing", Tag::kListing}, {"main", Tag::kMain}, {"math", Tag::kMath},
    {"menu", Tag::kMenu}, {"meta", Tag::kMeta}, {"nav", Tag::kNav}, {"nobr", Tag::kNobr},
    {"noembed", Tag::kNoembed}, {"noframes", Tag::kNoframes}, {"noscript", Tag::kNoscript},
    {"object", Tag::kObject}, {"ol", Tag::kOl}, {"p", Tag::kP}, {"plaintext", Tag::kPlaintext},
    {"pre", Tag::kPre}, {"ruby", Tag::kRuby}, {"s", Tag::kS}, {"script", Tag::kScript},
    {"section", Tag::kSection}, {"select", Tag::kSelect}, {"small", Tag::kSmall}, {"span", Tag::kSpan},
    {"strike", Tag::kStrike}, {"strong", Tag::kStrong}, {"style", Tag::kStyle}, {"sub", Tag::kSub},
    {"summary", Tag::kSummary}, {"sup", Tag::kSup}, {"svg", Tag::kSvg}, {"table", Tag::kTable},
    {"tbody", Tag::kTbody}, {"td", Tag::kTd}, {"template", Tag::kTemplate}, {"textarea", Tag::kTextarea},
    {"th", Tag::kTh}, {"thead", Tag::kThead}, {"title", Tag::kTitle}, {"tr", Tag::kTr}, {"tt", Tag::kTt},
    {"u", Tag::kU}, {"ul", Tag::kUl}, {"var", Tag::kVar}, {"xmp", Tag::kXmp},
};

// kNames by first letter: the range of entries that begin with it.
struct NameIndex {
  std::array<std::uint8_t, 27> begin{};
  NameIndex() {
    std::size_t k = 0;
    for (int c = 0; c < 26; ++c) {
      begin[c] = static_cast<std::uint8_t>(k);
      while (k < std::size(kNames) && kNames[k].name[0] == 'a' + c) ++k;
    }
    begin[26] = static_cast<std::uint8_t>(k);
  }
};

Tag TagOf(std::string_view name) {
  static const NameIndex index;
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return Tag::kOther;
  const int c = name[0] - 'a';
  for (std::size_t k = index.begin[c]; k < index.begin[c + 1]; ++k) {
    if (kNames[k].name.size() == name.size() && std::memcmp(kNames[k].name.data(), name.data(), name.size()) == 0) {
      return kNames[k].tag;
    }
  }
  return Tag::kOther;
}

std::string_view NameOf(Tag tag) {
  static const auto* names = [] {
    auto* a = new std::array<std::string_view, 256>();  // never destroyed: read until exit
    for (const auto& e : kNames) (*a)[static_cast<std::size_t>(e.tag)] = e.name;
    return a;
  }();
  return (*names)[static_cast<std::size_t>(tag)];
}

bool Kept(Tag t) { return t >= Tag::kP && t <= Tag::kImg; }
bool IsVoid(Tag t) { return t == Tag::kBr || t == Tag::kHr || t == Tag::kImg || t == Tag::kInput; }
bool IsHeading(Tag t) { return t >= Tag::kH1 && t <= Tag::kH6; }
bool ReadsAsText(Tag t) { return t >= Tag::kScript && t <= Tag::kPlaintext; }
bool DropsSubtree(Tag t) { return t >= Tag::kNoscript && t <= Tag::kFrameset; }

// Start tags that end an open paragraph.
bool ClosesParagraph(Tag t) {
  switch (t) {
    case Tag::kP: case Tag::kH1: case Tag::kH2: case Tag::kH3: case Tag::kH4: case Tag::kH5: case Tag::kH6:
    case Tag::kPre: case Tag::kBlockquote: case Tag::kUl: case Tag::kOl: case Tag::kLi: case Tag::kHr:
    case Tag::kTable: case Tag::kDiv: case Tag::kXmp: case Tag::kPlaintext:
      return true;
    default:
      return t >= Tag::kAddress && t <= Tag::kListing;
  }
}

// Start tags that end foreign content (svg, math) and are read as HTML.
bool LeavesForeign(Tag t) {
  switch (t) {
    case Tag::kB: case Tag::kBig: case Tag::kBlockquote: case Tag::kBody: case Tag::kBr: case Tag::kCenter:
    case Tag::kCode: case Tag::kDd: case Tag::kDiv: case Tag::kDl: case Tag::kDt: case Tag::kEm:
    case Tag::kEmbed: case Tag::kH1: case Tag::kH2: case Tag::kH3: case Tag::kH4: case Tag::kH5: case Tag::kH6:
    case Tag::kHead: case Tag::kHr: case Tag::kI: case Tag::kImg: case Tag::kLi: case Tag::kListing:
    case Tag::kMenu: case Tag::kMeta: case Tag::kNobr: case Tag::kOl: case Tag::kP: case Tag::kPre:
    case Tag::kRuby: case Tag::kS: case Tag::kSmall: case Tag::kSpan: case Tag::kStrong: case Tag::kStrike:
    case Tag::kSub: case Tag::kSup: case Tag::kTable: case Tag::kTt: case Tag::kU: case Tag::kUl:
    case Tag::kVar:
      return true;
    default:
      return false;
  }
}

// ---- character references ----

struct CharRef {
  std::string_view name;  // without the ampersand; legacy forms lack the semicolon
  std::string_view text;
};

constexpr CharRef kCharRefs[] = {
#include "agentcore/mdrender/internal/char_refs.inc"
};

const CharRef* FindCharRef(std::string_view name) {
  const auto* end = std::end(kCharRefs);
  const auto* it = std::lower_bound(std::begin(kCharRefs), end, name,
                                    [](const CharRef& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// What the C1 range of numeric references stands for.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Decodes the reference at s[i] == '&' into `out`; returns the bytes read,
// or 0 when the ampersand starts no reference and stays as it is.
std::size_t DecodeCharRef(std::string_view s, std::size_t i, bool in_attribute, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    std::uint32_t cp = 0;
    bool overflow = false;
    while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) != 0
                                : std::isdigit(static_cast<unsigned char>(s[j])) != 0)) {
      const auto c = static_cast<unsigned char>(s[j]);
      const std::uint32_t d = std::isdigit(c) != 0 ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (cp > 0x10FFFF) {
        overflow = true;
      } else {
        cp = cp * (hex ? 16 : 10) + d;
      }
      ++j;
    }
    if (j == digits) return 0;  // "&#" or "&#x" with no digits
    if (j < s.size() && s[j] == ';') ++j;
    if (overflow || cp > 0x10FFFF || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      cp = kC1[cp - 0x80];
    }
    AppendUtf8(out, cp);
    return j - i;
  }
  // The longest name in the table: the whole run of letters and digits with
  // its semicolon, or else the longest legacy form at its start.
  std::size_t run = j;
  while (run < s.size() && run - j < 40 && IsAlnum(s[run])) ++run;
  if (run == j) return 0;
  if (run < s.size() && s[run] == ';') {
    if (const CharRef* r = FindCharRef(s.substr(j, run + 1 - j))) {
      out.append(r->text);
      return run + 1 - i;
    }
  }
  for (std::size_t len = std::min<std::size_t>(run - j, 6); len >= 2; --len) {
    const CharRef* r = FindCharRef(s.substr(j, len));
    if (r == nullptr) continue;
    const std::size_t after = j + len;
    if (in_attribute && after < s.size() && (s[after] == '=' || IsAlnum(s[after]))) return 0;
    out.append(r->text);
    return after - i;
  }
  return 0;
}

// ---- attributes ----

bool AttributeAllowed(Tag tag, std::string_view name, std::string_view value) {
  if (name == "class" || name == "data-code" || name == "data-echarts" || name == "data-mermaid") return true;
  if (name == "data-role") return value == "copy-code" || value == "apply-code";
  switch (tag) {
    case Tag::kA:
      if (name == "href") return URLAllowed(value);
      return name == "title";
    case Tag::kImg:
      if (name == "src") return URLAllowed(value);
      return name == "alt" || name == "title" || name == "width" || name == "height";
    case Tag::kInput:
      if (name == "type") return value == "checkbox";
      return name == "checked" || name == "disabled";
    default:
      return false;
  }
}

struct Attribute {
  std::string name;
  std::string value;
};

// One start or end tag as read.
struct TagToken {
  std::string name;
  Tag tag = Tag::kOther;
  bool end = false;
  bool self_closing = false;
  std::vector<Attribute> attrs;  // the first `count` are this tag's
  std::size_t count = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

void AppendNameChar(std::string& out, char c) {
  if (c == '\0') {
    out.append(kReplacementChar);
  } else {
    out.push_back(Lower(c));
  }
}

// Appends the name at s[i], lower-cased, up to a blank, "/", ">" (or "="
// for an attribute); returns where it ends.
std::size_t AppendName(std::string& out, std::string_view s, std::size_t i, bool attribute) {
  const std::size_t start = i;
  bool plain = true;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsSpace(c) || c == '/' || c == '>' || (attribute && c == '=')) break;
    plain = plain && c != '\0' && !(c >= 'A' && c <= 'Z');
  }
  if (plain) {
    out.append(s.substr(start, i - start));
  } else {
    for (std::size_t k = start; k < i; ++k) AppendNameChar(out, s[k]);
  }
  return i;
}

// Appends an attribute value with its references decoded.
void AppendValue(std::string& out, std::string_view raw) {
  if (raw.find('&') == std::string_view::npos && raw.find('\0') == std::string_view::npos) {
    out.append(raw);
    return;
  }
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t amp = raw.find('&', i);
    const std::size_t stop = amp == std::string_view::npos ? raw.size() : amp;
    for (std::size_t k = i; k < stop; ++k) {
      if (raw[k] == '\0') {
        out.append(kReplacementChar);
      } else {
        out.push_back(raw[k]);
      }
    }
    if (stop == raw.size()) break;
    const std::size_t n = DecodeCharRef(raw, stop, true, out);
    if (n == 0) {
      out.push_back('&');
      i = stop + 1;
    } else {
      i = stop + n;
    }
  }
}

// Reads a tag from s[i] (just past "<" or "</"); returns the index after
// its ">", or npos when the input ends inside it (the tag is then not one).
std::size_t ReadTag(std::string_view s, std::size_t i, TagToken& tok) {
  tok.name.clear();
  tok.self_closing = false;
  tok.count = 0;
  const std::size_t n = s.size();
  i = AppendName(tok.name, s, i, false);
  tok.tag = TagOf(tok.name);
  for (;;) {
    while (i < n && (IsSpace(s[i]) || s[i] == '/')) {
      tok.self_closing = s[i] == '/' && i + 1 < n && s[i + 1] == '>';
      ++i;
    }
    if (i >= n) return std::string_view::npos;
    if (s[i] == '>') return i + 1;
    tok.self_closing = false;
    if (tok.count == tok.attrs.size()) tok.attrs.emplace_back();
    Attribute& a = tok.attrs[tok.count];
    a.name.clear();
    a.value.clear();
    // A name may begin with "=".
    AppendNameChar(a.name, s[i++]);
    i = AppendName(a.name, s, i, true);
    while (i < n && IsSpace(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && IsSpace(s[i])) ++i;
      if (i >= n) return std::string_view::npos;
      if (s[i] == '"' || s[i] == '\'') {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        AppendValue(a.value, s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (s[i] != '>') {
        const std::size_t start = i;
        while (i < n && !IsSpace(s[i]) && s[i] != '>') ++i;
        AppendValue(a.value, s.substr(start, i - start));
      }
    }
    // The first of attributes with one name counts.
    bool repeated = false;
    for (std::size_t k = 0; k < tok.count && !repeated; ++k) repeated = tok.attrs[k].name == a.name;
    if (!repeated) ++tok.count;
  }
}

bool StartsWithNoCase(std::string_view s, std::size_t i, std::string_view prefix) {
  if (s.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (Lower(s[i + k]) != prefix[k]) return false;
  }
  return true;
}

// Where text read as text ends: at "</name" followed by a blank, "/" or
// ">", or at the end of the input.
std::size_t FindTextEnd(std::string_view s, std::size_t i, std::string_view name) {
  for (;;) {
    const std::size_t lt = s.find("</", i);
    if (lt == std::string_view::npos) return s.size();
    const std::size_t after = lt + 2 + name.size();
    if (StartsWithNoCase(s, lt + 2, name) && after < s.size() &&
        (IsSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
      return lt;
    }
    i = lt + 2;
  }
}

// Where script text ends, as a browser's script states find it: at
// "</script" followed by a blank, "/" or ">", except inside a "<!--"
// section after a "<script" of its own, where that end tag only closes the
// inner one; "-->" ends the section.
std::size_t FindScriptEnd(std::string_view s, std::size_t i) {
  constexpr std::string_view kName = "script";
  auto delimited = [&](std::size_t at) { return at < s.size() && (IsSpace(s[at]) || s[at] == '/' || s[at] == '>'); };
  enum class State { kData, kEscaped, kDoubleEscaped } state = State::kData;
  int dashes = 0;  // the run of "-" just read inside a section
  while (i < s.size()) {
    const char c = s[i];
    if (state != State::kData) {
      if (c == '-') {
        ++dashes;
        ++i;
        continue;
      }
      if (c == '>' && dashes >= 2) {
        state = State::kData;
        dashes = 0;
        ++i;
        continue;
      }
      dashes = 0;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    if (state == State::kData && s.compare(i, 4, "<!--") == 0) {
      state = State::kEscaped;
      dashes = 2;  // "<!-->" ends the section at once
      i += 4;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '/' && StartsWithNoCase(s, i + 2, kName) && delimited(i + 2 + kName.size())) {
      if (state != State::kDoubleEscaped) return i;
      state = State::kEscaped;
      i += 2 + kName.size();
      continue;
    }
    if (state == State::kEscaped && StartsWithNoCase(s, i + 1, kName) && delimited(i + 1 + kName.size())) {
      state = State::kDoubleEscaped;
      i += 1 + kName.size();
      continue;
    }
    ++i;
  }
  return s.size();
}

// ---- the pass ----

class Pass {
 public:
  Pass(std::string_view html, std::span<const std::string> slots) : in_(html), slots_(slots) {
    // The slots' markup goes in as it is: room for all of it at once, so
    // the output is not copied again as it grows past the HTML's size.
    std::size_t slot_bytes = 0;
    for (const auto& slot : slots) slot_bytes += slot.size();
    out_.reserve(html.size() + html.size() / 8 + slot_bytes);
  }

  std::string Run();

 private:
  void Text(std::string_view raw);
  void StartTag(TagToken& tok);
  void EndTag(const TagToken& tok);
  void ForeignStart(const TagToken& tok, Tag tag);
  void ForeignEnd(const TagToken& tok);

  void Open(Tag tag, const TagToken& tok);
  void Close() {
    out_.append("</").append(NameOf(open_.back())).append(">");
    open_.pop_back();
  }
  void CloseThrough(std::size_t index) {
    while (open_.size() > index) Close();
  }
  // The index of the innermost open `tag` not behind a boundary, or npos.
  std::size_t InScope(Tag tag, std::initializer_list<Tag> boundaries) const;
  std::size_t InScope(Tag tag) const { return InScope(tag, {Tag::kTable, Tag::kTd, Tag::kTh}); }
  std::size_t InTableScope(Tag tag) const { return InScope(tag, {Tag::kTable}); }
  void CloseIfInScope(Tag tag, std::initializer_list<Tag> boundaries) {
    if (const std::size_t at = InScope(tag, boundaries); at != std::string_view::npos) CloseThrough(at);
  }
  void CloseParagraph() { CloseIfInScope(Tag::kP, {Tag::kTable, Tag::kTd, Tag::kTh, Tag::kButton}); }
  void CloseCell() {
    CloseIfInScope(Tag::kTd, {Tag::kTable});
    CloseIfInScope(Tag::kTh, {Tag::kTable});
  }
  bool SlotAt(const TagToken& tok);

  std::string_view in_;
  std::span<const std::string> slots_;
  std::string out_;
  std::string scratch_;
  std::vector<Tag> open_;  // the elements written and not yet closed
  // A subtree being dropped: the element's name and how deep in it the pass is.
  std::string skip_name_;
  int skip_depth_ = 0;
  // Foreign content: the open elements' names; text is dropped while
  // `foreign_hidden_` of them are elements whose content is not page text.
  std::vector<std::string> foreign_;
  int foreign_hidden_ = 0;
  bool after_pre_ = false;  // a line feed right after <pre> is not content
};

std::size_t Pass::InScope(Tag tag, std::initializer_list<Tag> boundaries) const {
  for (std::size_t k = open_.size(); k-- > 0;) {
    if (open_[k] == tag) return k;
    if (std::find(boundaries.begin(), boundaries.end(), open_[k]) != boundaries.end()) break;
  }
  return std::string_view::npos;
}

void Pass::Text(std::string_view raw) {
  if (!skip_name_.empty() || (!foreign_.empty() && foreign_hidden_ > 0)) return;
  if (after_pre_) {
    after_pre_ = false;
    if (raw.starts_with("\r\n")) {
      raw.remove_prefix(2);
    } else if (!raw.empty() && (raw.front() == '\n' || raw.front() == '\r')) {
      raw.remove_prefix(1);
    }
  }
  const bool foreign = !foreign_.empty();
  // Text outside foreign content loses its NUL bytes; inside it they are
  // replaced, as AppendEscaped does.
  if (raw.find('&') == std::string_view::npos && (foreign || raw.find('\0') == std::string_view::npos)) {
    AppendEscaped(out_, raw);
    return;
  }
  scratch_.clear();
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '&') {
      const std::size_t n = DecodeCharRef(raw, i, false, scratch_);
      if (n == 0) {
        scratch_.push_back('&');
        ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c != '\0' || foreign) scratch_.push_back(c);
    ++i;
  }
  AppendEscaped(out_, scratch_);
}

bool Pass::SlotAt(const TagToken& tok) {
  if (slots_.empty() || tok.count != 1 || tok.attrs[0].name != kSlotAttribute) return false;
  const std::string& v = tok.attrs[0].value;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < 0 || static_cast<std::size_t>(n) >= slots_.size()) return false;
  out_.append(slots_[static_cast<std::size_t>(n)]);
  return true;
}

void Pass::Open(Tag tag, const TagToken& tok) {
  std::size_t kept[16];
  std::size_t nkept = 0;
  bool has_href = false;
  for (std::size_t k = 0; k < tok.count && nkept < std::size(kept); ++k) {
    const Attribute& a = tok.attrs[k];
    if (!AttributeAllowed(tag, a.name, a.value)) continue;
    kept[nkept++] = k;
    if (tag == Tag::kA && a.name == "href") has_href = true;
  }
  const bool needs_attr = tag == Tag::kA || tag == Tag::kImg || tag == Tag::kInput;
  if (needs_attr && nkept == 0) return;
  out_.append("<").append(NameOf(tag));
  for (std::size_t k = 0; k < nkept; ++k) {
    const Attribute& a = tok.attrs[kept[k]];
    out_.append(" ").append(a.name).append("=\"");
    AppendEscaped(out_, a.value);
    out_.append("\"");
  }
  if (has_href) out_.append(" rel=\"nofollow\"");
  out_.append(">");
  if (!IsVoid(tag)) open_.push_back(tag);
  if (tag == Tag::kPre) after_pre_ = true;
}

void Pass::StartTag(TagToken& tok) {
  Tag tag = tok.tag;
  if (tag == Tag::kImage) tag = Tag::kImg;
  if (!skip_name_.empty()) {
    if (tok.name == skip_name_ && !IsVoid(tag)) ++skip_depth_;
    return;
  }
  if (!foreign_.empty()) {
    bool leaves = LeavesForeign(tag);
    if (tag == Tag::kFont) {
      leaves = false;
      for (std::size_t k = 0; k < tok.count; ++k) {
        const auto& n = tok.attrs[k].name;
        leaves = leaves || n == "color" || n == "face" || n == "size";
      }
    }
    if (!leaves) {
      ForeignStart(tok, tag);
      return;
    }
    foreign_.clear();
    foreign_hidden_ = 0;
  }
  if (tag == Tag::kSvg || tag == Tag::kMath) {
    if (!tok.self_closing) foreign_.push_back(tok.name);
    return;
  }
  if (DropsSubtree(tag)) {
    skip_name_ = tok.name;
    skip_depth_ = 1;
    return;
  }
  // The elements a start tag ends, as a browser ends them.
  if (ClosesParagraph(tag)) CloseParagraph();
  if (tag == Tag::kDiv && SlotAt(tok)) {
    skip_name_ = tok.name;
    skip_depth_ = 1;
    return;
  }
  switch (tag) {
    case Tag::kH1: case Tag::kH2: case Tag::kH3: case Tag::kH4: case Tag::kH5: case Tag::kH6:
      if (!open_.empty() && IsHeading(open_.back())) Close();
      break;
    case Tag::kLi:
      for (std::size_t k = open_.size(); k-- > 0;) {
        const Tag t = open_[k];
        if (t == Tag::kLi) {
          CloseThrough(k);
          break;
        }
        if (t != Tag::kSpan && t != Tag::kStrong && t != Tag::kEm && t != Tag::kS && t != Tag::kCode &&
            t != Tag::kDel && t != Tag::kA && t != Tag::kDiv && t != Tag::kP) {
          break;
        }
      }
      break;
    case Tag::kA:
      CloseIfInScope(Tag::kA, {Tag::kTable, Tag::kTd, Tag::kTh});
      break;
    case Tag::kButton:
      CloseIfInScope(Tag::kButton, {Tag::kTable, Tag::kTd, Tag::kTh});
      break;
    case Tag::kThead: case Tag::kTbody: case Tag::kTr: case Tag::kTd: case Tag::kTh: {
      // Table parts exist only inside a table; cells and rows get the rows
      // and sections they imply.
      if (InTableScope(Tag::kTable) == std::string_view::npos) return;
      CloseCell();
      if (tag == Tag::kTd || tag == Tag::kTh) {
        if (open_.back() == Tag::kTable) Open(Tag::kTbody, TagToken{});
        if (open_.back() == Tag::kTbody || open_.back() == Tag::kThead) Open(Tag::kTr, TagToken{});
        break;
      }
      CloseIfInScope(Tag::kTr, {Tag::kTable});
      if (tag == Tag::kTr) {
        if (open_.back() == Tag::kTable) Open(Tag::kTbody, TagToken{});
        break;
      }
      CloseIfInScope(Tag::kTbody, {Tag::kTable});
      CloseIfInScope(Tag::kThead, {Tag::kTable});
      break;
    }
    default:
      break;
  }
  if (Kept(tag)) Open(tag, tok);
}

void Pass::EndTag(const TagToken& tok) {
  const Tag tag = tok.tag;
  if (!skip_name_.empty()) {
    if (tok.name == skip_name_ && --skip_depth_ == 0) skip_name_.clear();
    return;
  }
  if (!foreign_.empty()) {
    ForeignEnd(tok);
    return;
  }
  switch (tag) {
    case Tag::kBr:  // read as <br>
      out_.append("<br>");
      return;
    case Tag::kP:
      if (const std::size_t at = InScope(Tag::kP, {Tag::kTable, Tag::kTd, Tag::kTh, Tag::kButton});
          at != std::string_view::npos) {
        CloseThrough(at);
      } else {
        out_.append("<p></p>");  // an end tag with no paragraph makes an empty one
      }
      return;
    case Tag::kLi:
      CloseIfInScope(Tag::kLi, {Tag::kTable, Tag::kTd, Tag::kTh, Tag::kUl, Tag::kOl});
      return;
    case Tag::kH1: case Tag::kH2: case Tag::kH3: case Tag::kH4: case Tag::kH5: case Tag::kH6:
      for (std::size_t k = open_.size(); k-- > 0;) {
        if (IsHeading(open_[k])) {
          CloseThrough(k);
          return;
        }
        if (open_[k] == Tag::kTable || open_[k] == Tag::kTd || open_[k] == Tag::kTh) return;
      }
      return;
    case Tag::kTable: case Tag::kThead: case Tag::kTbody: case Tag::kTr: case Tag::kTd: case Tag::kTh:
      CloseIfInScope(tag, {Tag::kTable});
      return;
    default:
      if (Kept(tag)) CloseIfInScope(tag, {Tag::kTable, Tag::kTd, Tag::kTh});
      return;
  }
}

void Pass::ForeignStart(const TagToken& tok, Tag tag) {
  if (tok.self_closing || IsVoid(tag)) return;
  foreign_.push_back(tok.name);
  if (ReadsAsText(tag) || DropsSubtree(tag)) ++foreign_hidden_;
}

void Pass::ForeignEnd(const TagToken& tok) {
  for (std::size_t k = foreign_.size(); k-- > 0;) {
    if (foreign_[k] != tok.name) continue;
    while (foreign_.size() > k) {
      const Tag t = TagOf(foreign_.back());
      if (ReadsAsText(t) || DropsSubtree(t)) --foreign_hidden_;
      foreign_.pop_back();
    }
    return;
  }
}

std::string Pass::Run() {
  const std::string_view s = in_;
  const std::size_t n = s.size();
  // Where a bogus comment that starts at `from` ends: past its ">".
  auto past_gt = [&](std::size_t from) {
    const std::size_t gt = s.find('>', from);
    return gt == std::string_view::npos ? n : gt + 1;
  };
  TagToken tok;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      Text(s.substr(i));
      break;
    }
    if (lt > i) Text(s.substr(i, lt - i));
    i = lt;
    const char next = lt + 1 < n ? s[lt + 1] : '\0';
    if (std::isalpha(static_cast<unsigned char>(next)) != 0) {
      const std::size_t after = ReadTag(s, lt + 1, tok);
      if (after == std::string_view::npos) break;  // the input ends inside the tag
      i = after;
      after_pre_ = false;
      StartTag(tok);
      // Elements whose content is read as text, outside foreign content.
      if (foreign_.empty()) {
        const Tag tag = tok.tag;
        if (tag == Tag::kScript) {
          i = FindScriptEnd(s, i);
        } else if (ReadsAsText(tag)) {
          i = tag == Tag::kPlaintext ? n : FindTextEnd(s, i, tok.name);
        }
      }
      continue;
    }
    if (next == '/' && lt + 2 < n && std::isalpha(static_cast<unsigned char>(s[lt + 2])) != 0) {
      const std::size_t after = ReadTag(s, lt + 2, tok);
      if (after == std::string_view::npos) break;
      i = after;
      after_pre_ = false;
      EndTag(tok);
      continue;
    }
    if (next == '/') {
      if (lt + 2 >= n) {
        Text(s.substr(lt));  // "</" at the end is text
        break;
      }
      // "</>" is nothing; "</" and anything else is a comment up to ">".
      i = past_gt(lt + 2);
      continue;
    }
    if (next == '!') {
      after_pre_ = false;
      if (s.compare(lt + 2, 2, "--") == 0) {
        // "<!-->" and "<!--->" are empty comments; others end at "-->" or
        // "--!>", or with the input.
        std::size_t body = lt + 4;
        if (body < n && s[body] == '>') {
          i = body + 1;
          continue;
        }
        if (body + 1 < n && s[body] == '-' && s[body + 1] == '>') {
          i = body + 2;
          continue;
        }
        i = n;
        for (std::size_t d = s.find("--", body); d != std::string_view::npos; d = s.find("--", d + 1)) {
          if (d + 2 < n && s[d + 2] == '>') {
            i = d + 3;
            break;
          }
          if (d + 3 < n && s[d + 2] == '!' && s[d + 3] == '>') {
            i = d + 4;
            break;
          }
        }
        continue;
      }
      if (!foreign_.empty() && s.compare(lt + 2, 7, "[CDATA[") == 0) {
        const std::size_t end = s.find("]]>", lt + 9);
        const std::size_t stop = end == std::string_view::npos ? n : end;
        if (foreign_hidden_ == 0 && skip_name_.empty()) AppendEscaped(out_, s.substr(lt + 9, stop - lt - 9));
        i = end == std::string_view::npos ? n : end + 3;
        continue;
      }
      // Doctypes and other declarations: up to ">".
      i = past_gt(lt + 2);
      continue;
    }
    if (next == '?') {
      after_pre_ = false;
      i = past_gt(lt + 2);
      continue;
    }
    // A "<" that starts nothing is text.
    Text(s.substr(lt, 1));
    i = lt + 1;
  }
  CloseThrough(0);
  return std::move(out_);
}

}  // namespace

bool URLAllowed(std::string_view value) {
  auto is_blank = [](unsigned char c) { return c <= 0x20 || c == 0x7F; };
  while (!value.empty() && is_blank(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && is_blank(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // An empty address is no link (the converter leaves one where it refused
  // a URL).
  if (value.empty()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '%' && codec::PercentEscapeAt(value, i) < 0) return false;
  }
  // The scheme as a browser would find it: blanks and control characters
  // inside it are ignored by some, so they are removed before looking.
  std::string stripped;
  stripped.reserve(value.size());
  for (char ch : value) {
    if (!is_blank(static_cast<unsigned char>(ch))) stripped.push_back(ch);
  }
  const auto end = stripped.find_first_of(":/?#\\");
  if (end == std::string::npos || stripped[end] != ':') return true;  // relative
  const std::string_view scheme(stripped.data(), end);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  std::string lower;
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && ch != '+' && ch != '-' && ch != '.') return false;
    lower.push_back(static_cast<char>(std::tolower(c)));
  }
  return lower == "http" || lower == "https" || lower == "mailto";
}

std::string Sanitize(std::string_view html, std::span<const std::string> slots) {
  return Pass(html, slots).Run();
}

}  // namespace mdrender::internal
