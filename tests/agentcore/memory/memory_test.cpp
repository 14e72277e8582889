#include "agentcore/memory/memory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "mcp/builder.hpp"

namespace {

namespace mem = agentcore::memory;

// An in-memory ledger that counts its calls and can be told to fail.
class FakeLedger : public mem::Ledger {
 public:
  global::Result<std::vector<mem::Delivery>> Deliveries(const context::Context&, std::uint64_t user,
                                                        const std::string& scope) override {
    std::lock_guard lk(mu_);
    ++calls;
    if (!fail_load.empty()) return global::Error::New(fail_load);
    return rows[{user, scope}];
  }
  global::Error RecordAll(const context::Context&, std::uint64_t user, const std::string& scope,
                          const std::vector<std::string>& slugs, clk::TimePoint at) override {
    std::lock_guard lk(mu_);
    ++calls;
    if (!fail_record.empty()) return global::Error::New(fail_record);
    for (const auto& s : slugs) rows[{user, scope}].push_back({.Slug = s, .DeliveredAt = at, .Live = true});
    return {};
  }
  global::Error Tombstone(const context::Context&, std::uint64_t user, const std::string& scope,
                          const std::string& slug, clk::TimePoint) override {
    std::lock_guard lk(mu_);
    ++calls;
    tombstoned.push_back(slug);
    if (!fail_tombstone.empty()) return global::Error::New(fail_tombstone);
    for (auto& d : rows[{user, scope}]) {
      if (d.Slug == slug) d.Live = false;
    }
    return {};
  }

  std::map<std::pair<std::uint64_t, std::string>, std::vector<mem::Delivery>> rows;
  std::vector<std::string> tombstoned;
  int calls = 0;
  std::string fail_load, fail_record, fail_tombstone;

 private:
  std::mutex mu_;
};

mem::Article Art(std::string slug, std::vector<std::string> coverage, std::vector<std::string> signals = {}) {
  return {.Slug = slug, .Title = "T " + slug, .Card = "card " + slug, .Signals = std::move(signals),
          .Coverage = std::move(coverage)};
}

struct EngineFixture {
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  std::vector<mem::Article> corpus;
  int corpus_loads = 0;
  std::string corpus_error;
  mem::Engine engine{
      .Corpus = [this](const context::Context&) -> global::Result<std::shared_ptr<const mem::CompiledCorpus>> {
        ++corpus_loads;
        if (!corpus_error.empty()) return global::Error::New(corpus_error);
        return mem::CompileCorpus(corpus);
      },
      .Ledger = ledger,
      .Now = &clock,
  };

  void Live(const std::string& scope, std::vector<std::string> slugs, std::uint64_t user = 1) {
    for (auto& s : slugs) ledger->rows[{user, scope}].push_back({.Slug = s, .DeliveredAt = clock.Now(), .Live = true});
  }
  global::Result<mem::CardsForResult> Call(mem::CardsForInput in) { return engine.CardsFor(context::Background(), in); }
};

std::vector<std::string> Slugs(const std::vector<mem::CardPayload>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.Slug);
  return out;
}

using V = std::vector<std::string>;

