// Prints the XSS corpus with what the renderer and the sanitiser make of
// it, as JSON, for the browser test:
//   [{"name": "...", "kind": "markdown"|"html", "output": "..."}, ...]
#include <iostream>

#include <nlohmann/json.hpp>

#include "agentcore/mdrender/internal/sanitize.hpp"
#include "agentcore/mdrender/mdrender.hpp"
#include "xss_corpus.hpp"

int main() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : mdrendertest::MarkdownCorpus()) {
    auto r = mdrender::Render(c.input);
    if (!r) {
      std::cerr << c.name << ": " << r.error().Text() << "\n";
      return 1;
    }
    out.push_back({{"name", c.name}, {"kind", "markdown"}, {"output", *r}});
  }
  for (const auto& c : mdrendertest::HtmlCorpus()) {
    out.push_back({{"name", c.name}, {"kind", "html"}, {"output", mdrender::internal::Sanitize(c.input)}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
