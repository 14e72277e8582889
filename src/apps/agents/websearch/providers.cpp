// The providers with an account: the Brave Search API and the Tavily API,
// both through the outbound rate limiter.

#include <nlohmann/json.hpp>

#include "apps/agents/websearch/websearch.hpp"
#include "codec/percent.hpp"
#include "global/format.hpp"

namespace agents::websearch {

namespace {

using global::Error;

const char* const kBraveBase = "https://api.search.brave.com";
const char* const kTavilyBase = "https://api.tavily.com";

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sends `req` with the caller's client or the component's own, the answer
// capped; a status other than 200 is an error.
global::Result<std::string> Exchange(const context::Context& c, const SearchParams& p, const char* component,
                                     httpclient::HTTPRequest req) {
  req.max_response_bytes = kMaxAnswerBytes;
  std::optional<ratelimit::Client> own;
  if (p.HTTP == nullptr) own.emplace(ratelimit::HTTPClient(component));
  const ratelimit::Client& client = p.HTTP != nullptr ? *p.HTTP : *own;
  global::Result<httpclient::HTTPResponse> res = client.Do(c, std::move(req));
  if (!res.ok()) return res.error();
  if (res->status_code != 200) return Error::New(global::Sprintf("HTTP %d", res->status_code));
  return std::move(res->body);
}

// The results array of a decoded answer; an answer of another shape fails.
global::Result<std::vector<Source>> Results(const nlohmann::json& results, const char* snippet, const char* date) {
  if (!results.is_array()) return Error::New("decode: results is not a list");
  std::vector<Source> out;
  for (const nlohmann::json& r : results) {
    if (!r.is_object()) return Error::New("decode: a result is not an object");
    out.push_back(Source{.Title = Text(r, "title"), .URL = Text(r, "url"), .Snippet = Text(r, snippet), .Date = Text(r, date)});
  }
  return out;
}

// A provider with an account: usable when its key is set.
class KeyedProvider : public Provider {
 public:
  KeyedProvider(std::string key, std::string base) : key_(std::move(key)), base_(std::move(base)) {}
  bool Available() const override { return !key_.empty(); }

 protected:
  std::string key_;
  std::string base_;
};

class BraveProvider final : public KeyedProvider {
 public:
  using KeyedProvider::KeyedProvider;
  std::string ID() const override { return "brave"; }

  global::Result<Response> Search(const context::Context& c, const SearchParams& p) const override {
    std::string q = "count=" + std::to_string(ClampLimit(p.Limit));
    static const std::pair<const char*, const char*> kFresh[] = {{"day", "pd"}, {"week", "pw"}, {"month", "pm"}, {"year", "py"}};
    for (const auto& [recency, code] : kFresh) {
      if (p.Recency == recency) q += std::string("&freshness=") + code;
    }
    q += "&q=" + codec::PercentEncode(p.Query, codec::kForm);
    httpclient::HTTPRequest req;
    req.method = "GET";
    req.url = (base_.empty() ? std::string(kBraveBase) : base_) + "/res/v1/web/search?" + q;
    req.headers.Set("Accept", "application/json");
    req.headers.Set("X-Subscription-Token", key_);
    global::Result<std::string> body = Exchange(c, p, "websearch/brave", std::move(req));
    if (!body.ok()) return body.error();
    const nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error::New("decode: the answer is not a JSON object");
    Response r{.Provider = "brave"};
    auto web = doc.find("web");
    if (web == doc.end() || web->is_null()) return r;
    if (!web->is_object()) return Error::New("decode: web is not an object");
    auto results = web->find("results");
    if (results == web->end() || results->is_null()) return r;
    global::Result<std::vector<Source>> sources = Results(*results, "description", "age");
    if (!sources.ok()) return sources.error();
    r.Sources = std::move(*sources);
    return r;
  }
};

class TavilyProvider final : public KeyedProvider {
 public:
  using KeyedProvider::KeyedProvider;
  std::string ID() const override { return "tavily"; }

  global::Result<Response> Search(const context::Context& c, const SearchParams& p) const override {
    nlohmann::json body = {{"query", p.Query}, {"max_results", ClampLimit(p.Limit)}, {"include_answer", true}};
    if (!p.Recency.empty()) body["time_range"] = p.Recency;
    httpclient::HTTPRequest req;
    req.method = "POST";
    req.url = (base_.empty() ? std::string(kTavilyBase) : base_) + "/search";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + key_);
    req.body = body.dump();
    global::Result<std::string> got = Exchange(c, p, "websearch/tavily", std::move(req));
    if (!got.ok()) return got.error();
    const nlohmann::json doc = nlohmann::json::parse(*got, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error::New("decode: the answer is not a JSON object");
    Response r{.Provider = "tavily"};
    if (auto a = doc.find("answer"); a != doc.end() && !a->is_null()) {
      if (!a->is_string()) return Error::New("decode: answer is not a text");
      r.Answer = a->get<std::string>();
    }
    if (auto results = doc.find("results"); results != doc.end() && !results->is_null()) {
      global::Result<std::vector<Source>> sources = Results(*results, "content", "published_date");
      if (!sources.ok()) return sources.error();
      r.Sources = std::move(*sources);
    }
    return r;
  }
};

}  // namespace

std::shared_ptr<const Provider> NewBraveProvider(std::string key, std::string base_url) {
  return std::make_shared<BraveProvider>(std::move(key), std::move(base_url));
}

std::shared_ptr<const Provider> NewTavilyProvider(std::string key, std::string base_url) {
  return std::make_shared<TavilyProvider>(std::move(key), std::move(base_url));
}

}  // namespace agents::websearch