TEST(CardsFor, BudgetsCardsPerSessionAndEpoch) {
  struct Case {
    const char* name;
    std::vector<mem::Article> corpus;
    std::map<std::string, V> live;    // scope -> live slugs before the call
    std::map<std::string, V> dead;    // scope -> delivered, no longer live
    mem::CardsForInput in;
    V cards, tombstones, suppressed;
  };
  const std::vector<Case> cases = {
      {"limit 2 with A and B live: C evicts A",
       {Art("A", {"x/**"}), Art("B", {"y/**"}), Art("C", {"src/**"})},
       {{"s#0", {"A", "B"}}},
       {},
       {.UserID = 1, .SessionID = "s", .EditedPaths = {"src/a.ts"}, .Limit = 2},
       {"C"},
       {"A"},
       {}},
      {"three matches, none live: all shown, the first tombstoned",
       {Art("a", {"src/**"}), Art("b", {"src/**"}), Art("c", {"src/**"})},
       {},
       {},
       {.UserID = 1, .SessionID = "s", .NewFiles = {"src/x.ts"}},
       {"a", "b", "c"},
       {"a"},
       {}},
      {"delivered then tombstoned in this epoch is suppressed",
       {Art("A", {"src/**"})},
       {},
       {{"s#3", {"A"}}},
       {.UserID = 1, .SessionID = " s ", .Epoch = 3, .EditedPaths = {"src/a.ts"}},
       {},
       {},
       {"A"}},
      {"a new epoch shows it again",
       {Art("A", {"src/**"})},
       {},
       {{"s#3", {"A"}}},
       {.UserID = 1, .SessionID = "s", .Epoch = 4, .EditedPaths = {"src/a.ts"}},
       {"A"},
       {},
       {}},
      {"a live card is suppressed, not shown twice",
       {Art("A", {"src/**"}), Art("B", {"src/**"})},
       {{"s#0", {"A"}}},
       {},
       {.UserID = 1, .SessionID = "s", .EditedPaths = {"src/a.ts"}},
       {"B"},
       {},
       {"A"}},
      {"evicted slots are free: C takes A's place without a tombstone",
       {Art("C", {"src/**"})},
       {{"s#0", {"A", "B"}}},
       {},
       {.UserID = 1, .SessionID = "s", .EditedPaths = {"src/a.ts"}, .Evict = {" A ", ""}},
       {"C"},
       {},
       {}},
      {"another user's deliveries do not count",
       {Art("A", {"src/**"})},
       {},
       {{"s#0", {"A"}}},
       {.UserID = 2, .SessionID = "s", .EditedPaths = {"src/a.ts"}},
       {"A"},
       {},
       {}},
      {"blank cards and non-matching articles are never candidates",
       {{.Slug = "blank", .Card = "  ", .Coverage = {"**"}}, Art("other", {"docs/**"}),
        Art("sig", {}, {"import:^react"})},
       {},
       {},
       {.UserID = 1, .SessionID = "s", .EditedPaths = {"src/a.ts"}, .Imports = {"react-dom"}},
       {"sig"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.corpus = c.corpus;
    for (const auto& [scope, slugs] : c.live) f.Live(scope, slugs);
    for (const auto& [scope, slugs] : c.dead) {
      for (const auto& s : slugs) f.ledger->rows[{1, scope}].push_back({.Slug = s, .Live = false});
    }
    auto res = f.Call(c.in);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(Slugs(res->Cards), c.cards);
    EXPECT_EQ(res->Tombstones, c.tombstones);
    EXPECT_EQ(res->Suppressed, c.suppressed);
    EXPECT_EQ(res->Note, "");
  }
}

TEST(CardsFor, RecordsAdmissionsAndTombstonesInTheLedger) {
  EngineFixture f;
  f.corpus = {Art("a", {"src/**"}), Art("b", {"src/**"}), Art("c", {"src/**"})};
  auto res = f.Call({.UserID = 1, .SessionID = "s", .NewFiles = {"src/x.ts"}});
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->Cards.size(), 3u);
  EXPECT_EQ(res->Cards[0], (mem::CardPayload{.Slug = "a", .Title = "T a", .Card = "card a",
                                              .FetchHint = R"(depth: agentmem_get_article(slug="a"))"}));
  const auto& rows = f.ledger->rows[{1, "s#0"}];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].Live);
  EXPECT_TRUE(rows[1].Live && rows[2].Live);
  EXPECT_EQ(rows[0].DeliveredAt, f.clock.Now());
  // The next call with the same facts shows nothing new.
  auto again = f.Call({.UserID = 1, .SessionID = "s", .NewFiles = {"src/x.ts"}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Cards.empty());
  EXPECT_EQ(again->Suppressed, (V{"a", "b", "c"}));

  EngineFixture hinted;
  hinted.engine.FetchHint = "ask the memory tool";
  hinted.corpus = {Art("a", {"**"})};
  auto h = hinted.Call({.UserID = 1, .SessionID = "s", .EditedPaths = {"x"}, .Commands = {"ls"}});
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->Cards.size(), 1u);
  EXPECT_EQ(h->Cards[0].FetchHint, "ask the memory tool");
}

