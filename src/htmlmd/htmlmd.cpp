#include "htmlmd/htmlmd.hpp"

#include <gumbo.h>

#include <cctype>
#include <cstdlib>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "global/format.hpp"

namespace htmlmd {
namespace {

// Marks a hard line break while a paragraph's inline text is assembled, so
// that collapsing white space cannot eat it.
constexpr char kBreak = '\x01';

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

std::string Collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char ch : s) {
    if (IsSpace(ch)) {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  if (space) out.push_back(' ');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Escapes what Markdown would read as markup inside running text.
std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    switch (ch) {
      case '\\':
      case '*':
      case '_':
      case '`':
      case '[':
      case ']':
      case '<':
      case '|':
        out.push_back('\\');
        break;
      case '&':
        if (i + 1 < s.size() && (std::isalnum(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '#')) {
          out.push_back('\\');
        }
        break;
      default:
        break;
    }
    out.push_back(ch);
  }
  return out;
}

// A line that would start a block (heading, quote, list item, rule) gets its
// first character escaped.
std::string EscapeLineStart(std::string line) {
  if (line.empty()) return line;
  const char ch = line.front();
  auto followed_by_space = [&](std::size_t at) { return at >= line.size() || line[at] == ' '; };
  if (ch == '#' || ch == '>' || ch == '=' || ((ch == '-' || ch == '+') && followed_by_space(1)) ||
      (ch == '-' && line.find_first_not_of("- ") == std::string::npos)) {
    return "\\" + line;
  }
  std::size_t digits = 0;
  while (digits < line.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')') &&
      followed_by_space(digits + 1)) {
    line.insert(digits, "\\");
  }
  return line;
}

std::string Attr(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a == nullptr ? std::string() : std::string(a->value);
}

bool IsDropped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_BUTTON:
      return true;
    default:
      return false;
  }
}

bool IsBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR:
      return true;
    default:
      return false;
  }
}

