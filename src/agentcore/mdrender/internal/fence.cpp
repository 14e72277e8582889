#include "agentcore/mdrender/internal/fence.hpp"

#include <cctype>

#include "agentcore/mdrender/internal/highlight.hpp"
#include "codec/percent.hpp"

namespace mdrender::internal {

std::string EncodeCode(std::string_view code) {
  // A path segment may hold these sub-delimiters as they are; every other
  // byte of the code is escaped, quotes and angle brackets included.
  return codec::PercentEncode(code, {.keep = "$&+:=@"});
}

std::string FenceLanguage(std::string_view info) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < info.size() && space(info[i])) ++i;
  std::size_t j = i;
  while (j < info.size() && !space(info[j])) ++j;
  std::string lang(info.substr(i, j - i));
  for (auto& ch : lang) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lang;
}

std::string FenceMarkup(std::string_view info, std::string_view code) {
  const std::string lang = FenceLanguage(info);
  const std::string encoded = Escape(EncodeCode(code));
  if (lang == "echarts") return "<div class=\"echarts-container\" data-echarts=\"" + encoded + "\"></div>";
  if (lang == "mermaid") return "<div class=\"mermaid-block\" data-mermaid=\"" + encoded + "\"></div>";
  const auto hl = Highlighter::Default().Highlight(code, lang);
  const std::string label = Escape(hl.label);
  std::string out;
  out.reserve(hl.html.size() + encoded.size() + 400);
  out.append("<div class=\"code-block\" data-code=\"").append(encoded).append("\">");
  out.append("<div class=\"code-block-header\"><span class=\"code-lang\">").append(label).append("</span>");
  out.append(
      "<div class=\"code-actions\"><button class=\"apply-btn\" data-role=\"apply-code\">Apply</button>"
      "<button class=\"copy-btn\" data-role=\"copy-code\">Copy</button></div></div>");
  out.append("<pre><code class=\"hljs");
  if (!label.empty()) out.append(" language-").append(label);
  out.append("\">").append(hl.html).append("</code></pre></div>");
  return out;
}

}  // namespace mdrender::internal
