// Web search: query operators, the result filters and their relaxation
// notes, the answer's text, the engine's provider chain with its time-outs
// and the caller's cancel, Brave and Tavily against loopback stubs, and the
// web_search tool over it all.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apps/agents/tools/web_search.hpp"
#include "apps/agents/websearch/websearch.hpp"
#include "httpclient/client.hpp"
#include "support/loopback_http_server.hpp"

namespace {

using namespace agents::websearch;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

std::chrono::sys_seconds Day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)));
}

TEST(WebSearchQuery, TokensKeepQuotedBlanksAndUnclosedQuotesRunToTheEnd) {
  EXPECT_EQ(SplitTokens("  a  \"b c\"  d "), (std::vector<std::string>{"a", "\"b c\"", "d"}));
  EXPECT_EQ(SplitTokens("x \"open  quote y"), (std::vector<std::string>{"x", "\"open  quote y"}));
  EXPECT_EQ(SplitTokens("tab\tstays"), (std::vector<std::string>{"tab\tstays"}));
  EXPECT_TRUE(SplitTokens("   ").empty());
}

TEST(WebSearchQuery, OperatorsLeaveTheTextAndFillTheFilters) {
  struct Case {
    std::string in;
    std::string query;
    std::vector<std::string> sites, not_sites, words, intitle, inurl, types;
    std::optional<std::chrono::sys_seconds> after, before;
  };
  for (const Case& c : std::vector<Case>{
           {"site:Example.COM rust async", "rust async", {"example.com"}},
           {"-site:a.example -site:b.example word", "word", {}, {"a.example", "b.example"}},
           {"-spam word", "-spam word", {}, {}, {"spam"}},
           {"-\"bad phrase\" ok", "-\"bad phrase\" ok", {}, {}, {"\"bad phrase\""}},
           {"- lone", "- lone"},
           {"after:2024-01-01 before:2024-02-30 news", "news", {}, {}, {}, {}, {}, {}, Day(2024, 1, 1), std::nullopt},
           {"after:yesterday news", "news"},
           {"BEFORE:2023-12-31 x", "x", {}, {}, {}, {}, {}, {}, std::nullopt, Day(2023, 12, 31)},
           {"intitle:Guide inurl:Docs filetype:PDF", "", {}, {}, {}, {"guide"}, {"docs"}, {"pdf"}},
           {"site: intitle: \"quoted phrase\" x", "\"quoted phrase\" x"},
           {"site:\"Two Words\"", "", {"\"two words\""}},
       }) {
    SCOPED_TRACE(c.in);
    const ParsedQuery q = ParseQuery(c.in);
    EXPECT_EQ(q.Query, c.query);
    EXPECT_EQ(q.Sites, c.sites);
    EXPECT_EQ(q.NotSites, c.not_sites);
    EXPECT_EQ(q.Words, c.words);
    EXPECT_EQ(q.InTitle, c.intitle);
    EXPECT_EQ(q.InURL, c.inurl);
    EXPECT_EQ(q.Filetypes, c.types);
    EXPECT_EQ(q.After, c.after);
    EXPECT_EQ(q.Before, c.before);
  }
}

TEST(WebSearchQuery, HostsAndDates) {
  for (const auto& [url, host] : std::vector<std::pair<std::string, std::string>>{
           {"https://www.Example.com/path?q#f", "example.com"},
           {"http://user:pw@Docs.Example.com:8080/x", "docs.example.com:8080"},
           {"WWW.example.com/x", "www.example.com"},
           {"example.org?x=/y", "example.org"},
           {"https://a@b@evil.example/", "evil.example"},
       }) {
    EXPECT_EQ(HostOf(url), host) << url;
  }
  using std::chrono::hours;
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::chrono::sys_seconds>>>{
           {" 2024-03-05 ", Day(2024, 3, 5)},
           {"2024-03-05T10:00:00Z", Day(2024, 3, 5) + hours(10)},
           {"2024-03-05T10:00:00.250+02:00", Day(2024, 3, 5) + hours(8)},
           {"2024-03-05T23:00:00-03:00", Day(2024, 3, 6) + hours(2)},
           {"2024-03-05T10:00:00", Day(2024, 3, 5) + hours(10)},
           {"2024-02-30", std::nullopt},
           {"3 days ago", std::nullopt},
           {"2024-03-05T10:00Z", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ParseSourceDate(text), want) << text;
  }
}

