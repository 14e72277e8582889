// The keyless provider: DuckDuckGo's HTML results page, and Bing's when
// DuckDuckGo fails or finds nothing. Pages are read with gumbo; the walk is
// iterative and bounded, so a hostile page costs at most its capped size,
// and a page nested deeper than any results page is not parsed at all (the
// parser's time grows with the square of the nesting).

#include <gumbo.h>

#include "apps/agents/websearch/websearch.hpp"
#include "codec/percent.hpp"
#include "global/format.hpp"
#include "htmlmd/htmlmd.hpp"
#include "httpclient/client.hpp"

namespace agents::websearch {

namespace {

using global::Error;

// Elements looked at per page; the rest of a larger page is ignored.
constexpr std::size_t kMaxNodes = 200000;

bool HasClass(const GumboNode* n, std::string_view cls) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "class");
  if (a == nullptr) return false;
  std::string_view list = a->value;
  while (!list.empty()) {
    const std::size_t sp = list.find_first_of(" \t\n");
    if (list.substr(0, sp) == cls) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

std::string Attr(const GumboNode* n, const char* name) {
  if (n->type != GUMBO_NODE_ELEMENT) return {};
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a != nullptr ? std::string(a->value) : std::string();
}

// The nodes under `root` in document order, at most kMaxNodes of them.
std::vector<const GumboNode*> Walk(const GumboNode* root) {
  std::vector<const GumboNode*> out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty() && out.size() < kMaxNodes) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    out.push_back(n);
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
  }
  return out;
}

std::string TextOf(const GumboNode* root) {
  std::string out;
  for (const GumboNode* n : Walk(root)) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) out += n->v.text.text;
  }
  return Truncate(out, 4096);
}

const GumboNode* FirstUnder(const GumboNode* root, const std::function<bool(const GumboNode*)>& match) {
  for (const GumboNode* n : Walk(root)) {
    if (n != root && match(n)) return n;
  }
  return nullptr;
}

// DuckDuckGo links through "/l/?uddg=<target>"; the target is the result.
std::string DuckTarget(const std::string& href) {
  const std::size_t at = href.find("uddg=");
  if (at == std::string::npos) return href;
  std::string_view v = std::string_view(href).substr(at + 5);
  v = v.substr(0, v.find('&'));
  return codec::PercentDecodeLenient(v, codec::kForm);
}

bool WebURL(std::string_view u) { return u.starts_with("http://") || u.starts_with("https://"); }

struct Page {
  GumboOutput* out = nullptr;
  explicit Page(const std::string& html) {
    if (htmlmd::NestsDeeperThan(html, htmlmd::kMaxDepth)) return;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // parse errors are not kept; a hostile page has many
    out = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~Page() {
    if (out != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
};

}  // namespace

std::vector<Source> ParseDuckDuckGo(const std::string& html, int limit) {
  Page page(html);
  std::vector<Source> out;
  if (page.out == nullptr) return out;
  for (const GumboNode* n : Walk(page.out->root)) {
    if (HasClass(n, "result__a") && n->v.element.tag == GUMBO_TAG_A) {
      Source s{.Title = TextOf(n), .URL = DuckTarget(Attr(n, "href"))};
      if (WebURL(s.URL)) out.push_back(std::move(s));
    } else if (!out.empty() && HasClass(n, "result__snippet") && out.back().Snippet.empty()) {
      out.back().Snippet = TextOf(n);
    } else if (!out.empty() && HasClass(n, "result__timestamp") && out.back().Date.empty()) {
      out.back().Date = TextOf(n);
    }
    if (out.size() > static_cast<std::size_t>(limit)) break;
  }
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::vector<Source> ParseBing(const std::string& html, int limit) {
  Page page(html);
  std::vector<Source> out;
  if (page.out == nullptr) return out;
  for (const GumboNode* n : Walk(page.out->root)) {
    if (out.size() >= static_cast<std::size_t>(limit)) break;
    if (!HasClass(n, "b_algo")) continue;
    const GumboNode* a = FirstUnder(n, [](const GumboNode* x) {
      return x->type == GUMBO_NODE_ELEMENT && x->v.element.tag == GUMBO_TAG_A && x->parent != nullptr &&
             x->parent->type == GUMBO_NODE_ELEMENT && x->parent->v.element.tag == GUMBO_TAG_H2;
    });
    if (a == nullptr) continue;
    Source s{.Title = TextOf(a), .URL = Attr(a, "href")};
    if (!WebURL(s.URL)) continue;
    if (const GumboNode* p = FirstUnder(n, [](const GumboNode* x) {
          return x->type == GUMBO_NODE_ELEMENT && x->v.element.tag == GUMBO_TAG_P;
        })) {
      s.Snippet = TextOf(p);
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

class KeylessProvider final : public Provider {
 public:
  explicit KeylessProvider(KeylessOptions o) : o_(std::move(o)), client_(httpclient::NewStdHTTPClient(std::chrono::seconds(60))) {
    if (o_.duckduckgo_base.empty()) o_.duckduckgo_base = "https://html.duckduckgo.com";
    if (o_.bing_base.empty()) o_.bing_base = "https://www.bing.com";
  }
  bool Available() const override { return true; }
  std::string ID() const override { return "keyless"; }

  global::Result<Response> Search(const context::Context& c, const SearchParams& p) const override {
    const int limit = ClampLimit(p.Limit);
    const std::string q = codec::PercentEncode(p.Query, codec::kForm);
    global::Result<std::string> duck = Fetch(c, o_.duckduckgo_base + "/html/?q=" + q);
    std::vector<Source> sources;
    if (duck.ok()) sources = ParseDuckDuckGo(*duck, limit);
    if (sources.empty()) {
      if (c.IsDone()) return c.Err();
      global::Result<std::string> bing = Fetch(c, o_.bing_base + "/search?q=" + q + "&count=" + std::to_string(limit));
      if (!bing.ok()) {
        if (!duck.ok()) return Error::New(global::Sprintf("duckduckgo: %s; bing: %s", duck.error().Text(), bing.error().Text()));
        return bing.error();
      }
      sources = ParseBing(*bing, limit);
    }
    if (sources.empty()) return Error::New("no results");
    return Response{.Provider = "keyless", .Sources = std::move(sources)};
  }

 private:
  global::Result<std::string> Fetch(const context::Context& c, std::string url) const {
    httpclient::HTTPRequest req;
    req.url = std::move(url);
    req.headers.Set("Accept", "text/html");
    req.headers.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)");
    req.max_response_bytes = kMaxAnswerBytes;
    req.should_abort = [c] { return c.IsDone(); };
    global::Result<httpclient::HTTPResponse> res = client_.Send(std::move(req));
    if (!res.ok()) return c.IsDone() ? c.Err() : res.error();
    if (res->status_code != 200) return Error::New(global::Sprintf("HTTP %d", res->status_code));
    return std::move(res->body);
  }

  KeylessOptions o_;
  httpclient::StdHTTPClient client_;
};

}  // namespace

std::shared_ptr<const Provider> NewKeylessProvider(KeylessOptions options) {
  return std::make_shared<KeylessProvider>(std::move(options));
}

}  // namespace agents::websearch
