// The memory store on SQLite and PostgreSQL: card and signal checks before
// any write, upserts and their time stamps, the full-text index kept in the
// article's transaction (an FTS5 phrase on SQLite, words anywhere on
// PostgreSQL), the substring fallback without FTS5, owners of a path, view
// counts, the delivery ledger behind the card engine, and the clone area
// emptied at open.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fixture.hpp"

namespace {

using agents::MemoryArticle;
using memtest::L;
namespace mem = agentcore::memory;

class MemoryStore : public memtest::MemoryTest {
 protected:
  std::vector<std::string> IndexSlugs() {
    auto rows = h_.Query(std::string("SELECT slug FROM ") + (Pg() ? "memory_search_docs" : "memory_fts") +
                         " ORDER BY slug");
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows.ok())
      for (const auto& r : rows->rows) out.push_back(r[0].Text());
    return out;
  }
};

TEST_P(MemoryStore, CardsAndSignalsAreCheckedBeforeAnyWrite) {
  struct Case {
    std::string card;
    std::vector<std::string> signals;
    std::string error;  // "" when the write passes
  };
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";  // 1000 characters, 2000 bytes
  const std::vector<Case> cases = {
      {accents, {}, ""},
      {accents + "x", {},
       "article s: card is 1001 chars, max 1000 — the card is the token-budget unit; move depth into the article body"},
      {"", {"nocolon"}, "article s: signal \"nocolon\" must be kind:pattern"},
      {"", {"edit:"}, "article s: signal \"edit:\" must be kind:pattern"},
      {"", {"grep:foo"}, "article s: signal \"grep:foo\": unknown kind \"grep\" (want import|create|edit|command)"},
      {"", {"create:[[[**"}, ""},
      {"", {"command:^go test"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemoryArticle a{.Slug = "s", .Card = c.card, .Signals = c.signals};
    auto err = st_->UpsertArticle(ctx_, a);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(st_->Count(ctx_), c.error.empty() ? 1 : 0);
    h_.Exec("DELETE FROM memory_articles");
  }
  MemoryArticle bad{.Slug = "s", .Signals = L({"import:(unbalanced"})};
  auto err = st_->UpsertArticle(ctx_, bad);
  EXPECT_TRUE(err.Text().starts_with("article s: signal \"import:(unbalanced\": ")) << err.Text();
  EXPECT_EQ(st_->Count(ctx_), 0);
}

TEST_P(MemoryStore, UpsertStampsNewRowsAndKeepsCreationOfOldOnes) {
  MemoryArticle a = Put({.Slug = "alpha", .Title = "One", .Coverage = L({"src/**"}), .Tags = L({"t"})});
  EXPECT_GT(a.CreatedAt, 0);
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  auto stored = st_->ArticleBySlug(ctx_, "alpha");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->CreatedAt, a.CreatedAt);
  EXPECT_FALSE(stored->SeeAlso.has_value()) << "an absent list stays NULL";

  MemoryArticle again{.Slug = "alpha", .Title = "Two", .Content = "body", .ViewCount = 7, .CreatedAt = 5};
  ASSERT_FALSE(st_->UpsertArticle(ctx_, again));
  stored = st_->ArticleBySlug(ctx_, "alpha");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->CreatedAt, a.CreatedAt) << "the first creation time stays";
  EXPECT_EQ(stored->Title, "Two");
  EXPECT_FALSE(stored->Coverage.has_value()) << "every other column is replaced";
  EXPECT_FALSE(stored->Tags.has_value());
  EXPECT_EQ(stored->ViewCount, 7);
  EXPECT_GE(stored->UpdatedAt, a.UpdatedAt);

  const json::Value j = rec::ToValue(*stored);
  EXPECT_TRUE(j["coverage"].is_null());
  EXPECT_FALSE(j.contains("projectId"));
  EXPECT_FALSE(j.contains("lastVerifiedAt"));
  EXPECT_EQ(j["seeAlso"], json::Value());
}