TEST(CardsFor, ShortCutsAndFailures) {
  {
    EngineFixture f;
    auto res = f.Call({.UserID = 1, .SessionID = "  ", .EditedPaths = {"a"}});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Note, "sessionId required — cards are budgeted per session");
    EXPECT_TRUE(res->Cards.empty());
    EXPECT_EQ(f.ledger->calls + f.corpus_loads, 0);
    EXPECT_EQ(rec::ToJSON(*res), R"({"note":"sessionId required — cards are budgeted per session"})");
  }
  {
    EngineFixture f;
    auto res = f.Call({.UserID = 1, .SessionID = "s", .NewFiles = {" "}, .Imports = {""}});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(rec::ToJSON(*res), "{}");
    EXPECT_EQ(f.ledger->calls + f.corpus_loads, 0);
  }
  struct Case {
    const char* name;
    std::function<void(EngineFixture&)> setup;
    mem::CardsForInput in;
    std::string want;
  };
  const mem::CardsForInput three{.UserID = 1, .SessionID = "s", .NewFiles = {"src/x"}};
  const std::vector<Case> cases = {
      {"corpus", [](EngineFixture& f) { f.corpus_error = "disk"; }, three, "load corpus: disk"},
      {"deliveries", [](EngineFixture& f) { f.ledger->fail_load = "db down"; }, three, "load deliveries: db down"},
      {"record", [](EngineFixture& f) { f.ledger->fail_record = "locked"; }, three, "record deliveries: locked"},
      {"tombstone", [](EngineFixture& f) { f.ledger->fail_tombstone = "gone"; }, three, "tombstone a: gone"},
      {"evict", [](EngineFixture& f) { f.ledger->fail_tombstone = "gone"; },
       {.UserID = 1, .SessionID = "s", .Evict = {"old"}}, "evict old: gone"},
      {"too many entries", [](EngineFixture&) {},
       {.UserID = 1, .SessionID = "s", .Commands = V(mem::kMaxInputEntries + 1, "ls")}, "commands: at most 512 entries"},
      {"entry too long", [](EngineFixture&) {},
       {.UserID = 1, .SessionID = "s", .EditedPaths = {std::string(mem::kMaxEntryBytes + 1, 'a')}},
       "editedPaths: an entry is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.corpus = {Art("a", {"src/**"}), Art("b", {"src/**"}), Art("c", {"src/**"})};
    c.setup(f);
    auto res = f.Call(c.in);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), c.want);
  }
}

TEST(BudgetAdmissions, WalksCandidatesInOrder) {
  const auto t0 = clk::FromUnix(100), t1 = clk::FromUnix(200);
  auto adm = mem::BudgetAdmissions({Art("a", {}), Art("b", {}), Art("c", {})}, {"b"},
                                   {{.Slug = "old1", .DeliveredAt = t0}, {.Slug = "old2", .DeliveredAt = t0}}, 0, t1);
  std::vector<std::string> admitted;
  for (const auto& a : adm.Admitted) admitted.push_back(a.Slug);
  EXPECT_EQ(admitted, (V{"a", "c"}));
  EXPECT_EQ(adm.Evicted, (V{"old1", "old2"}));
  EXPECT_EQ(adm.Suppressed, (V{"b"}));
  auto one = mem::BudgetAdmissions({Art("a", {}), Art("b", {})}, {}, {}, 1, t1);
  EXPECT_EQ(one.Evicted, (V{"a"}));
}

TEST(SignalMatches, KindsAndPatterns) {
  const mem::Facts facts{.NewFiles = {"src/new.ts"},
                         .EditedPaths = {"docs/guide.md"},
                         .Imports = {"react-dom", "lodash/fp"},
                         .Commands = {"npm run build", "go test ./..."}};
  struct Case {
    std::string signal;
    bool want;
  };
  const std::vector<Case> cases = {
      {"import:^react", true},      {"Import:^react", false},       {"import:^dom", false},
      {"import:fp$", true},         {" import:^react", false},      {"import:(", false},
      {"command:npm run", true},    {"command:^go test", true},     {"command:^test", false},
      {"create:src/*.ts", true},    {"create:docs/*.md", false},    {"edit:docs/**", true},
      {"edit:src/*.ts", false},     {"import:", false},             {"import", false},
      {"shell:npm", false},         {"command:a:b", false},         {"import:react|vue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(mem::SignalMatches(c.signal, facts), c.want);
  }
}

TEST(GlobMatch, ElementsStarsClassesBracesAndCleaning) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx/a", false},
      {"**", "any/thing/at/all", true},
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/main.go", true},
      {"**/test/**", "a/test/b", true},
      {"**/test/**", "test", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "axyb", true},
      {"a**b", "ax/yb", false},
      {"?.ts", "a.ts", true},
      {"?.ts", "ab.ts", false},
      {"?.ts", "\xc3\xa9.ts", true},
      {"?", "/", false},
      {"[abc].ts", "b.ts", true},
      {"[a-c].ts", "d.ts", false},
      {"[!a-c].ts", "d.ts", true},
      {"[^a-c].ts", "a.ts", false},
      {"a[/]b", "a/b", false},
      {"[]]x", "]x", true},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
      {"{src/**/x,y}", "src/a/b/x", true},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"a{,b}", "a", true},
      {"Src/*.ts", "src/a.ts", false},
      {"./src//a.ts", "src/a.ts", true},
      {"src/a.ts/", "src/./x/../a.ts", true},
      {"/abs/*.c", "/abs/x.c", true},
      {"/abs/*.c", "abs/x.c", false},
      {"  src/*.ts ", "src/a.ts", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"", "", false},
      {"   ", "a", false},
      {"[abc", "a", false},
      {"{a,b", "a", false},
      {"a}b", "a}b", false},
      {"[z-a]", "b", false},
      {"a\\", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.path);
    EXPECT_EQ(mem::GlobMatch(c.pattern, c.path), c.want);
  }
}