TEST(WebSearchQuery, KeysComeFromTheSettingElseTheEnvironment) {
  ASSERT_EQ(setenv("WEBSEARCH_TEST_KEY", " env key ", 1), 0);
  EXPECT_EQ(KeyFrom("  set key \n", "WEBSEARCH_TEST_KEY"), "set key");
  EXPECT_EQ(KeyFrom(" \t ", "WEBSEARCH_TEST_KEY"), " env key ");
  unsetenv("WEBSEARCH_TEST_KEY");
  EXPECT_EQ(KeyFrom("", "WEBSEARCH_TEST_KEY"), "");
}

std::vector<Source> Fixture() {
  return {
      {"Rust async book", "https://www.rust-lang.org/async", "All about spam-free futures", "2024-05-01"},
      {"Docs guide", "https://docs.rust-lang.org/guide.pdf", "The guide", ""},
      {"Old post", "https://blog.example/old.html", "SPAM inside", "2023-06-01T00:00:00Z"},
      {"Lookalike", "https://notrust-lang.org/x", "similar host", "2024-01-01"},
  };
}

std::vector<std::string> URLs(const std::vector<Source>& s) {
  std::vector<std::string> out;
  for (const Source& x : s) out.push_back(x.URL);
  return out;
}

TEST(WebSearchFilter, EachOperatorFiltersAndRelaxesWithANote) {
  const std::vector<std::string> all = URLs(Fixture());
  const auto note = [](const char* label) { return std::string("Note: no results matched ") + label + " — constraint relaxed"; };
  struct Case {
    std::string query;
    std::vector<int> kept;  // indices into the fixture
    std::vector<std::string> notes;
  };
  for (const Case& c : std::vector<Case>{
           {"site:RUST-LANG.org x", {0, 1}},
           {"site:www.rust-lang.org x", {0, 1, 2, 3}, {note("site:")}},
           {"site:nowhere.example x", {0, 1, 2, 3}, {note("site:")}},
           {"-site:rust-lang.org -site:blog.example", {3}},
           {"-spam word", {1, 3}},
           {"intitle:guide", {1}},
           {"inurl:async", {0}},
           {"filetype:PDF", {1}},
           {"filetype:doc", {0, 1, 2, 3}, {note("filetype:")}},
           {"after:2024-01-01", {0, 1, 3}},
           {"before:2024-01-01", {1, 2}},
           {"after:2030-01-01", {1}},
           {"site:blog.example intitle:rust after:2024-01-01", {2}, {note("intitle:"), note("after:")}},
           {"plain words", {0, 1, 2, 3}},
       }) {
    SCOPED_TRACE(c.query);
    const Filtered f = PostFilter(Fixture(), ParseQuery(c.query));
    std::vector<std::string> want;
    for (int i : c.kept) want.push_back(all[static_cast<std::size_t>(i)]);
    EXPECT_EQ(URLs(f.Sources), want);
    EXPECT_EQ(f.Notes, c.notes);
  }
  EXPECT_TRUE(PostFilter({}, ParseQuery("site:x.example")).Sources.empty());
}