TEST_P(MemoryStore, SearchIsOnePhraseOnSQLiteAndWordsOnPostgres) {
  ASSERT_TRUE(st_->HasFTS());
  Put({.Slug = "near", .Title = "Deploy staging", .Content = "how to roll out"});
  Put({.Slug = "apart", .Title = "staging notes", .Content = "first build, then deploy"});
  Put({.Slug = "quoted", .Title = "a \"quoted\" word", .Content = "x"});
  Put({.Slug = "other", .Title = "unrelated", .Content = "nothing"});
  struct Case {
    std::string query;
    std::vector<std::string> sqlite, postgres;
  };
  const std::vector<Case> cases = {
      {"deploy staging", {"near"}, {"apart", "near"}},
      {"staging", {"apart", "near"}, {"apart", "near"}},
      {"deploy OR unrelated", {}, {}},
      {"\"quoted\" word", {"quoted"}, {"quoted"}},
      {"quoted\" OR \"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = st_->SearchArticles(ctx_, c.query, 0);
    ASSERT_TRUE(hits.ok()) << hits.error().Text();
    auto got = Slugs(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, Pg() ? c.postgres : c.sqlite);
  }
}

TEST_P(MemoryStore, SearchLimitsAndSkipsVanishedArticles) {
  for (int i = 0; i < 25; ++i) Put({.Slug = "a" + std::to_string(i), .Title = "common word"});
  auto hits = st_->SearchArticles(ctx_, "common", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 20u);
  hits = st_->SearchArticles(ctx_, "common", 3);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 3u);
  // A row of the index whose article went away another way is skipped.
  ASSERT_TRUE(h_.Exec("DELETE FROM memory_articles WHERE slug <> 'a7'").ok());
  hits = st_->SearchArticles(ctx_, "common", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(Slugs(*hits), L({"a7"}));
}

TEST_P(MemoryStore, IndexFollowsWritesAndDeletesInTheArticleTransaction) {
  Put({.Slug = "b", .Title = "first title"});
  Put({.Slug = "a", .Title = "x"});
  EXPECT_EQ(IndexSlugs(), L({"a", "b"}));
  Put({.Slug = "b", .Title = "second title"});
  EXPECT_EQ(IndexSlugs(), L({"a", "b"})) << "one index row per article";
  auto hits = st_->SearchArticles(ctx_, "first", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty()) << "the old text left the index";
  ASSERT_FALSE(st_->DeleteArticleCore(ctx_, "b"));
  EXPECT_EQ(IndexSlugs(), L({"a"}));

  // A failing write takes its index row back with it.
  ASSERT_TRUE(h_.Exec(Pg() ? "ALTER TABLE memory_articles ADD CONSTRAINT no_boom CHECK (title <> 'boom')"
                           : "CREATE TRIGGER no_boom BEFORE INSERT ON memory_articles WHEN NEW.title = 'boom' "
                             "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
                  .ok());
  MemoryArticle boom{.Slug = "c", .Title = "boom"};
  EXPECT_TRUE(st_->UpsertArticle(ctx_, boom));
  EXPECT_EQ(IndexSlugs(), L({"a"}));
}

TEST_P(MemoryStore, WithoutFTS5SearchFallsBackToTitleAndDescription) {
  if (Pg()) GTEST_SKIP() << "PostgreSQL always has its index";
  st_ = Open(/*without_fts5=*/true);
  ASSERT_FALSE(st_->HasFTS());
  bool warned = false;
  for (const auto& l : Lines())
    warned = warned || l.find("[agents-memory] sqlite build lacks FTS5 — memory search degrades to LIKE: ") == 0;
  EXPECT_TRUE(warned);
  Put({.Slug = "desc", .Description = "the reconciliation step", .ViewCount = 1});
  Put({.Slug = "title", .Title = "Reconcile", .ViewCount = 5});
  Put({.Slug = "body", .Content = "reconcile reconcile"});
  auto hits = st_->SearchArticles(ctx_, "concil", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(Slugs(*hits), L({"title", "desc"})) << "inside words, not content, most viewed first";
  EXPECT_TRUE(IndexSlugs().empty()) << "nothing is written to the index";
  // The query's "%" and "_" are its own letters, not wildcards.
  Put({.Slug = "pct", .Title = "50% off"});
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"50%", {"pct"}}, {"%", {"pct"}}, {"con_il", {}}}) {
    SCOPED_TRACE(query);
    hits = st_->SearchArticles(ctx_, query, 0);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(Slugs(*hits), want);
  }

  // Articles written while the index was off enter it when written again.
  st_ = Open();
  ASSERT_TRUE(st_->HasFTS());
  hits = st_->SearchArticles(ctx_, "reconcile", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
  auto body = st_->ArticleBySlug(ctx_, "body");
  ASSERT_TRUE(body.ok());
  Put(*body);
  hits = st_->SearchArticles(ctx_, "reconcile", 0);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(Slugs(*hits), L({"body"}));
}

TEST_P(MemoryStore, ReadsCountViewsAndFindOwnersAndResources) {
  Put({.Slug = "db", .Resource = "db://account", .Coverage = L({"web/**", "terminal/db/**"})});
  Put({.Slug = "md", .Coverage = L({"**/*.md"})});
  Put({.Slug = "none", .Resource = "db://account/x"});
  auto a = st_->GetArticle(ctx_, "db");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ViewCount, 1);
  a = st_->GetArticle(ctx_, "db");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ViewCount, 2);
  EXPECT_EQ(st_->ArticleBySlug(ctx_, "db")->ViewCount, 2);
  EXPECT_TRUE(st_->GetArticle(ctx_, "missing").error().Is(global::errs::kNotFound));

  struct Case {
    std::string path;
    std::vector<std::string> owners;
  };
  for (const Case& c : std::vector<Case>{{"terminal/db/db.cpp", {"db"}},
                                         {"terminal/db/README.md", {"db", "md"}},
                                         {"./terminal//db/x/../y.cpp", {"db"}},
                                         {"terminal/dbx/a.cpp", {}}}) {
    SCOPED_TRACE(c.path);
    auto owners = st_->ResolveOwners(ctx_, c.path);
    ASSERT_TRUE(owners.ok());
    EXPECT_EQ(Slugs(*owners), c.owners);
  }
  auto r = st_->ResourceKnowledge(ctx_, "db://account");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Slug, "db");
  EXPECT_TRUE(st_->ResourceKnowledge(ctx_, "db://acc").error().Is(global::errs::kNotFound));
}