TEST(GlobMatch, PathologicalPatternsDoNotBacktrack) {
  // A backtracking matcher needs exponential time for these; the automaton
  // runs them in one pass over the path.
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  const std::string path(4000, 'a');
  EXPECT_FALSE(mem::GlobMatch(stars + "*b", path));
  EXPECT_TRUE(mem::GlobMatch(stars + "*", path));
  std::string doubles;
  for (int i = 0; i < 30; ++i) doubles += "**/a/";
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "a/";
  EXPECT_FALSE(mem::GlobMatch(doubles + "b", deep + "c"));
  EXPECT_FALSE(mem::GlobMatch(std::string(mem::kMaxGlobBytes + 1, '*'), "a"));
  EXPECT_FALSE(mem::GlobMatch(std::string(17, '{') + "a" + std::string(17, '}'), "a"));
  EXPECT_TRUE(mem::GlobMatch(std::string(16, '{') + "a" + std::string(16, '}'), "a"));
}

TEST(GlobMatch, AnyOfManyPathsAgreesWithOneByOne) {
  const std::vector<std::string> paths = {"docs/a.md", "./src//ui/b.ts", std::string(mem::kMaxEntryBytes + 1, 'x')};
  EXPECT_TRUE(mem::GlobMatchAny("src/**/*.ts", paths));
  EXPECT_TRUE(mem::GlobMatchAny(" docs/*.md ", paths));
  EXPECT_FALSE(mem::GlobMatchAny("src/*.ts", paths));
  EXPECT_FALSE(mem::GlobMatchAny("x*", paths));  // the only match is too long a path
  EXPECT_FALSE(mem::GlobMatchAny("{docs/*.md", paths));
  EXPECT_FALSE(mem::GlobMatchAny("  ", paths));
  EXPECT_FALSE(mem::GlobMatchAny("**", {}));
  for (const std::string pattern : {"src/**", "*/a.md", "**/b.ts", "[a-d]*/*"}) {
    bool any = false;
    for (const auto& p : paths) any = any || mem::GlobMatch(pattern, p);
    EXPECT_EQ(mem::GlobMatchAny(pattern, paths), any) << pattern;
  }
}