TEST(WebSearchFormat, NotesAnswerAndNumberedSources) {
  std::string snippet;
  for (int i = 0; i < 30; ++i) snippet += "abcdefgh\r\n";  // 300 bytes
  Response r{.Provider = "brave",
             .Answer = "Direct answer.",
             .Sources = {{"Title one", "https://one.example/", snippet, "2 days ago"}, {"", "https://two.example/", "", ""}}};
  std::string cut = Truncate(snippet, 240);
  EXPECT_EQ(cut.size(), 240 + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_EQ(cut.substr(0, 18), "abcdefgh abcdefgh ");
  EXPECT_EQ(Format(r, {"Note: a", "Note: b"}),
            "Note: a\nNote: b\nDirect answer.\n\n## Sources (2)\n1. Title one (2 days ago)\n   https://one.example/\n   " + cut +
                "\n2. https://two.example/\n   https://two.example/");
  EXPECT_EQ(Format(Response{.Answer = "Only this.\n\n"}, {}), "Only this.");
  EXPECT_EQ(Truncate("  short \t text ", 240), "short text");
}

// A provider whose answers the test scripts; it records what it was asked.
class FakeProvider final : public Provider {
 public:
  using Fn = std::function<global::Result<Response>(const context::Context&, const SearchParams&)>;
  FakeProvider(std::string id, bool available, Fn fn) : id_(std::move(id)), available_(available), fn_(std::move(fn)) {}
  bool Available() const override { return available_; }
  std::string ID() const override { return id_; }
  global::Result<Response> Search(const context::Context& c, const SearchParams& p) const override {
    ++calls;
    last = p;
    return fn_(c, p);
  }
  mutable std::atomic<int> calls{0};
  mutable SearchParams last;

 private:
  std::string id_;
  bool available_;
  Fn fn_;
};

std::shared_ptr<FakeProvider> Fails(std::string id, std::string text) {
  return std::make_shared<FakeProvider>(id, true, [text](const context::Context&, const SearchParams&) -> global::Result<Response> {
    return global::Error::New(text);
  });
}

std::shared_ptr<FakeProvider> Answers(std::string id, Response r) {
  return std::make_shared<FakeProvider>(id, true, [r](const context::Context&, const SearchParams&) -> global::Result<Response> { return r; });
}

TEST(WebSearchEngine, AsksProvidersInOrderUntilOneHasResults) {
  auto brave = Fails("brave", "HTTP 500");
  auto empty = Answers("tavily", Response{});
  auto keyless = Answers("keyless", Response{.Sources = {{"T", "https://www.a.example/x", "s", ""}}});
  auto after = Answers("after", Response{.Answer = "not asked"});
  auto off_ptr = std::make_shared<FakeProvider>("off", false, [](const context::Context&, const SearchParams&) -> global::Result<Response> {
    return Response{.Answer = "never"};
  });
  Engine e({brave, off_ptr, empty, keyless, after}, std::chrono::seconds(60));
  auto text = e.Search(context::Background(), "site:b.example -site:x.example \"exact words\"", "week", 0);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, "Note: no results matched site: — constraint relaxed\n## Sources (1)\n1. T\n   https://www.a.example/x\n   s");
  EXPECT_EQ(text->find("HTTP 500"), std::string::npos);
  EXPECT_EQ(off_ptr->calls, 0);
  EXPECT_EQ(after->calls, 0);
  EXPECT_EQ(keyless->last.Query, "\"exact words\"");
  EXPECT_EQ(keyless->last.Parsed.NotSites, std::vector<std::string>{"x.example"});
  EXPECT_EQ(keyless->last.Limit, 10);
  EXPECT_EQ(keyless->last.Recency, "week");
  EXPECT_EQ(keyless->last.HTTP, nullptr);

  Engine only_ops({keyless}, std::chrono::seconds(60));
  ASSERT_TRUE(only_ops.Search(context::Background(), "site:a.example intitle:t", "", 50).ok());
  EXPECT_EQ(keyless->last.Query, "");
  EXPECT_EQ(keyless->last.Limit, 50);

  Engine answer_only({Answers("tavily", Response{.Answer = "The answer."})}, std::chrono::seconds(60));
  EXPECT_EQ(*answer_only.Search(context::Background(), "q", "", 3), "The answer.");
  // With nothing to filter, a given operator still notes its relaxation.
  EXPECT_EQ(*answer_only.Search(context::Background(), "site:a.example q", "", 3),
            "Note: no results matched site: — constraint relaxed\nThe answer.");
}