TEST_P(MemoryStore, CorpusKeepsListsExactlyAsWritten) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"plain/**"},
      {"with \"quote\"/**", "back\\slash", "tab\there"},
      {"\xC3\xA9t\xC3\xA9/**", "[ab]/*,x", " spaced ", "]", "\","},
  };
  for (std::size_t i = 0; i < lists.size(); ++i)
    Put({.Slug = "s" + std::to_string(i), .Coverage = lists[i], .Card = "c", .Signals = lists[i].empty()
                                                                                          ? std::vector<std::string>{}
                                                                                          : L({"edit:x/**"})});
  Put({.Slug = "z-null"});
  auto corpus = st_->Articles(ctx_);
  ASSERT_TRUE(corpus.ok());
  ASSERT_EQ(corpus->size(), lists.size() + 1);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ((*corpus)[i].Coverage, lists[i]) << i;
    EXPECT_EQ((*corpus)[i].Card, "c");
  }
  EXPECT_TRUE(corpus->back().Coverage.empty());
  EXPECT_TRUE(corpus->back().Signals.empty());
}

TEST_P(MemoryStore, LedgerIsScopedAndTombstonesKeepTheirFirstTime) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_FALSE(st_->RecordAll(ctx_, 1, "s#0", {}, t0));
  ASSERT_FALSE(st_->RecordAll(ctx_, 1, "s#0", L({"b", "a"}), t0 + std::chrono::seconds(5)));
  ASSERT_FALSE(st_->RecordAll(ctx_, 1, "s#0", L({"c"}), t0));
  ASSERT_FALSE(st_->RecordAll(ctx_, 2, "s#0", L({"a"}), t0));
  auto d = st_->Deliveries(ctx_, 1, "s#0");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].Slug, "c") << "oldest first";
  EXPECT_TRUE((*d)[0].Live);
  EXPECT_EQ((*d)[0].DeliveredAt, t0);

  EXPECT_FALSE(st_->Tombstone(ctx_, 1, "s#0", "never", t0));
  ASSERT_FALSE(st_->Tombstone(ctx_, 1, "s#0", "a", t0 + std::chrono::seconds(10)));
  ASSERT_FALSE(st_->Tombstone(ctx_, 1, "s#0", "a", t0 + std::chrono::seconds(20)));
  auto stamp = h_.Query("SELECT tombstoned_at FROM memory_deliveries WHERE user_id = 1 AND slug = 'a'");
  ASSERT_TRUE(stamp.ok());
  ASSERT_FALSE(stamp->rows[0][0].IsNull());
  auto first = global::ParseRFC3339(stamp->rows[0][0].Text());
  ASSERT_TRUE(first.ok()) << stamp->rows[0][0].Text();
  EXPECT_EQ(first->ToSys(), t0 + std::chrono::seconds(10));
  d = st_->Deliveries(ctx_, 1, "s#0");
  ASSERT_TRUE(d.ok());
  for (const auto& x : *d) EXPECT_EQ(x.Live, x.Slug != "a") << x.Slug;
  d = st_->Deliveries(ctx_, 2, "s#0");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_TRUE((*d)[0].Live) << "another user's row is untouched";

  // A failing insert takes the whole batch back.
  ASSERT_TRUE(h_.Exec(Pg() ? "ALTER TABLE memory_deliveries ADD CONSTRAINT no_x CHECK (slug <> 'x')"
                           : "CREATE TRIGGER no_x BEFORE INSERT ON memory_deliveries WHEN NEW.slug = 'x' "
                             "BEGIN SELECT RAISE(ABORT, 'x refused'); END")
                  .ok());
  EXPECT_TRUE(st_->RecordAll(ctx_, 3, "k", L({"ok", "x"}), t0));
  d = st_->Deliveries(ctx_, 3, "k");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->empty());
}

