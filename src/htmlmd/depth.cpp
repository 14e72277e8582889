// A cheap upper estimate of how deep an HTML parser nests a page, read from
// the raw bytes before the parser sees them. The parser's time grows with
// the square of its open elements and its clean-up recurses once per level,
// so a page of a hundred thousand nested elements would take a minute or
// end the process on a small stack.
//
// The estimate keeps its own stack of open elements and pops only where the
// HTML parsing rules surely pop at least as much: an end tag closes an open
// element of its name only within that tag's scope, or, for a tag that is
// not special, when no special element lies above it; a start tag closes
// only the element on top that it implies the end of (a "p" before a block,
// an "li" before an "li", table cells before cells and rows). Tables count
// three levels, for the sections and rows the parser adds. A formatting
// element ("b", "font" ...) closed by anything but its own end tag still
// counts, since the parser opens it again inside the next content, until
// its end tag or the end of the cell, caption or object it was opened in. Text the parser
// does not read as markup (comments, raw-text and RCDATA elements, script
// data with its escapes, CDATA in SVG and MathML) is skipped by the same
// rules the parser's tokenizer follows, so no tag hidden from it is counted
// and none it sees is missed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "htmlmd/htmlmd.hpp"

namespace htmlmd {

namespace {

using Names = std::initializer_list<std::string_view>;

bool In(std::string_view name, Names names) { return std::find(names.begin(), names.end(), name) != names.end(); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsVoid(std::string_view n) {
  return In(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input",
                "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool IsRawText(std::string_view n) {
  return In(n, {"iframe", "noembed", "noframes", "style", "textarea", "title", "xmp"});
}

// The "special" elements of the parsing rules: an end tag of another name
// never closes anything above one of them.
bool IsSpecial(std::string_view n) {
  return In(n, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl",
                "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2",
                "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen",
                "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
                "object", "ol", "p", "param", "plaintext", "pre", "script", "section", "select", "source", "style",
                "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr",
                "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject",
                "desc"});
}

bool IsFormatting(std::string_view n) {
  return In(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Elements that fence off the formatting elements opened inside them.
bool IsMarker(std::string_view n) {
  return In(n, {"applet", "caption", "marquee", "object", "td", "th", "template"});
}

bool IsHeading(std::string_view n) { return In(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// Where an end tag of `name` stops looking for its element.
bool EndsScope(std::string_view name, std::string_view node) {
  if (In(name, {"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"})) {
    return In(node, {"html", "table", "template"});
  }
  if (In(node, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo", "mn",
                "ms", "mtext", "annotation-xml", "foreignobject", "desc"})) {
    return true;
  }
  if (name == "li") return In(node, {"ol", "ul"});
  if (name == "p") return node == "button";
  return false;
}

// Start tags that close an open "p" in button scope.
bool ClosesP(std::string_view tag) {
  return In(tag, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                  "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                  "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li",
                  "dd", "dt", "plaintext", "xmp"});
}

// Tags that leave SVG and MathML content, where "/>" closes nothing.
bool BreaksOutOfForeign(std::string_view n) {
  return In(n, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
                "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol",
                "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul",
                "var", "font"});
}

class Estimate {
 public:
  Estimate(std::string_view html, std::size_t limit) : s_(html), limit_(limit) {}

  bool TooDeep() {
    while (i_ < s_.size()) {
      const std::size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) break;
      i_ = lt + 1;
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '!') {
        Declaration();
      } else if (c == '?') {
        SkipPast(">");
      } else if (c == '/') {
        ++i_;
        if (i_ < s_.size() && IsAlpha(s_[i_])) {
          EndTag(Name());
        } else if (i_ < s_.size() && s_[i_] == '>') {
          ++i_;  // "</>" is dropped
        } else {
          SkipPast(">");
        }
      } else if (IsAlpha(c)) {
        if (StartTag(Name())) return true;
      }
    }
    return false;
  }

 private:
  std::string Name() {
    std::string n;
    while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') n += Lower(s_[i_++]);
    return n;
  }

  // Past the rest of a tag, quoted attribute values included; whether it
  // ended in "/>".
  bool TagRest() {
    bool self_closing = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '>') {
        ++i_;
        return self_closing;
      }
      if (IsSpace(c)) {
        ++i_;
        continue;
      }
      if (c == '/') {
        ++i_;
        self_closing = i_ < s_.size() && s_[i_] == '>';
        continue;
      }
      self_closing = false;
      // An attribute name (its first character may be "=").
      ++i_;
      while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=') ++i_;
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (i_ >= s_.size() || s_[i_] != '=') continue;
      ++i_;
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
        const std::size_t close = s_.find(s_[i_], i_ + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
      } else {
        while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != '>') ++i_;
      }
    }
    return self_closing;
  }

  void SkipPast(std::string_view end) {
    const std::size_t at = s_.find(end, i_);
    i_ = at == std::string_view::npos ? s_.size() : at + end.size();
  }

  bool StartsWithNoCase(std::size_t at, std::string_view word) const {
    if (at + word.size() > s_.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (Lower(s_[at + k]) != word[k]) return false;
    }
    return true;
  }

  // At "!": a comment, CDATA in foreign content, or a doctype or bogus
  // comment up to ">".
  void Declaration() {
    ++i_;
    if (s_.substr(i_, 2) == "--") {
      i_ += 2;
      if (s_.substr(i_, 1) == ">") {
        ++i_;
        return;
      }
      if (s_.substr(i_, 2) == "->") {
        i_ += 2;
        return;
      }
      // "-->" or "--!>" ends it; the first of them wins.
      const std::size_t a = s_.find("-->", i_);
      const std::size_t b = s_.find("--!>", i_);
      if (a == std::string_view::npos && b == std::string_view::npos) {
        i_ = s_.size();
      } else if (b == std::string_view::npos || (a != std::string_view::npos && a < b)) {
        i_ = a + 3;
      } else {
        i_ = b + 4;
      }
      return;
    }
    if (InForeign() && s_.substr(i_, 7) == "[CDATA[") {
      i_ += 7;
      SkipPast("]]>");
      return;
    }
    SkipPast(">");
  }

  // Past the end tag `</name` that ends raw text (followed by a space, "/"
  // or ">"), or to the end.
  void SkipRawText(std::string_view name) {
    while (i_ < s_.size()) {
      const std::size_t at = s_.find("</", i_);
      if (at == std::string_view::npos) break;
      i_ = at + 2;
      if (StartsWithNoCase(i_, name) && EndsName(i_ + name.size())) {
        i_ += name.size();
        TagRest();
        return;
      }
    }
    i_ = s_.size();
  }

  bool EndsName(std::size_t at) const { return at < s_.size() && (IsSpace(s_[at]) || s_[at] == '/' || s_[at] == '>'); }

  // Script data with its escaped and double-escaped states.
  void SkipScript() {
    enum { kData, kEscaped, kDouble } state = kData;
    while (i_ < s_.size()) {
      if (state == kData) {
        const std::size_t lt = s_.find('<', i_);
        if (lt == std::string_view::npos) break;
        i_ = lt + 1;
        if (s_.substr(i_, 3) == "!--") {
          i_ += 3;
          state = kEscaped;
          // The dashes of "<!--" count towards its "-->" ("<!-->" ends at once).
          i_ -= 2;
          continue;
        }
      } else {
        // In an escape "-->" returns to plain script data.
        const std::size_t lt = s_.find('<', i_);
        const std::size_t dash = s_.find("-->", i_);
        if (dash != std::string_view::npos && (lt == std::string_view::npos || dash < lt)) {
          i_ = dash + 3;
          state = kData;
          continue;
        }
        if (lt == std::string_view::npos) break;
        i_ = lt + 1;
        if (state == kEscaped && StartsWithNoCase(i_, "script") && EndsName(i_ + 6)) {
          i_ += 6;
          state = kDouble;
          continue;
        }
      }
      if (s_.substr(i_, 1) == "/" && StartsWithNoCase(i_ + 1, "script") && EndsName(i_ + 7)) {
        i_ += 7;
        if (state == kDouble) {
          state = kEscaped;
          continue;
        }
        TagRest();
        return;
      }
    }
    i_ = s_.size();
  }

  // A start tag; whether the estimate passed the limit.
  bool StartTag(const std::string& name) {
    const std::size_t attrs_at = i_;
    const bool self_closing = TagRest();
    const std::string_view attrs = s_.substr(attrs_at, i_ - attrs_at);
    if (name == "script") {
      SkipScript();
      return false;
    }
    if (name == "plaintext") {
      i_ = s_.size();
      return false;
    }
    if (IsRawText(name)) {
      SkipRawText(name);
      return false;
    }
    if (IsVoid(name) || In(name, {"html", "head", "body"})) return false;
    if (InForeign()) {
      if (!BreaksOutOfForeign(name)) {
        if (self_closing) return false;
      } else {
        // Back to HTML: the parser closes the SVG or MathML elements.
        while (InForeign()) Pop();
      }
    }
    ImpliedEnds(name);
    const bool foreign = name == "svg" || name == "math" ||
                         (InForeign() && !In(open_.back(), {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms",
                                                            "mtext", "annotation-xml"}));
    open_.push_back(name);
    foreign_.push_back(foreign);
    depth_ += name == "table" ? 3 : 1;
    if (IsMarker(name)) active_.push_back({});
    if (IsFormatting(name)) Activate(name, attrs);
    return depth_ + detached_ > limit_;
  }

  // Closes what a start tag `tag` surely closes before it opens.
  void ImpliedEnds(const std::string& tag) {
    // A cell, row or section ends the open cell, and the row before a row.
    if (In(tag, {"td", "th", "tr", "tbody", "thead", "tfoot"})) PopTo({"td", "th"}, "td");
    if (In(tag, {"tr", "tbody", "thead", "tfoot"})) PopTo({"tr"}, "tr");
    if (In(tag, {"tbody", "thead", "tfoot"})) PopTo({"tbody", "thead", "tfoot"}, "tbody");
    // A list item ends the open one unless a special element other than
    // address, div or p lies above it.
    if (tag == "li" || tag == "dd" || tag == "dt") {
      for (std::size_t k = open_.size(); k > 0; --k) {
        const std::string& node = open_[k - 1];
        if (tag == "li" ? node == "li" : (node == "dd" || node == "dt")) {
          while (open_.size() >= k) Pop();
          break;
        }
        if (IsSpecial(node) && !In(node, {"address", "div", "p"})) break;
      }
    }
    if (ClosesP(tag)) PopTo({"p"}, "p");
    if (IsHeading(tag) && !open_.empty() && IsHeading(open_.back())) Pop();
    if (tag == "option" || tag == "optgroup") {
      if (!open_.empty() && open_.back() == "option") Pop();
      if (tag == "optgroup" && !open_.empty() && open_.back() == "optgroup") Pop();
    }
  }

  // Pops through the nearest open element named in `names` when it lies
  // within the scope that an end tag `scope_of` looks in.
  void PopTo(Names names, std::string_view scope_of) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& node = open_[k - 1];
      if (In(node, names)) {
        while (open_.size() >= k) Pop();
        return;
      }
      if (EndsScope(scope_of, node)) return;
    }
  }

  void EndTag(const std::string& name) {
    TagRest();
    if (IsFormatting(name)) {
      // One that is no longer open only leaves the list.
      for (std::size_t k = active_.size(); k > 0 && !active_[k - 1].name.empty(); --k) {
        if (active_[k - 1].name != name) continue;
        if (!active_[k - 1].open) {
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k - 1));
          --detached_;
          return;
        }
        break;
      }
    }
    const bool special = IsSpecial(name);
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& node = open_[k - 1];
      if (node == name) {
        while (open_.size() >= k) Pop();
        if (IsFormatting(name)) Forget(name);
        return;
      }
      if (special ? EndsScope(name, node) : IsSpecial(node)) return;
    }
  }

  void Pop() {
    const std::string& top = open_.back();
    depth_ -= top == "table" ? 3 : 1;

    if (IsFormatting(top)) {
      for (std::size_t k = active_.size(); k > 0; --k) {
        if (active_[k - 1].open && active_[k - 1].name == top) {
          active_[k - 1].open = false;
          ++detached_;
          break;
        }
      }
    }
    if (IsMarker(top)) {
      while (!active_.empty()) {
        const Active a = active_.back();
        active_.pop_back();
        if (a.name.empty()) break;
        if (!a.open) --detached_;
      }
    }
    open_.pop_back();
    foreign_.pop_back();
  }

  // Whether the current element is an SVG or MathML one.
  bool InForeign() const { return !foreign_.empty() && foreign_.back(); }

  // A formatting element joins the list; like the parser, the list keeps at
  // most three alike (same name and attributes) since its last marker.
  void Activate(const std::string& name, std::string_view attrs) {
    std::size_t alike = 0, earliest = 0;
    for (std::size_t k = active_.size(); k > 0 && !active_[k - 1].name.empty(); --k) {
      if (active_[k - 1].name == name && active_[k - 1].attrs == attrs) {
        ++alike;
        earliest = k - 1;
      }
    }
    if (alike >= 3) {
      if (!active_[earliest].open) --detached_;
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
    }
    active_.push_back({name, std::string(attrs), true});
  }

  // The formatting element `name` that its own end tag just closed.
  void Forget(const std::string& name) {
    for (std::size_t k = active_.size(); k > 0; --k) {
      if (!active_[k - 1].open && active_[k - 1].name == name) {
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k - 1));
        --detached_;
        return;
      }
    }
  }

  // An entry of the active formatting elements; a marker has no name.
  struct Active {
    std::string name;
    std::string attrs;
    bool open = false;
  };

  std::string_view s_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::vector<std::string> open_;
  std::size_t depth_ = 0;
  std::vector<Active> active_;
  std::size_t detached_ = 0;
  std::vector<bool> foreign_;  // beside open_
};

}  // namespace

bool NestsDeeperThan(std::string_view html, std::size_t limit) { return Estimate(html, limit).TooDeep(); }

}  // namespace htmlmd