TEST(WebSearchEngine, FailuresJoinInProviderOrder) {
  Engine all({Fails("brave", "HTTP 401"), Fails("tavily", "decode: bad"), Answers("keyless", Response{})}, std::chrono::seconds(60));
  auto r = all.Search(context::Background(), "q", "", 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "brave: HTTP 401; tavily: decode: bad; keyless: no results");

  auto off = std::make_shared<FakeProvider>("brave", false, nullptr);
  Engine none({off}, std::chrono::seconds(60));
  auto n = none.Search(context::Background(), "q", "", 5);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "no web search provider configured");
}

TEST(WebSearchEngine, ASlowProviderTimesOutAndTheCallersCancelEndsTheSearch) {
  // Waits for the end of its own context and reports it.
  const FakeProvider::Fn waits = [](const context::Context& c, const SearchParams&) -> global::Result<Response> {
    while (!c.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return c.Err();
  };
  auto slow = std::make_shared<FakeProvider>("brave", true, waits);
  auto next = Answers("keyless", Response{.Answer = "from keyless"});
  Engine e({slow, next}, std::chrono::milliseconds(100));
  auto r = e.Search(context::Background(), "q", "", 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "from keyless");

  auto all_slow = Engine({slow, std::make_shared<FakeProvider>("tavily", true, waits)}, std::chrono::milliseconds(50));
  auto timed = all_slow.Search(context::Background(), "q", "", 5);
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().Text(), "brave: context deadline exceeded; tavily: context deadline exceeded");

  auto [c, cancel] = context::WithCancel(context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  next->calls = 0;
  Engine long_wait({slow, next}, std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = long_wait.Search(c, "q", "", 5);
  t.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(global::errs::kCanceled)) << cancelled.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(next->calls, 0);
}

// A stub of a search API that records requests and answers `reply`.
struct Stub {
  explicit Stub(Reply r) : reply(std::move(r)), server([this](const Request&) { return reply; }) {}
  Reply reply;
  LoopbackHTTPServer server;
};

Reply JSON(const nlohmann::json& body, int status = 200) {
  return Reply{.status = status, .reason = status == 200 ? "OK" : "Error", .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

SearchParams Params(std::string query, int limit, std::string recency) {
  SearchParams p;
  p.Parsed = ParseQuery(query);
  p.Query = p.Parsed.Query;
  p.Limit = limit;
  p.Recency = std::move(recency);
  return p;
}

TEST(WebSearchBrave, SendsTheTokenAndParametersAndReadsResults) {
  Stub stub(JSON({{"web", {{"results", {{{"title", "T1"}, {"url", "https://a.example/"}, {"description", "D1"}, {"age", "1 day"}},
                                        {{"title", "T2"}, {"url", "https://b.example/"}}}}}}}));
  auto brave = NewBraveProvider("secret-token", stub.server.URL());
  struct Case {
    int limit;
    std::string recency;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{
           {50, "week", "/res/v1/web/search?count=20&freshness=pw&q=rust+%22async+io%22"},
           {0, "", "/res/v1/web/search?count=10&q=rust+%22async+io%22"},
           {7, "Week", "/res/v1/web/search?count=7&q=rust+%22async+io%22"},
           {-3, "year", "/res/v1/web/search?count=10&freshness=py&q=rust+%22async+io%22"},
       }) {
    auto r = brave->Search(context::Background(), Params("rust \"async io\" site:a.example", c.limit, c.recency));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Provider, "brave");
    ASSERT_EQ(r->Sources.size(), 2u);
    EXPECT_EQ(r->Sources[0].Snippet, "D1");
    EXPECT_EQ(r->Sources[0].Date, "1 day");
    EXPECT_EQ(r->Sources[1].URL, "https://b.example/");
    const Request got = stub.server.Requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.Header("X-Subscription-Token"), "secret-token");
    EXPECT_EQ(got.Header("Accept"), "application/json");
  }
  EXPECT_FALSE(NewBraveProvider("")->Available());
  EXPECT_TRUE(brave->Available());
}

TEST(WebSearchProviders, BadStatusesBodiesAndOversizedAnswersFail) {
  // An answer over the cap, in the shape both providers would otherwise read.
  std::string huge = "{\"web\":{\"results\":[]},\"results\":[{\"title\":\"";
  huge.append(kMaxAnswerBytes, 'x');
  huge += "\"}]}";
  const std::string ok = "";  // an answer read, without sources
  struct Case {
    Reply reply;
    std::string brave, tavily;  // the start of each provider's error, or ok
  };
  for (const Case& c : std::vector<Case>{
           {JSON({{"error", "no"}}, 401), "HTTP 401", "HTTP 401"},
           {JSON({{"error", "no"}}, 302), "HTTP 302", "HTTP 302"},
           {Reply{.body = "<html>not json</html>"}, "decode: ", "decode: "},
           {Reply{.body = "[1,2]"}, "decode: ", "decode: "},
           {JSON({{"web", {{"results", "nope"}}}}), "decode: ", ok},
           {JSON({{"web", {{"results", {"a string"}}}}}), "decode: ", ok},
           {JSON({{"results", {1, 2}}}), ok, "decode: "},
           {JSON({{"answer", 7}}), ok, "decode: "},
           {Reply{.body = huge}, "response", "response"},
       }) {
    SCOPED_TRACE(c.reply.body.substr(0, 60));
    Stub stub(c.reply);
    for (const auto& [p, want] : {std::pair{NewBraveProvider("k", stub.server.URL()), c.brave},
                                  std::pair{NewTavilyProvider("k", stub.server.URL()), c.tavily}}) {
      auto r = p->Search(context::Background(), Params("q", 5, ""));
      if (want.empty()) {
        ASSERT_TRUE(r.ok()) << p->ID() << ": " << r.error().Text();
        EXPECT_TRUE(r->Sources.empty());
        continue;
      }
      ASSERT_FALSE(r.ok()) << p->ID();
      if (want == "response") EXPECT_TRUE(r.error().Is(httpclient::kErrResponseTooLarge)) << r.error().Text();
      else EXPECT_TRUE(r.error().Text().starts_with(want)) << p->ID() << ": " << r.error().Text();
      EXPECT_LT(r.error().Text().size(), 1000u) << p->ID();
    }
  }
}

TEST(WebSearchTavily, PostsTheRequestWithBearerAndReadsTheAnswer) {
  Stub stub(JSON({{"answer", "Tavily says."},
                  {"results", {{{"title", "T"}, {"url", "https://t.example/"}, {"content", "C"}, {"published_date", "2024-01-02"}}}}}));
  auto tavily = NewTavilyProvider("tv-key", stub.server.URL());
  for (const auto& [limit, recency, want] : std::vector<std::tuple<int, std::string, nlohmann::json>>{
           {50, "week", {{"query", "q -x"}, {"max_results", 20}, {"time_range", "week"}, {"include_answer", true}}},
           {0, "", {{"query", "q -x"}, {"max_results", 10}, {"include_answer", true}}},
       }) {
    auto r = tavily->Search(context::Background(), Params("q -x inurl:y", limit, recency));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Provider, "tavily");
    EXPECT_EQ(r->Answer, "Tavily says.");
    ASSERT_EQ(r->Sources.size(), 1u);
    EXPECT_EQ(r->Sources[0].Snippet, "C");
    EXPECT_EQ(r->Sources[0].Date, "2024-01-02");
    const Request got = stub.server.Requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/search");
    EXPECT_EQ(got.Header("Authorization"), "Bearer tv-key");
    EXPECT_TRUE(got.Header("Content-Type").starts_with("application/json"));
    EXPECT_EQ(nlohmann::json::parse(got.body), want);
  }
}