// The compiled corpus is reused while no article changes and rebuilt after
// every write that changes what the engine reads, also one made by another
// store on the same database (as another server process would).
TEST_P(MemoryStore, CompiledCorpusIsKeptUntilAnArticleChanges) {
  Put({.Slug = "alpha", .Coverage = L({"src/**"}), .Card = "a"});
  auto project = st_->CreateProjectCore(ctx_, {.Key = "proj", .CloneURL = "https://git.example.org/r.git",
                                               .Refs = L({"main"})});
  ASSERT_TRUE(project.ok()) << project.error().Text();
  auto other = Open();
  auto owners = [&] {
    auto list = st_->ResolveOwners(ctx_, "src/x.go");
    EXPECT_TRUE(list.ok());
    return list.ok() ? Slugs(*list) : std::vector<std::string>{"(failed)"};
  };
  auto current = st_->CompiledArticles(ctx_);
  ASSERT_TRUE(current.ok());
  auto again = st_->CompiledArticles(ctx_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(current->get(), again->get()) << "an unchanged corpus is not read again";

  struct Case {
    const char* name;
    std::function<void()> act;
    bool rebuilds;
    std::vector<std::string> owners;
  };
  const std::vector<Case> cases = {
      {"reading an article (its view count)", [&] { ASSERT_TRUE(st_->GetArticle(ctx_, "alpha").ok()); }, false,
       L({"alpha"})},
      {"flagging it stale", [&] { ASSERT_TRUE(st_->FlagStaleCore(ctx_, "alpha", true, "old").ok()); }, false,
       L({"alpha"})},
      {"a refused write", [&] {
         agents::MemoryArticle bad{.Slug = "alpha", .Card = std::string(1001, 'x')};
         ASSERT_TRUE(st_->UpsertArticle(ctx_, bad));
       }, false, L({"alpha"})},
      {"a new article", [&] { Put({.Slug = "beta", .Coverage = L({"src/*.go"}), .Card = "b"}); }, true,
       L({"alpha", "beta"})},
      {"an update of coverage", [&] {
         auto r = st_->UpdateArticleCore(ctx_, {.Slug = "alpha", .Coverage = L({"lib/**"})});
         ASSERT_TRUE(r.ok()) << r.error().Text();
       }, true, L({"beta"})},
      {"a delete", [&] { ASSERT_FALSE(st_->DeleteArticleCore(ctx_, "beta")); }, true, {}},
      {"a write through another store", [&] {
         agents::MemoryArticle a{.Slug = "gamma", .Coverage = L({"src/**"}), .Card = "g", .ProjectID = project->ID};
         ASSERT_FALSE(other->UpsertArticle(ctx_, a));
       }, true, L({"gamma"})},
      {"deleting the project of an article", [&] { ASSERT_FALSE(st_->DeleteProjectCore(ctx_, project->ID)); }, true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    auto next = st_->CompiledArticles(ctx_);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->get() != current->get(), c.rebuilds);
    EXPECT_EQ(owners(), c.owners);
    current = *next;
  }
}

TEST_P(MemoryStore, CardEngineRunsOnTheStoreAsCorpusAndLedger) {
  Put({.Slug = "db", .Title = "DB", .Coverage = L({"terminal/db/**"}), .Card = "the db card"});
  Put({.Slug = "web", .Title = "Web", .Coverage = L({"web/**"}), .Card = "the web card"});
  Put({.Slug = "blank", .Coverage = L({"terminal/**"})});
  std::shared_ptr<agents::MemoryStore> shared(st_.get(), [](agents::MemoryStore*) {});
  mem::Engine eng{.Corpus = [&](const context::Context& c) { return st_->CompiledArticles(c); }, .Ledger = shared};
  auto res = eng.CardsFor(ctx_, {.UserID = 4, .SessionID = "sess", .EditedPaths = L({"terminal/db/db.cpp"})});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  ASSERT_EQ(res->Cards.size(), 1u);
  EXPECT_EQ(res->Cards[0].Slug, "db");
  res = eng.CardsFor(ctx_, {.UserID = 4, .SessionID = "sess", .EditedPaths = L({"terminal/db/db.cpp"})});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->Cards.empty());
  EXPECT_EQ(res->Suppressed, L({"db"})) << "the ledger remembers the delivery";
  auto d = st_->Deliveries(ctx_, 4, "sess#0");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->size(), 1u);
}

TEST_P(MemoryStore, OpenEmptiesTheCloneArea) {
  std::filesystem::create_directories(clones_ / "proj-main-abc" / "sub");
  std::ofstream(clones_ / "proj-main-abc" / "sub" / "f") << "x";
  std::ofstream(clones_ / "stray") << "y";
  st_ = Open();
  EXPECT_TRUE(std::filesystem::exists(clones_));
  EXPECT_TRUE(std::filesystem::is_empty(clones_));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