int HeadingLevel(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

std::size_t LongestRun(std::string_view s, char ch) {
  std::size_t best = 0, run = 0;
  for (char c : s) {
    run = c == ch ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// The text of a subtree as it is (code keeps its white space).
void RawText(const GumboNode* node, std::string& out, std::size_t depth, bool& too_deep) {
  if (depth > kMaxDepth) {
    too_deep = true;
    return;
  }
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out.append(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (node->v.element.tag == GUMBO_TAG_BR) {
    out.push_back('\n');
    return;
  }
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    RawText(static_cast<const GumboNode*>(kids.data[i]), out, depth + 1, too_deep);
  }
}

std::string LinkDestination(const std::string& url) {
  if (url.empty()) return "<>";
  const bool plain = url.find_first_of(" ()<>\t\n") == std::string::npos;
  if (plain) return url;
  std::string out = "<";
  for (char ch : url) {
    if (ch == '<' || ch == '>' || ch == '\\') out.push_back('\\');
    out.push_back(ch == '\n' || ch == '\t' ? ' ' : ch);
  }
  out.push_back('>');
  return out;
}

std::string LinkTitle(const std::string& title) {
  if (title.empty()) return "";
  std::string out = " \"";
  for (char ch : Collapse(title)) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

class Converter {
 public:
  bool too_deep = false;

  // The blocks made from the children of `node`, in order.
  void Blocks(const GumboNode* node, std::vector<std::string>& out, std::size_t depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return;
    }
    std::string para;
    auto flush = [&] {
      std::string text = FinishInline(para);
      para.clear();
      if (!text.empty()) out.push_back(std::move(text));
    };
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length && !too_deep; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_ELEMENT && IsBlock(kid->v.element.tag)) {
        flush();
        Block(kid, out, depth + 1);
      } else {
        para += Inline(kid, depth + 1);
      }
    }
    flush();
  }

 private:
  void Block(const GumboNode* node, std::vector<std::string>& out, std::size_t depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return;
    }
    const GumboTag tag = node->v.element.tag;
    if (int level = HeadingLevel(tag); level > 0) {
      std::string text = OneLine(InlineChildren(node, depth));
      if (!text.empty()) out.push_back(std::string(level, '#') + " " + text);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        List(node, out, depth);
        return;
      case GUMBO_TAG_LI: {
        std::vector<std::string> inner;
        Blocks(node, inner, depth);
        out.push_back(Item("- ", inner));
        return;
      }
      case GUMBO_TAG_PRE:
        out.push_back(Fence(node, depth));
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        std::vector<std::string> inner;
        Blocks(node, inner, depth);
        if (inner.empty()) return;
        std::string quoted;
        for (const std::string& line : Lines(Join(inner))) {
          if (!quoted.empty()) quoted.push_back('\n');
          quoted += line.empty() ? ">" : "> " + line;
        }
        out.push_back(std::move(quoted));
        return;
      }
      case GUMBO_TAG_HR:
        out.push_back("* * *");
        return;
      case GUMBO_TAG_TABLE:
        Table(node, out, depth);
        return;
      default:
        Blocks(node, out, depth);
    }
  }

  void List(const GumboNode* node, std::vector<std::string>& out, std::size_t depth) {
    const bool ordered = node->v.element.tag == GUMBO_TAG_OL;
    long number = 1;
    if (ordered) {
      std::string start = Attr(node->v.element, "start");
      if (!start.empty()) {
        char* end = nullptr;
        long v = std::strtol(start.c_str(), &end, 10);
        if (end != start.c_str() && *end == '\0' && v >= 0 && v < 1000000000) number = v;
      }
    }
    std::vector<std::string> items;
    std::size_t marker_width = 2;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length && !too_deep; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) {
        if (kid->type == GUMBO_NODE_TEXT && !Trim(kid->v.text.text).empty()) {
          items.push_back((ordered ? std::to_string(number++) + ". " : "- ") + FinishInline(Inline(kid, depth)));
        }
        continue;
      }
      std::vector<std::string> inner;
      if (kid->v.element.tag == GUMBO_TAG_LI) {
        Blocks(kid, inner, depth + 1);
        const std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
        marker_width = marker.size();
        items.push_back(Item(marker, inner));
      } else {
        // A list nested straight into a list belongs to the item before it.
        Block(kid, inner, depth + 1);
        if (inner.empty()) continue;
        if (items.empty()) {
          items.push_back(Item(ordered ? std::to_string(number++) + ". " : "- ", inner));
        } else {
          items.back() += "\n" + std::string(marker_width, ' ') + Indent(Join(inner), marker_width);
        }
      }
    }
    if (!items.empty()) {
      std::string list;
      for (const std::string& item : items) {
        if (!list.empty()) list.push_back('\n');
        list += item;
      }
      out.push_back(std::move(list));
    }
  }

  static std::string Item(const std::string& marker, const std::vector<std::string>& blocks) {
    if (blocks.empty()) return std::string(Trim(marker));
    std::string body;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) body += IsListBlock(blocks[i]) ? "\n" : "\n\n";
      body += blocks[i];
    }
    return marker + Indent(body, marker.size());
  }

  static bool IsListBlock(const std::string& block) {
    if (block.starts_with("- ") || block == "-") return true;
    std::size_t d = 0;
    while (d < block.size() && std::isdigit(static_cast<unsigned char>(block[d]))) ++d;
    return d > 0 && block.compare(d, 1, ".") == 0;
  }

  // Every line but the first indented by `n` spaces (blank lines stay blank).
  static std::string Indent(const std::string& text, std::size_t n) {
    std::string out;
    bool first = true;
    for (const std::string& line : Lines(text)) {
      if (!first) out.push_back('\n');
      if (!first && !line.empty()) out.append(n, ' ');
      out += line;
      first = false;
    }
    return out;
  }

  std::string Fence(const GumboNode* node, std::size_t depth) {
    std::string code;
    RawText(node, code, depth, too_deep);
    while (!code.empty() && code.back() == '\n') code.pop_back();
    std::string cls = Attr(node->v.element, "class");
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; cls.empty() && i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_CODE) cls = Attr(kid->v.element, "class");
    }
    std::string lang;
    for (std::string_view prefix : {"language-", "lang-"}) {
      auto at = cls.find(prefix);
      if (at == std::string::npos || !lang.empty()) continue;
      auto begin = at + prefix.size();
      auto end = cls.find_first_of(" \t\n`", begin);
      lang = cls.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    const std::string fence(std::max<std::size_t>(3, LongestRun(code, '`') + 1), '`');
    return fence + lang + "\n" + code + "\n" + fence;
  }

  void Table(const GumboNode* node, std::vector<std::string>& out, std::size_t depth) {
    std::vector<std::vector<std::string>> rows;
    CollectRows(node, rows, depth);
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    if (width == 0) return;
    auto line = [&](const std::vector<std::string>& cells) {
      std::string s = "|";
      for (std::size_t i = 0; i < width; ++i) s += " " + (i < cells.size() ? cells[i] : std::string()) + " |";
      return s;
    };
    std::string table = line(rows.front());
    table += "\n|";
    for (std::size_t i = 0; i < width; ++i) table += " --- |";
    for (std::size_t r = 1; r < rows.size(); ++r) table += "\n" + line(rows[r]);
    out.push_back(std::move(table));
  }

  void CollectRows(const GumboNode* node, std::vector<std::vector<std::string>>& rows, std::size_t depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return;
    }
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      const GumboTag tag = kid->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& tds = kid->v.element.children;
        for (unsigned j = 0; j < tds.length; ++j) {
          const auto* td = static_cast<const GumboNode*>(tds.data[j]);
          if (td->type != GUMBO_NODE_ELEMENT) continue;
          if (td->v.element.tag != GUMBO_TAG_TD && td->v.element.tag != GUMBO_TAG_TH) continue;
          cells.push_back(OneLine(InlineChildren(td, depth + 2)));
        }
        rows.push_back(std::move(cells));
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        CollectRows(kid, rows, depth + 1);
      }
    }
  }

  std::string InlineChildren(const GumboNode* node, std::size_t depth) {
    std::string s;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length && !too_deep; ++i) {
      s += Inline(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    }
    return s;
  }

  // Markup around the trimmed content; the white space stays outside.
  static std::string Wrap(const std::string& inner, std::string_view mark) {
    std::string_view core = Trim(inner);
    if (core.empty()) return inner.empty() ? "" : " ";
    std::string out;
    if (IsSpace(inner.front())) out.push_back(' ');
    out.append(mark).append(core).append(mark);
    if (IsSpace(inner.back())) out.push_back(' ');
    return out;
  }

  std::string Inline(const GumboNode* node, std::size_t depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return "";
    }
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        return EscapeText(Collapse(node->v.text.text));
      case GUMBO_NODE_WHITESPACE:
        return " ";
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        return "";
    }
    const GumboElement& el = node->v.element;
    if (IsDropped(el.tag)) return "";
    switch (el.tag) {
      case GUMBO_TAG_BR:
        return std::string(1, kBreak);
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_DFN:
        return Wrap(InlineChildren(node, depth), "*");
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        return Wrap(InlineChildren(node, depth), "**");
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        return Wrap(InlineChildren(node, depth), "~~");
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: {
        std::string raw;
        RawText(node, raw, depth, too_deep);
        std::string code = Collapse(raw);
        if (Trim(code).empty()) return code.empty() ? "" : " ";
        const std::string ticks(LongestRun(code, '`') + 1, '`');
        const bool pad = code.front() == '`' || code.back() == '`';
        return ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks;
      }
      case GUMBO_TAG_A: {
        std::string text = InlineChildren(node, depth);
        const GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href");
        if (href == nullptr) return text;
        std::string_view core = Trim(text);
        if (core.empty()) return text.empty() ? "" : " ";
        std::string out = IsSpace(text.front()) ? " " : "";
        out += "[" + std::string(core) + "](" + LinkDestination(std::string(Trim(href->value))) +
               LinkTitle(Attr(el, "title")) + ")";
        if (IsSpace(text.back())) out.push_back(' ');
        return out;
      }
      case GUMBO_TAG_IMG: {
        std::string src = std::string(Trim(Attr(el, "src")));
        if (src.empty()) return "";
        return "![" + EscapeText(Collapse(Attr(el, "alt"))) + "](" + LinkDestination(src) +
               LinkTitle(Attr(el, "title")) + ")";
      }
      default:
        break;
    }
    std::string inner = InlineChildren(node, depth);
    // A block inside inline content still separates words.
    if (IsBlock(el.tag)) return " " + inner + " ";
    return inner;
  }

  // Finishes a paragraph: white space collapsed and trimmed, breaks made
  // into backslash hard breaks, block starts escaped on every line.
  static std::string FinishInline(const std::string& raw) {
    std::vector<std::string> lines;
    std::string current;
    for (char ch : raw) {
      if (ch == kBreak) {
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(ch);
      }
    }
    lines.push_back(std::move(current));
    for (auto& line : lines) line = EscapeLineStart(std::string(Trim(Collapse(line))));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) out += "\\\n";
      out += lines[i];
    }
    return out;
  }

  static std::string OneLine(const std::string& raw) {
    std::string s = raw;
    std::replace(s.begin(), s.end(), kBreak, ' ');
    return EscapeLineStart(std::string(Trim(Collapse(s))));
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      auto nl = text.find('\n', start);
      out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  static std::string Join(const std::vector<std::string>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
      if (!out.empty()) out += "\n\n";
      out += b;
    }
    return out;
  }

 public:
  static std::string JoinBlocks(const std::vector<std::string>& blocks) { return Join(blocks); }
};

}  // namespace

global::Result<std::string> HTMLToMarkdown(std::string_view html) {
  if (NestsDeeperThan(html, kMaxDepth)) {
    return global::Errorf("elements nested deeper than %d", static_cast<int>(kMaxDepth));
  }
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are not reported; keeping them costs memory
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
  if (doc == nullptr || doc->root == nullptr) return global::Error::New("the HTML parser gave up");
  Converter conv;
  std::vector<std::string> blocks;
  conv.Blocks(doc->root, blocks, 0);
  if (conv.too_deep) return global::Errorf("elements nested deeper than %d", static_cast<int>(kMaxDepth));
  std::string md = Converter::JoinBlocks(blocks);
  return std::string(Trim(md));
}

}  // namespace htmlmd
