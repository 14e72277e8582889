#pragma once
// Web search for the agents: an engine that asks an ordered list of
// providers until one answers, with search operators taken out of the query
// and applied afterwards as filters on the results.
//
//   std::vector<std::shared_ptr<const websearch::Provider>> ps{websearch::NewBraveProvider(key)};
//   websearch::Engine engine(std::move(ps), std::chrono::seconds(60));
//   auto text = engine.Search(c, "site:example.com rust async", "week", 10);
//
// Operators: site:, -site:, after:YYYY-MM-DD, before:YYYY-MM-DD, intitle:,
// inurl:, filetype:, "quoted phrases" and -term exclusions. A filter that
// would leave nothing is dropped with a note in the answer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "ratelimit/transport.hpp"

namespace agents::websearch {

/// Results asked of a provider when the caller gives no limit, and at most.
inline constexpr int kDefaultLimit = 10;
inline constexpr int kMaxLimit = 20;
/// Bytes of a snippet in the answer.
inline constexpr std::size_t kSnippetBytes = 240;
/// Largest provider answer read; a longer one fails that provider.
inline constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;

/// The query with its operators taken apart. Lists hold lower-case texts;
/// `After` and `Before` are midnight UTC of their day, unset when absent.
struct ParsedQuery {
  std::string Query;
  std::vector<std::string> Sites, NotSites, Words, InTitle, InURL, Filetypes;
  std::optional<std::chrono::sys_seconds> After, Before;
};

struct Source {
  std::string Title, URL, Snippet;
  std::string Date;  // as the provider gave it, may be empty
};

struct Response {
  std::string Provider;
  std::string Answer;
  std::vector<Source> Sources;
};

struct SearchParams {
  std::string Query;  // the user's query without its operators
  ParsedQuery Parsed;
  int Limit = kDefaultLimit;
  std::string Recency;  // "", "day", "week", "month" or "year"
  /// A client to use instead of the provider's own rate-limited one; the
  /// engine leaves it null.
  const ratelimit::Client* HTTP = nullptr;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool Available() const = 0;
  virtual std::string ID() const = 0;
  virtual global::Result<Response> Search(const context::Context& c, const SearchParams& p) const = 0;
};

/// Tokens of a query: blanks outside double quotes separate them; quotes
/// stay in their token; an unclosed quote runs to the end.
std::vector<std::string> SplitTokens(std::string_view query);
ParsedQuery ParseQuery(std::string_view query);
/// The host of a URL as the site filters compare it: no scheme, path, user
/// or leading "www.", lower case, port kept.
std::string HostOf(std::string_view url);
/// A source's date: RFC 3339, a calendar date, or a timestamp without zone
/// (UTC); unset when none reads.
std::optional<std::chrono::sys_seconds> ParseSourceDate(std::string_view date);

/// The sources after the query's filters, and a note for every filter that
/// was dropped because it would have left nothing.
struct Filtered {
  std::vector<std::string> Notes;
  std::vector<Source> Sources;
};
Filtered PostFilter(std::vector<Source> sources, const ParsedQuery& q);

/// White space runs made one blank, ends trimmed, cut to `n` bytes plus "…".
std::string Truncate(std::string_view text, std::size_t n);
/// The answer for the model: notes, the direct answer, numbered sources.
std::string Format(const Response& r, const std::vector<std::string>& notes);

/// The limit a provider is asked for: 10 below 1, at most 20.
int ClampLimit(int limit);

class Engine {
 public:
  Engine(std::vector<std::shared_ptr<const Provider>> providers, std::chrono::milliseconds timeout)
      : providers_(std::move(providers)), timeout_(timeout) {}

  /// Asks the available providers in order, each under its own time-out,
  /// until one has a source or an answer. Their failures are joined with
  /// "; " in order; the caller's own end stops the search with its error.
  global::Result<std::string> Search(const context::Context& c, std::string_view query, std::string_view recency,
                                     int limit) const;

  const std::vector<std::shared_ptr<const Provider>>& Providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<const Provider>> providers_;
  std::chrono::milliseconds timeout_;
};

/// A provider's key: the setting without surrounding white space, else the
/// environment variable `env` as it is.
std::string KeyFrom(std::string_view setting, const char* env);

/// The Brave Search API ("brave"); `base_url` replaces its endpoint's base
/// when not empty.
std::shared_ptr<const Provider> NewBraveProvider(std::string key, std::string base_url = "");
/// The Tavily API ("tavily").
std::shared_ptr<const Provider> NewTavilyProvider(std::string key, std::string base_url = "");

/// The keyless provider's search pages; empty bases mean the real sites.
struct KeylessOptions {
  std::string duckduckgo_base;
  std::string bing_base;
};
/// The keyless provider ("keyless"): DuckDuckGo's HTML results, Bing's when
/// DuckDuckGo fails or finds nothing; not through the rate limiter.
std::shared_ptr<const Provider> NewKeylessProvider(KeylessOptions options = {});
/// The results of one page of each engine, at most `limit`, http(s) only;
/// none for a page nested deeper than htmlmd::kMaxDepth.
std::vector<Source> ParseDuckDuckGo(const std::string& html, int limit);
std::vector<Source> ParseBing(const std::string& html, int limit);

}  // namespace agents::websearch
