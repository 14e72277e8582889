// The memory's category tree and article authoring: tree paths from globs
// and resources, explicit paths and their warning, categories on demand,
// placement and moves, the tree with titles; the slug rule, the project
// guess, create and update with absent and empty fields, the stale flag,
// delete in one transaction and the coverage overlaps.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using agents::CreateArticleRequest;
using agents::MemoryIndexNode;
using agents::UpdateArticleRequest;
using memtest::L;

TEST(MemoryPaths, TreePathsFromGlobsAndResources) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"terminal/datasrc/actor/**", "terminal/datasrc/actor"},
                                         {"src/app/readme.md", "src/app"},
                                         {"docs/guide", "docs/guide"},
                                         {"src/lib.core/**", "src/lib.core"},
                                         {"**/*.md", ""},
                                         {"notes.md", ""},
                                         {"  ", ""},
                                         {"a/b?/c", "a"},
                                         {"a/{x,y}/c", "a"},
                                         {"a/[ab]/c", "a"}}) {
    EXPECT_EQ(agents::DeriveTreePath(c.in), c.out) << c.in;
  }
  for (const Case& c : std::vector<Case>{{"db://account", "db/account"},
                                         {"pattern://list-view-action-header", "pattern/list-view-action-header"},
                                         {"/srv/web/ukv-elements/ukv-dialog", "ukv-dialog"},
                                         {"/srv/web/", "web"},
                                         {"///", "///"},
                                         {"https://example.org/a", ""},
                                         {"http://example.org", ""},
                                         {"HTTPS://example.org/a", "HTTPS/example.org/a"},
                                         {"plain/name", "plain/name"},
                                         {"", ""}}) {
    EXPECT_EQ(agents::DeriveTreePathFromResource(c.in), c.out) << c.in;
  }
  EXPECT_EQ(agents::DeriveArticleTreePath(L({"**/*.md", "src/x/**"}), "db://t"), "db/t") << "only the first glob counts";
  EXPECT_EQ(agents::DeriveArticleTreePath({}, "db://t"), "db/t");

  struct Resolve {
    std::string given;
    std::vector<std::string> coverage;
    std::string path, warning;
  };
  for (const Resolve& r : std::vector<Resolve>{
           {"", L({"src/app/x.md"}), "src/app", ""},
           {" src/app ", L({"src/app/x.md"}), "src/app", ""},
           {"guides", {}, "guides", ""},
           {"guides", L({"src/app/**"}), "guides",
            "explicit path \"guides\" disagrees with derived path \"src/app\"; using explicit path"}}) {
    auto [path, warning] = agents::ResolveTreePath(r.given, r.coverage, "");
    EXPECT_EQ(path, r.path) << r.given;
    EXPECT_EQ(warning, r.warning) << r.given;
  }
}

TEST(MemoryPaths, SlugRule) {
  struct Case {
    std::string in, slug, error;
  };
  const std::string long128(128, 'a');
  for (const Case& c : std::vector<Case>{
           {" Terminal-Agents-Root ", "terminal-agents-root", ""},
           {"a.b_c-d9", "a.b_c-d9", ""},
           {long128, long128, ""},
           {long128 + "a", "", "slug must be at most 128 characters"},
           {"   ", "", "slug is required"},
           {"Index", "", "slug 'index' is reserved (OKF index/log)"},
           {"log", "", "slug 'log' is reserved (OKF index/log)"},
           {"a--b", "", "slug 'a--b' must be lowercase letters and digits separated by single . _ - characters"},
           {"-a", "", "slug '-a' must be lowercase letters and digits separated by single . _ - characters"},
           {"a.", "", "slug 'a.' must be lowercase letters and digits separated by single . _ - characters"},
           {"a b", "", "slug 'a b' must be lowercase letters and digits separated by single . _ - characters"},
           {"a/b", "", "slug 'a/b' must be lowercase letters and digits separated by single . _ - characters"},
       }) {
    auto r = agents::ValidateSlug(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.slug);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
      ASSERT_NE(r.error().As<agents::ValidationError>(), nullptr) << "told apart as invalid input";
    }
  }
}