// GlobMatchAny turns a pattern away by its plain leading characters before
// compiling it; the verdict must be the compiled program's every time.
TEST(GlobMatch, LeadingCharacterShortcutKeepsEveryVerdict) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"src/**", "src", true},  // the separator before "/**" is optional
           {"src/**", "srcx", false},
           {"src/**/x", "src/x", true},
           {"src/{a,b}", "src/b", true},
           {"{src,lib}/*", "lib/a", true},
           {"a/./b*", "a/b1", true},  // not clean: cleaning moves its characters
           {"./a*", "a1", true},
           {"x/../a*", "a1", true},
           {"a//b*", "a/bc", true},
           {"src/", "src", true},
           {"src/*.ts", "./src//a.ts", true},
           {"/a/*", "/a/b", true},
           {"/a/*", "a/b", false},
           {"\\*x", "*x", true},
           {"\xc3\xa9/*", "\xc3\xa9/x", true},
           {"a*", "\xc1\xa1", true},  // an overlong 'a' decodes to 'a'
           {"ab?", "a", false},
           {" src/* ", "src/a", true},
           {"**", "any/thing", true},
           {"pkg12/**", "pkg1234/main.go", false},
           {"pkg1234/**", "pkg1234/main.go", true},
       }) {
    EXPECT_EQ(mem::GlobMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
    EXPECT_EQ(mem::GlobMatchAny(c.pattern, {c.path}), c.want) << c.pattern << " " << c.path;
  }
  // Generated pairs over the characters that matter to the shortcut.
  const std::vector<std::string> pattern_parts = {"a", "b", "/", "*", "**", "?", "[a-b]", "{a,b/c}", "\\a",
                                                  ".", "..", "\xc3\xa9", "\xc1\xa1", "}", " "};
  const std::vector<std::string> path_parts = {"a", "b", "/", "ab", ".", "..", "\xc3\xa9", "\xc1\xa1", "c"};
  std::mt19937 rng(77);
  auto join = [&](const std::vector<std::string>& parts, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += parts[rng() % parts.size()];
    return out;
  };
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = join(pattern_parts, 1 + static_cast<int>(rng() % 6));
    const std::vector<std::string> paths = {join(path_parts, 1 + static_cast<int>(rng() % 6)),
                                            join(path_parts, 1 + static_cast<int>(rng() % 6))};
    const bool any = mem::GlobMatch(pattern, paths[0]) || mem::GlobMatch(pattern, paths[1]);
    matched += any;
    ASSERT_EQ(mem::GlobMatchAny(pattern, paths), any) << pattern << " " << paths[0] << " " << paths[1];
  }
  EXPECT_GT(matched, 500);  // both verdicts come up
}