const char* const kDuckPage = R"html(<html><body><div class="results">
<div class="result results_links"><h2 class="result__title">
<a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fone.example%2Fa%3Fx%3D1&amp;rut=abc">First <b>hit</b></a></h2>
<a class="result__snippet" href="#">Snippet <b>one</b>
 here</a><span class="result__timestamp">2024-05-01</span></div>
<div class="result"><a class="result__a" href="javascript:alert(1)">Hostile</a></div>
<div class="result"><a class="result__a" href="https://two.example/">Second</a><a class="result__snippet">Two</a></div>
<div class="result"><a class="result__a" href="https://three.example/">Third</a></div>
</div></body></html>)html";

const char* const kBingPage = R"html(<html><body><ol id="b_results">
<li class="b_algo"><h2><a href="https://bing-one.example/">Bing one</a></h2><div class="b_caption"><p>From Bing</p></div></li>
<li class="b_ad"><h2><a href="https://ad.example/">Ad</a></h2></li>
<li class="b_algo"><h2><a href="/relative">Relative</a></h2></li>
<li class="b_algo"><h2><a href="https://bing-two.example/">Bing two</a></h2></li>
</ol></body></html>)html";

TEST(WebSearchKeyless, ReadsDuckDuckGoAndFallsBackToBing) {
  auto duck = ParseDuckDuckGo(kDuckPage, 10);
  ASSERT_EQ(URLs(duck), (std::vector<std::string>{"https://one.example/a?x=1", "https://two.example/", "https://three.example/"}));
  EXPECT_EQ(duck[0].Title, "First hit");
  EXPECT_EQ(duck[0].Snippet, "Snippet one here");
  EXPECT_EQ(duck[0].Date, "2024-05-01");
  EXPECT_EQ(duck[1].Snippet, "Two");
  EXPECT_EQ(URLs(ParseDuckDuckGo(kDuckPage, 2)).size(), 2u);
  auto bing = ParseBing(kBingPage, 10);
  ASSERT_EQ(URLs(bing), (std::vector<std::string>{"https://bing-one.example/", "https://bing-two.example/"}));
  EXPECT_EQ(bing[0].Snippet, "From Bing");

  struct Case {
    Reply duck, bing;
    std::vector<std::string> urls;  // empty: the search fails
    std::string error;
  };
  const Reply empty{.body = "<html><body>No results.</body></html>"};
  for (const Case& c : std::vector<Case>{
           {Reply{.body = kDuckPage}, Reply{.body = kBingPage}, URLs(duck), ""},
           {empty, Reply{.body = kBingPage}, URLs(bing), ""},
           {Reply{.status = 403, .reason = "Forbidden"}, Reply{.body = kBingPage}, URLs(bing), ""},
           {empty, empty, {}, "no results"},
           {Reply{.status = 403, .reason = "Forbidden"}, Reply{.status = 500, .reason = "Error"}, {}, "duckduckgo: HTTP 403; bing: HTTP 500"},
       }) {
    Stub d(c.duck), b(c.bing);
    auto keyless = NewKeylessProvider({.duckduckgo_base = d.server.URL(), .bing_base = b.server.URL()});
    auto r = keyless->Search(context::Background(), Params("two words site:x.example", 50, "week"));
    ASSERT_FALSE(d.server.Requests().empty());
    EXPECT_EQ(d.server.Requests()[0].target, "/html/?q=two+words");
    if (c.urls.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Provider, "keyless");
    EXPECT_EQ(URLs(r->Sources), c.urls);
    EXPECT_EQ(b.server.Requests().empty(), c.urls == URLs(duck));
    if (!b.server.Requests().empty()) EXPECT_EQ(b.server.Requests()[0].target, "/search?q=two+words&count=20");
  }
}

