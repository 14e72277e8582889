// The sanitiser as it was on gumbo's tree builder, kept beside the tokenizer
// pass as its oracle: both must write the same bytes for the same input.
#include "tree_sanitize.hpp"

#include <gumbo.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "agentcore/mdrender/internal/highlight.hpp"
#include "agentcore/mdrender/internal/sanitize.hpp"

namespace mdrendertest {
namespace {

using mdrender::internal::AppendEscaped;
using mdrender::internal::kSlotAttribute;
using mdrender::internal::URLAllowed;

bool AllowedEverywhere(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_INPUT:
      return true;
    default:
      return false;
  }
}

// Elements whose content is not page text: dropped with everything in them.
bool SkipsContent(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
      return true;
    default:
      return false;
  }
}

bool IsVoid(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_INPUT;
}

bool AttributeAllowed(GumboTag tag, std::string_view name, std::string_view value) {
  if (name == "class" || name == "data-code" || name == "data-echarts" || name == "data-mermaid") return true;
  if (name == "data-role") return value == "copy-code" || value == "apply-code";
  switch (tag) {
    case GUMBO_TAG_A:
      if (name == "href") return URLAllowed(value);
      return name == "title";
    case GUMBO_TAG_IMG:
      if (name == "src") return URLAllowed(value);
      return name == "alt" || name == "title" || name == "width" || name == "height";
    case GUMBO_TAG_INPUT:
      if (name == "type") return value == "checkbox";
      return name == "checked" || name == "disabled";
    default:
      return false;
  }
}

struct Frame {
  const GumboNode* node;
  std::size_t next_child;
  const char* close;  // end tag to write when leaving, or null
};

// The slot an element stands for, or -1.
long SlotOf(const GumboElement& el, std::size_t slots) {
  if (el.tag != GUMBO_TAG_DIV || el.attributes.length != 1) return -1;
  const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[0]);
  if (kSlotAttribute != a->name) return -1;
  char* end = nullptr;
  const long n = std::strtol(a->value, &end, 10);
  if (end == a->value || *end != '\0' || n < 0 || static_cast<std::size_t>(n) >= slots) return -1;
  return n;
}

}  // namespace

std::string TreeSanitize(std::string_view html, std::span<const std::string> slots) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // errors are not reported, only counted
  // Parsed as the client inserts it: as the content of a div.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  out.reserve(html.size());

  std::vector<Frame> stack;
  stack.push_back({output->document, 0, nullptr});
  std::vector<const GumboAttribute*> kept;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = top.node->type == GUMBO_NODE_DOCUMENT ? &top.node->v.document.children
                                                                          : &top.node->v.element.children;
    if (top.next_child >= children->length) {
      if (top.close != nullptr) out.append("</").append(top.close).append(">");
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(children->data[top.next_child++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        AppendEscaped(out, node->v.text.text);
        continue;
      case GUMBO_NODE_ELEMENT:
        break;
      default:  // comments, templates, the document itself
        continue;
    }
    const GumboElement& el = node->v.element;
    if (SkipsContent(el.tag)) continue;
    if (!slots.empty()) {
      if (const long slot = SlotOf(el, slots.size()); slot >= 0) {
        out.append(slots[static_cast<std::size_t>(slot)]);
        continue;
      }
    }
    const bool html_ns = el.tag_namespace == GUMBO_NAMESPACE_HTML;
    const bool may_keep = html_ns && (AllowedEverywhere(el.tag) || el.tag == GUMBO_TAG_A || el.tag == GUMBO_TAG_IMG);
    const char* close = nullptr;
    if (may_keep) {
      kept.clear();
      bool has_href = false;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        if (!AttributeAllowed(el.tag, a->name, a->value)) continue;
        kept.push_back(a);
        if (el.tag == GUMBO_TAG_A && std::string_view(a->name) == "href") has_href = true;
      }
      const bool needs_attr = el.tag == GUMBO_TAG_A || el.tag == GUMBO_TAG_IMG || el.tag == GUMBO_TAG_INPUT;
      if (!needs_attr || !kept.empty()) {
        const char* name = gumbo_normalized_tagname(el.tag);
        out.append("<").append(name);
        for (const auto* a : kept) {
          out.append(" ").append(a->name).append("=\"");
          AppendEscaped(out, a->value);
          out.append("\"");
        }
        if (has_href) out.append(" rel=\"nofollow\"");
        out.append(">");
        if (!IsVoid(el.tag)) close = name;
      }
    }
    if (IsVoid(el.tag) && close == nullptr) continue;
    stack.push_back({node, 0, close});
  }
  gumbo_destroy_output(&options, output);
  return out;
}

}  // namespace mdrendertest