// An article compiled once must give every verdict the uncompiled matcher
// gives, for coverage and for each kind of signal.
TEST(CompiledArticle, MatchesAsTheArticleDoes) {
  const mem::Facts facts{.NewFiles = {"src/new.ts"},
                         .EditedPaths = {"./docs//guide.md", "lib/x.go"},
                         .Imports = {"react-dom"},
                         .Commands = {"npm run build"}};
  struct Case {
    const char* name;
    mem::Article article;
    bool want;
  };
  auto with = [](std::vector<std::string> coverage, std::vector<std::string> signals, std::string card = "c") {
    return mem::Article{.Slug = "a", .Card = std::move(card), .Signals = std::move(signals),
                        .Coverage = std::move(coverage)};
  };
  const std::vector<Case> cases = {
      {"coverage over a new file", with({"src/*.ts"}, {}), true},
      {"coverage over an edited path, cleaned", with({"docs/*.md"}, {}), true},
      {"coverage elsewhere", with({"web/**", "src/*.go"}, {}), false},
      {"a malformed glob is skipped, the next one matches", with({"{src", "lib/**"}, {}), true},
      {"a blank card never matches", with({"src/**"}, {}, " \t"), false},
      {"create signal over new files", with({}, {"create:src/**"}), true},
      {"create signal does not see edited paths", with({}, {"create:lib/*.go"}), false},
      {"edit signal over edited paths", with({}, {" edit:lib/*.go "}), true},
      {"edit signal does not see new files", with({}, {"edit:src/*.ts"}), false},
      {"import signal searched anywhere", with({}, {"import:dom$"}), true},
      {"command signal", with({}, {"command:^npm run"}), true},
      {"a pattern that does not compile", with({}, {"import:("}), false},
      {"unknown kind and empty pattern", with({}, {"shell:npm", "edit:", "nocolon"}), false},
      {"a later signal matches after ones that cannot", with({}, {"import:(", "command:build$"}), true},
      {"kind is case-sensitive", with({}, {"Command:npm"}), false},
  };
  const mem::internal::PreparedFacts prepared(facts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mem::ArticleMatchesFacts(c.article, facts), c.want);
    const mem::CompiledArticle compiled(c.article);
    EXPECT_EQ(compiled.Matches(prepared), c.want);
    EXPECT_EQ(compiled.article().Coverage, c.article.Coverage) << "the article is kept as given";
  }
  // A corpus rebuilt from an earlier one lends only patterns that did not
  // change; the card is always the new one.
  const auto first = mem::CompileCorpus({with({"src/**"}, {}), Art("b", {"lib/**"}), Art("c", {"web/**"})});
  auto moved = with({"web/**"}, {});
  auto blanked = Art("b", {"lib/**"});
  blanked.Card = "";
  const auto second = mem::CompileCorpus({moved, blanked, Art("c", {"web/**"}, {"command:^npm"})}, first.get());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_FALSE((*second)[0].Matches(prepared)) << "a's coverage moved away from src";
  EXPECT_FALSE((*second)[1].Matches(mem::internal::PreparedFacts({.EditedPaths = {"lib/x.go"}}))) << "b's card is blank";
  EXPECT_TRUE((*first)[1].Matches(mem::internal::PreparedFacts({.EditedPaths = {"lib/x.go"}})));
  EXPECT_TRUE((*second)[2].Matches(prepared)) << "c gained a command signal";
  EXPECT_FALSE((*first)[2].Matches(prepared));

  // The compiled coverage of generated globs agrees with GlobMatch.
  const std::vector<std::string> pattern_parts = {"a", "b", "/", "*", "**", "?", "[a-b]", "{a,b/c}", ".", "..", " "};
  const std::vector<std::string> path_parts = {"a", "b", "/", "ab", ".", "..", "c"};
  std::mt19937 rng(112);
  auto join = [&](const std::vector<std::string>& parts, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += parts[rng() % parts.size()];
    return out;
  };
  int matched = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string pattern = join(pattern_parts, 1 + static_cast<int>(rng() % 6));
    const std::string path = join(path_parts, 1 + static_cast<int>(rng() % 6));
    const bool want = mem::GlobMatch(pattern, path);
    matched += want;
    const mem::CompiledArticle compiled(with({pattern}, {}));
    ASSERT_EQ(compiled.Covers(mem::internal::PreparePaths({path})), want) << pattern << " " << path;
  }
  EXPECT_GT(matched, 200);
}

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"a//b/", "a/b"},
                                         {"./a/./b", "a/b"},
                                         {"a/../../b", "../b"},
                                         {"/../a", "/a"},
                                         {"/", "/"},
                                         {"a/..", "."},
                                         {"../../x/..", "../.."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mem::CleanPath(c.in), c.want);
  }
}