TEST(WebSearchKeyless, HostilePagesAreBounded) {
  // Deep nesting (walked without recursion), a page over
  // the size cap, and markup soup around one real result.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += R"(<a class="result__a" href="https://deep.example/">Deep</a>)";
  std::string big = "<html><body>";
  big.append(kMaxAnswerBytes, 'x');
  const std::string soup = R"(<a class="result__a" href="https://soup.example/"><script>alert(1)</script>S</a></b></i><<<>>&#xFFFFFF;<a class="result__a")";
  auto parsed = ParseDuckDuckGo(soup, 10);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].URL, "https://soup.example/");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LE(ParseDuckDuckGo(deep, 10).size(), 1u);
  // Far deeper: not parsed at all (the parser alone would take about a
  // minute), so no result and no time spent.
  std::string deeper;
  for (int i = 0; i < 100000; ++i) deeper += "<div>";
  deeper += R"(<a class="result__a" href="https://deeper.example/">Deeper</a>)";
  const auto deeper_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ParseDuckDuckGo(deeper, 10).empty());
  EXPECT_TRUE(ParseBing(deeper, 10).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - deeper_start, std::chrono::seconds(2));
  Stub d(Reply{.body = big}), b(Reply{.body = big});
  auto r = NewKeylessProvider({.duckduckgo_base = d.server.URL(), .bing_base = b.server.URL()})
               ->Search(context::Background(), Params("q", 5, ""));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("response body too large"), std::string::npos) << r.error().Text();
  EXPECT_LT(r.error().Text().size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

agents::tools::ToolResult Call(const agents::tools::WebSearchTool& tool, const std::string& args,
                               context::Context signal = context::Background()) {
  agents::tools::ToolRequest req;
  req.Args = args;
  req.Signal = std::move(signal);
  auto r = tool.Execute(context::Background(), req);
  EXPECT_TRUE(r.ok()) << "Execute never returns an error";
  return r.ok() ? *r : agents::tools::ToolResult{};
}

TEST(WebSearchTool, ChecksRecencyAndCancelAndAnswersTheEnginesText) {
  Stub brave_stub(JSON({{"error", "bad key"}}, 401));
  Stub tavily_stub(JSON({{"answer", ""}, {"results", {{{"title", "Hit"}, {"url", "https://hit.example/"}, {"content", "c"}}}}}));
  auto engine = std::make_shared<Engine>(
      std::vector<std::shared_ptr<const Provider>>{NewBraveProvider("b", brave_stub.server.URL()), NewTavilyProvider("t", tavily_stub.server.URL())},
      std::chrono::seconds(60));
  agents::tools::WebSearchTool tool(engine);
  EXPECT_EQ(tool.Name(), "web_search");
  EXPECT_EQ(tool.DefaultPolicy(), agentcore::kPolicyAuto);
  EXPECT_TRUE(nlohmann::json::parse(tool.InputSchema())["required"] == nlohmann::json::array({"query"}));

  auto bad = Call(tool, R"({"query":"x","recency":"Week"})");
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Text, "web_search: recency must be one of day, week, month, year");
  EXPECT_TRUE(brave_stub.server.Requests().empty());

  EXPECT_TRUE(Call(tool, R"({"query":5})").IsError);

  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  auto gone = Call(tool, R"({"query":"x"})", c);
  EXPECT_TRUE(gone.IsError);
  EXPECT_EQ(gone.Text, "cancelled: " + c.Err().Text());
  EXPECT_TRUE(brave_stub.server.Requests().empty());

  auto ok = Call(tool, R"({"query":"find this","recency":"week","limit":50})");
  EXPECT_FALSE(ok.IsError) << ok.Text;
  EXPECT_EQ(ok.Text, "## Sources (1)\n1. Hit\n   https://hit.example/\n   c");
  EXPECT_EQ(brave_stub.server.Requests().back().target, "/res/v1/web/search?count=20&freshness=pw&q=find+this");

  tavily_stub.reply = JSON({{"results", nlohmann::json::array()}});
  auto none = Call(tool, R"({"query":"find this"})");
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Text, "web_search: brave: HTTP 401; tavily: no results");
}

}  // namespace
