#include "themes/aitools/aitools.hpp"

#include "aichat/registry.hpp"
#include "themes/themes.hpp"

namespace themes::aitools {

namespace {

// The reference follows the final line directly.
constexpr std::string_view kInstructions = R"text(You are helping the user edit the CSS of a theme in the theme editor of the web client.

How theming works:
- The client is styled entirely by CSS custom properties in three layers that matter for themes: the palette of thirteen raw colours (--palette-*), the base semantic tokens that components consume (text, surfaces, borders, accents, status, components), and the area tokens (--area-<area>-<role>) for single areas of the client.
- Custom themes ride on the built-in "dark" baseline: whatever the theme does not redefine keeps its dark value, so a theme only needs the declarations it changes.
- The theme file holds exactly one ":host { ... }" block of "--name: value;" declarations, one per line, with optional comments. No other selectors, at-rules or ordinary properties are allowed; the editor refuses them.

How to answer:
- Every suggestion must be the complete edited block, from ":host {" to the closing "}", in one Markdown code fence labelled css. The editor applies code blocks as patches, so never send fragments or several blocks.
- Prefer restyling through the palette; use area tokens to restyle one area only.
- Choose readable palettes: text must reach a contrast of at least WCAG AA (4.5:1 for body text, 3:1 for large text and icons) against its background.
- Keep status hues conventional: green for success, amber for warnings, red for errors.

The styling reference of this client follows.
---
)text";

}  // namespace

std::string_view Instructions() { return kInstructions; }

std::string StaticContext() {
  std::string out(kInstructions);
  out += StylingReference();
  return out;
}

void RegisterScope() {
  aichat::RegisterScope({.Key = std::string(kScopeKey), .Label = "Theme Editor", .StaticContext = StaticContext()});
}

}  // namespace themes::aitools