TEST(ScanImports, FindsModuleSpecifiersOnce) {
  const std::string src =
      "import React from 'react';\n"
      "  import { a,\n   b } from \"lodash/fp\"\n"
      "import './side-effect.css'\n"
      "import * as x from 'react'\n"
      "export { y } from 'not-an-import'\n"
      "const s = \"import 'in-a-string'\"; import 'same-line'\n"
      "import type T from 'types'\n";
  EXPECT_EQ(mem::ScanImports(src), (V{"react", "lodash/fp", "./side-effect.css", "types"}));
  EXPECT_TRUE(mem::ScanImports("").empty());
}

TEST(Validators, CardLengthAndSignals) {
  for (const std::string unit : {"a", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(unit);
    std::string card;
    for (int i = 0; i < 1000; ++i) card += unit;
    EXPECT_FALSE(mem::ValidateCard(card));
    auto err = mem::ValidateCard(card + unit);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "card is 1001 chars, max 1000 — the card is the token-budget unit; move depth into the article body");
  }
  struct Case {
    V signals;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"import:^react", " edit:src/** ", "create:[", "command:npm"}, ""},
      {{"edit:x", "nocolon"}, R"(signal "nocolon" must be kind:pattern)"},
      {{" import: "}, R"(signal "import:" must be kind:pattern)"},
      {{"shell:ls"}, R"(signal "shell:ls": unknown kind "shell" (want import|create|edit|command))"},
      {{"Import:x"}, R"(signal "Import:x": unknown kind "Import" (want import|create|edit|command))"},
      {{"command:(a"}, R"(signal "command:(a": missing ): (a)"},
  };
  for (const auto& c : cases) {
    auto err = mem::ValidateSignals(c.signals);
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
}

TEST(CardsForInput, GivesTheToolItsSchema) {
  auto schema = mcp::InputSchema(rec::TypeOf<mem::CardsForInput>());
  ASSERT_TRUE(schema.contains("properties"));
  const auto& p = schema["properties"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"userId", "sessionId", "epoch", "newFiles", "editedPaths", "imports", "commands", "evict", "limit"}));
  EXPECT_EQ(p["userId"]["description"],
            "owning user — the ledger is user-scoped so one user's deliveries never leak into another's session; 0 = "
            "legacy unscoped rows");
  EXPECT_EQ(p["newFiles"]["description"], "file paths the agent created this turn");
  EXPECT_EQ(p["editedPaths"]["description"], "file paths the agent modified this turn");
  EXPECT_EQ(p["imports"]["description"], "import lines/specifiers the agent wrote this turn");
  EXPECT_EQ(p["commands"]["description"], "commands the agent executed this turn");
  EXPECT_EQ(p["evict"]["description"],
            "slugs whose injected blocks the harness already replaced with tombstones (task boundary) — frees their "
            "live slots");
  EXPECT_EQ(p["limit"]["description"], "max live cards per session (default 2)");
  EXPECT_FALSE(p["sessionId"].contains("description"));
  EXPECT_EQ(schema["required"], nlohmann::ordered_json::array({"sessionId"}));

  mem::CardsForInput in;
  ASSERT_FALSE(rec::FromJSON(R"({"userId":3,"sessionId":"s","epoch":2,"editedPaths":["a"],"limit":1})", in));
  EXPECT_EQ(in.UserID, 3u);
  EXPECT_EQ(in.Epoch, 2);
  EXPECT_EQ(in.EditedPaths, V{"a"});
  EXPECT_EQ(rec::ToJSON(in), R"({"userId":3,"sessionId":"s","epoch":2,"editedPaths":["a"],"limit":1})");
}

}  // namespace