TEST(MemoryPaths, GlobOverlaps) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  for (const Case& c : std::vector<Case>{{"src/app/**", "src/app/readme.md", true},
                                         {"src/app/**", "src/application/x.md", true},
                                         {"src/app/**", "**/*.md", false},
                                         {"**/*.md", " **/*.md ", true},
                                         {"", "", false},
                                         {"docs/a.md", "web/b.md", false},
                                         {"a/b/**", "a/**", true}}) {
    EXPECT_EQ(agents::GlobsIntersect(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(agents::GlobsIntersect(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
  EXPECT_EQ(agents::PathDir("src/app/**/x"), "src/app");
  EXPECT_EQ(agents::PathDir("src/app/x.md"), "src/app");
  EXPECT_EQ(agents::PathDir("x.md"), "");
}

class MemoryTree : public memtest::MemoryTest {
 protected:
  std::vector<MemoryIndexNode> Nodes() {
    auto n = h_.Find<MemoryIndexNode>("", {}, {.order = "id ASC"});
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : std::vector<MemoryIndexNode>{};
  }
  std::uint64_t Category(const std::string& label, std::optional<std::uint64_t> parent) {
    for (const auto& n : Nodes())
      if (n.Type == "category" && n.Label == label && n.ParentID == parent) return n.ID;
    ADD_FAILURE() << "no category " << label;
    return 0;
  }
  agents::CreateArticleResult Create(CreateArticleRequest r) {
    auto out = st_->CreateArticleCore(ctx_, r);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : agents::CreateArticleResult{};
  }
};

TEST_P(MemoryTree, PlacementCreatesCategoriesInOrderAndMovesNodes) {
  auto r = Create({.Title = "Readme", .Slug = "readme", .Coverage = L({"src/app/readme.md"})});
  EXPECT_TRUE(r.Warnings.empty());
  const auto src = Category("src", std::nullopt);
  const auto app = Category("app", src);
  auto node = st_->FindArticleNode(ctx_, "readme");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ParentID, app);
  EXPECT_EQ(node->SortOrder, 0) << "first child";

  Create({.Title = "Ext", .Slug = "ext", .Coverage = L({"**/*.ts"}), .Resource = "https://example.org/api"});
  const auto meta = Category("_meta", std::nullopt);
  EXPECT_EQ(st_->FindArticleNode(ctx_, "ext")->ParentID, meta);
  EXPECT_EQ(st_->MaxSiblingOrder(ctx_, std::nullopt), 1) << "_meta after src";

  r = Create({.Title = "G", .Slug = "guide", .Coverage = L({"src/app/**"}), .Path = "guides/ops"});
  EXPECT_EQ(r.Warnings, L({"explicit path \"guides/ops\" disagrees with derived path \"src/app\"; using explicit path"}));
  EXPECT_EQ(st_->FindArticleNode(ctx_, "guide")->ParentID, Category("ops", Category("guides", std::nullopt)));

  r = Create({.Title = "Top", .Slug = "top", .Path = "///"});
  EXPECT_EQ(st_->FindArticleNode(ctx_, "top")->ParentID, std::nullopt) << "only slashes: the top level";

  // A second article under app counts after the first; placing again is a no-op, moving keeps the order.
  Create({.Title = "Second", .Slug = "second", .Coverage = L({"src/app/x/**"}), .Path = "src/app"});
  EXPECT_EQ(st_->FindArticleNode(ctx_, "second")->SortOrder, 1);
  const auto before = Nodes().size();
  ASSERT_FALSE(st_->PlaceArticleInTree(ctx_, "second", "src/app", std::nullopt));
  EXPECT_EQ(Nodes().size(), before);
  ASSERT_FALSE(st_->PlaceArticleInTree(ctx_, "second", "guides", std::nullopt));
  auto moved = st_->FindArticleNode(ctx_, "second");
  EXPECT_EQ(moved->ParentID, Category("guides", std::nullopt));
  EXPECT_EQ(moved->SortOrder, 1);
}

TEST_P(MemoryTree, TreeCarriesTitlesAndSkipsOrphans) {
  auto empty = st_->GetTree(ctx_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  Create({.Title = "Old title", .Slug = "doc", .Coverage = L({"docs/a.md"})});
  ASSERT_TRUE(st_->UpdateArticleCore(ctx_, {.Slug = "doc", .Title = std::string("New title")}).ok());
  MemoryIndexNode orphan{.ParentID = 99999, .Type = "category", .Label = "lost"};
  ASSERT_FALSE(h_.Insert(orphan));
  MemoryIndexNode gone{.Type = "article", .ArticleSlug = "vanished", .SortOrder = 5};
  ASSERT_FALSE(h_.Insert(gone));
  auto tree = st_->GetTree(ctx_);
  ASSERT_TRUE(tree.ok());
  ASSERT_EQ(tree->size(), 2u);
  const auto& docs = (*tree)[0];
  EXPECT_EQ(docs.Node.Label, "docs");
  ASSERT_EQ(docs.Children.size(), 1u);
  ASSERT_TRUE(docs.Children[0].Article);
  EXPECT_EQ(docs.Children[0].Article->second, "New title");
  EXPECT_EQ((*tree)[1].Article->second, "") << "an article that is gone has an empty title";
  const json::Value j = docs.ToJSON();
  EXPECT_EQ(j["label"], "docs");
  EXPECT_FALSE(j.contains("article"));
  EXPECT_EQ(j["children"][0]["article"]["slug"], "doc");
  EXPECT_EQ(j["children"][0]["order"], 0);
  EXPECT_FALSE(j["children"][0].contains("children"));
}

class MemoryAuthoring : public MemoryTree {};

TEST_P(MemoryAuthoring, CreateRefusesDuplicatesAndGuessesTheProject) {
  auto p = st_->CreateProjectCore(ctx_, {.Key = "terminal", .CloneURL = "https://git.example/t.git", .Refs = L({"main"})});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto r = Create({.Title = "D", .Slug = "terminal-datasrc-dispatch", .Content = "c", .Coverage = L({"terminal/datasrc/**"}),
                   .Resource = "  db://x ", .Type = " package ", .Description = " one "});
  EXPECT_EQ(r.Article.ProjectID, p->ID);
  EXPECT_EQ(r.Article.Resource, "db://x");
  EXPECT_EQ(r.Article.Type, "package");
  EXPECT_EQ(r.Article.Description, "one");
  EXPECT_EQ(r.Article.Card, "");

  auto dup = st_->CreateArticleCore(ctx_, {.Title = "X", .Slug = " Terminal-Datasrc-Dispatch "});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "article with slug 'terminal-datasrc-dispatch' already exists");
  EXPECT_NE(dup.error().As<agents::ValidationError>(), nullptr);
  EXPECT_EQ(st_->ArticleBySlug(ctx_, "terminal-datasrc-dispatch")->Title, "D");

  EXPECT_EQ(Create({.Slug = "terminal-none", .ProjectID = 0}).Article.ProjectID, std::nullopt);
  EXPECT_EQ(Create({.Slug = "terminal", .ProjectID = std::nullopt}).Article.ProjectID, std::nullopt) << "no dash";
  EXPECT_EQ(Create({.Slug = "other-x"}).Article.ProjectID, std::nullopt);
  EXPECT_EQ(Create({.Slug = "given-x", .ProjectID = 777}).Article.ProjectID, 777u) << "a given ID is not looked up";
  // Without path or coverage, an article of a project lands under the project's key.
  EXPECT_EQ(st_->FindArticleNode(ctx_, "terminal-none")->ParentID, Category("_meta", std::nullopt));
  Create({.Slug = "terminal-plain"});
  EXPECT_EQ(st_->FindArticleNode(ctx_, "terminal-plain")->ParentID, Category("terminal", std::nullopt));
}

TEST_P(MemoryAuthoring, ConflictsNameOverlappingGlobsInOrder) {
  Create({.Title = "Readme", .Slug = "readme", .Coverage = L({"src/app/readme.md"})});
  Create({.Title = "Appl", .Slug = "appl", .Coverage = L({"src/application/x.md"})});
  Create({.Title = "Md", .Slug = "md", .Coverage = L({"**/*.md"})});
  auto r = Create({.Title = "App", .Slug = "app", .Coverage = L({"web/**", "src/app/**", "**/*.md"})});
  ASSERT_EQ(r.Conflicts.size(), 3u);
  EXPECT_EQ(r.Conflicts[0], (agents::ConflictHit{"appl", "Appl", L({"src/app/**"})}));
  EXPECT_EQ(r.Conflicts[1], (agents::ConflictHit{"md", "Md", L({"**/*.md"})}));
  EXPECT_EQ(r.Conflicts[2], (agents::ConflictHit{"readme", "Readme", L({"src/app/**"})}));
  const json::Value j = r.ToJSON();
  EXPECT_EQ(j["conflicts"][0]["overlap"][0], "src/app/**");
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_TRUE(Create({.Slug = "lone", .Coverage = {}}).ToJSON().contains("article"));
  EXPECT_FALSE(Create({.Slug = "lone2"}).ToJSON().contains("conflicts"));
}

TEST_P(MemoryAuthoring, UpdateTellsAbsentFromEmptyFields) {
  Create({.Title = "T", .Slug = "a", .Content = "c", .Coverage = L({"src/a/**"}), .Tags = L({"x"})});
  const auto original = *st_->ArticleBySlug(ctx_, "a");
  const auto src_a = st_->FindArticleNode(ctx_, "a")->ParentID;

  auto none = st_->UpdateArticleCore(ctx_, {.Slug = "a"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Conflicts.empty());
  EXPECT_EQ(st_->ArticleBySlug(ctx_, "a")->UpdatedAt, original.UpdatedAt) << "nothing written";

  struct Case {
    std::string name;
    UpdateArticleRequest req;
    std::function<void(const agents::MemoryArticle&)> check;
  };
  const std::vector<Case> cases = {
      {"empty title replaces", {.Slug = "a", .Title = std::string()},
       [](const auto& a) { EXPECT_EQ(a.Title, ""); EXPECT_EQ(a.Content, "c"); }},
      {"empty tags replace", {.Slug = "a", .Tags = std::vector<std::string>{}},
       [](const auto& a) { ASSERT_TRUE(a.Tags); EXPECT_TRUE(a.Tags->empty()); }},
      {"untrimmed resource", {.Slug = "a", .Resource = std::string(" db://r ")},
       [](const auto& a) { EXPECT_EQ(a.Resource, " db://r "); }},
      {"verified commit stamps the time", {.Slug = "a", .LastVerifiedCommit = std::string("abc")},
       [](const auto& a) { EXPECT_EQ(a.LastVerifiedCommit, "abc"); EXPECT_TRUE(a.LastVerifiedAt); }},
      {"project set", {.Slug = "a", .ProjectID = 5u}, [](const auto& a) { EXPECT_EQ(a.ProjectID, 5u); }},
      {"project 0 clears", {.Slug = "a", .ProjectID = 0u}, [](const auto& a) { EXPECT_FALSE(a.ProjectID); }},
      {"stale and note", {.Slug = "a", .Stale = true, .StaleNote = std::string("drift")},
       [](const auto& a) { EXPECT_TRUE(a.Stale); EXPECT_EQ(a.StaleNote, "drift"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st_->UpdateArticleCore(ctx_, c.req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    c.check(r->Article);
    c.check(*st_->ArticleBySlug(ctx_, "a"));
  }
  EXPECT_EQ(st_->FindArticleNode(ctx_, "a")->ParentID, src_a) << "no move without coverage";

  Create({.Title = "W", .Slug = "w", .Coverage = L({"web/x/**"})});
  auto moved = st_->UpdateArticleCore(ctx_, {.Slug = "a", .Coverage = L({"web/**"})});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(st_->FindArticleNode(ctx_, "a")->ParentID, Category("web", std::nullopt));
  ASSERT_EQ(moved->Conflicts.size(), 1u);
  EXPECT_EQ(moved->Conflicts[0].Slug, "w");

  auto missing = st_->UpdateArticleCore(ctx_, {.Slug = "nope", .Title = std::string("x")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "article not found: nope");
  EXPECT_NE(missing.error().As<agents::ValidationError>(), nullptr);
  EXPECT_FALSE(st_->UpdateArticleCore(ctx_, {.Slug = " A ", .Title = std::string("x")}).ok()) << "not normalised";

  // The request form: a key that is present with an empty value counts as given.
  UpdateArticleRequest decoded;
  ASSERT_FALSE(rec::FromJSON(R"({"slug":"a","title":"","tags":null})", decoded));
  EXPECT_TRUE(decoded.Title.has_value());
  EXPECT_FALSE(decoded.Tags.has_value());
  EXPECT_FALSE(decoded.Content.has_value());
}

TEST_P(MemoryAuthoring, StaleFlagAndDelete) {
  Create({.Title = "T", .Slug = "a", .Content = "findable words", .Coverage = L({"src/a/**"})});
  auto f = st_->FlagStaleCore(ctx_, "a", true, "moved");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Stale);
  f = st_->FlagStaleCore(ctx_, "a", false, "");
  ASSERT_TRUE(f.ok());
  auto a = st_->ArticleBySlug(ctx_, "a");
  EXPECT_FALSE(a->Stale);
  EXPECT_EQ(a->StaleNote, "");
  EXPECT_EQ(a->Title, "T");
  auto miss = st_->FlagStaleCore(ctx_, "zz", true, "");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Text(), "article not found: zz");
  EXPECT_NE(miss.error().As<agents::ValidationError>(), nullptr);

  ASSERT_FALSE(st_->RecordAll(ctx_, 1, "s#0", L({"a"}), std::chrono::system_clock::now()));
  ASSERT_FALSE(st_->DeleteArticleCore(ctx_, "a"));
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "a").error().Is(global::errs::kNotFound));
  EXPECT_TRUE(st_->SearchArticles(ctx_, "findable", 0)->empty());
  EXPECT_FALSE(st_->FindArticleNode(ctx_, "a"));
  Category("a", Category("src", std::nullopt));  // the categories stay
  EXPECT_EQ(st_->Deliveries(ctx_, 1, "s#0")->size(), 1u) << "delivery rows stay";
  EXPECT_TRUE(st_->DeleteArticleCore(ctx_, "a").Is(global::errs::kNotFound));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryTree, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Dialects, MemoryAuthoring, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
