// Memory projects on SQLite and PostgreSQL: the create checks and defaults,
// clone URLs limited to http and https, the git token sealed at rest and
// masked in replies, reads under another master secret, the update rules
// for the mask and the cached unit lists, and delete's cascade in one
// transaction.

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "fixture.hpp"

namespace {

using agents::CreateProjectInput;
using agents::MemoryProject;
using agents::MemoryUnitCache;
using agents::UpdateProjectInput;
using memtest::L;

constexpr const char* kToken = "ghp_secretTokenValue123";

class MemoryProjects : public memtest::MemoryTest {
 protected:
  MemoryProject Make(CreateProjectInput in) {
    if (in.CloneURL.empty()) in.CloneURL = "https://git.example.org/r.git";
    if (in.Refs.empty()) in.Refs = L({"main"});
    auto p = st_->CreateProjectCore(ctx_, in);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : MemoryProject{};
  }
  std::string StoredCipher(std::uint64_t id) {
    auto rows = h_.Query("SELECT token_encrypted FROM memory_projects WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && !rows->empty());
    return rows.ok() && !rows->empty() ? rows->rows[0][0].Text() : "";
  }
  void Cache(std::uint64_t project, const std::string& sha) {
    MemoryUnitCache c{.ProjectID = project, .Ref = "main", .Sha = sha, .Units = L({"src"}),
                      .CachedAt = global::Time::Now()};
    ASSERT_FALSE(h_.Insert(c));
  }
  std::int64_t Caches(std::uint64_t project) {
    auto n = h_.Count<MemoryUnitCache>("project_id = ?", {project});
    return n.ok() ? *n : -1;
  }
};

TEST_P(MemoryProjects, CreateChecksInputInOrder) {
  struct Case {
    CreateProjectInput in;
    std::string error;
  };
  const std::string https = "https://git.example.org/r.git";
  const std::vector<Case> cases = {
      {{.Key = "a/b", .CloneURL = https, .Refs = L({"main"})}, "Key must be a single clean path segment (lowercase, [a-z0-9_-])"},
      {{.Key = "-a", .CloneURL = https, .Refs = L({"main"})}, "Key must be a single clean path segment (lowercase, [a-z0-9_-])"},
      {{.Key = "  ", .CloneURL = https, .Refs = L({"main"})}, "Key must be a single clean path segment (lowercase, [a-z0-9_-])"},
      {{.Key = "k", .CloneURL = https, .Refs = L({"main"}), .UnitMode = "files"}, "UnitMode must be 'directories' or 'doc-only'"},
      {{.Key = "k", .CloneURL = https}, "At least one ref is required"},
      {{.Key = "k", .CloneURL = "file:///etc", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
      {{.Key = "k", .CloneURL = "/srv/git/r.git", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
      {{.Key = "k", .CloneURL = "ssh://git@host/r.git", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
      {{.Key = "k", .CloneURL = "git@host:r.git", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
      {{.Key = "k", .CloneURL = "https://user:pw@host/r.git", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
      {{.Key = "k", .CloneURL = "ext::sh -c id", .Refs = L({"main"})}, "cloneUrl must be an http or https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Key + " " + c.in.CloneURL);
    auto p = st_->CreateProjectCore(ctx_, c.in);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.error);
    EXPECT_NE(p.error().As<agents::ValidationError>(), nullptr);
  }
  EXPECT_TRUE(st_->ListProjects(ctx_)->empty());

  const MemoryProject p = Make({.Key = " Docs-Site ", .Label = "Docs", .Enabled = false});
  EXPECT_EQ(p.Key, "docs-site");
  EXPECT_TRUE(p.Enabled) << "always created enabled";
  EXPECT_EQ(p.UnitMode, "directories");
  EXPECT_EQ(p.Ignore, agents::DefaultProjectIgnore());
  EXPECT_EQ(p.Ignore.size(), 7u);
  auto dup = st_->CreateProjectCore(ctx_, {.Key = "DOCS-SITE", .CloneURL = "http://h/r", .Refs = L({"x"})});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "Project with key 'docs-site' already exists");
  const MemoryProject q = Make({.Key = "web", .UnitMode = "doc-only", .Ignore = L({"gen"}), .Order = -1});
  EXPECT_EQ(q.Ignore, L({"gen"}));
  auto list = st_->ListProjects(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "web") << "by order";
  auto stored = st_->ProjectByKey(ctx_, "docs-site");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Enabled);
  // The project's root category exists.
  auto cat = h_.Count<agents::MemoryIndexNode>("type = 'category' AND label = 'docs-site' AND parent_id IS NULL");
  EXPECT_EQ(*cat, 1);
}

TEST_P(MemoryProjects, TokenIsSealedAtRestAndMaskedInReplies) {
  const MemoryProject p = Make({.Key = "priv", .Token = kToken});
  const MemoryProject open = Make({.Key = "pub"});
  const std::string cipher = StoredCipher(p.ID);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(cipher.find("secretToken"), std::string::npos);
  EXPECT_TRUE(codec::Base64Decode(cipher).ok()) << "base64 ciphertext: " << cipher;
  EXPECT_EQ(StoredCipher(open.ID), "");
  for (const char* table : {"memory_projects"}) {
    auto rows = h_.Query(std::string("SELECT * FROM ") + table);
    ASSERT_TRUE(rows.ok());
    for (const auto& r : rows->rows)
      for (const auto& v : r) EXPECT_EQ(v.Text().find(kToken), std::string::npos);
  }
  auto list = st_->ListProjects(ctx_);
  ASSERT_TRUE(list.ok());
  for (const MemoryProject& x : *list) {
    const std::string text = x.ToJSON().text;
    const json::Value j = json::Parse(text).value();
    EXPECT_EQ(j["token"], x.Key == "priv" ? "********" : "");
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(cipher), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\"id\":")) << text;
    EXPECT_TRUE(text.ends_with(x.Key == "priv" ? ",\"token\":\"********\"}" : ",\"token\":\"\"}")) << text;
    EXPECT_EQ(x.GetDecryptedToken(), x.Key == "priv" ? kToken : "");
    EXPECT_EQ(rec::ToJSON(x).find(kToken), std::string::npos) << "nor does the record's own form";
  }
  for (const auto& l : Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;

  // Under another master secret the reads still succeed, without the token,
  // and the error line names key and ID.
  auto other = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(enc::Init({.encryption_secret = *other}));
  auto again = st_->ProjectByKey(ctx_, "priv");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->GetDecryptedToken(), "");
  EXPECT_TRUE(again->ToJSON().text.ends_with(",\"token\":\"********\"}"));
  const std::string want = "[agents-memory] project \"priv\" (id=" + std::to_string(p.ID) +
                           "): failed to decrypt git token: ";
  bool logged = false;
  for (const auto& l : Lines())
    if (l.starts_with(want) && l.ends_with("— re-enter the token to restore authenticated clones")) logged = true;
  EXPECT_TRUE(logged);
  // Entering the token again repairs it.
  ASSERT_TRUE(st_->UpdateProjectCore(ctx_, {.ID = p.ID, .Token = std::string(kToken)}).ok());
  EXPECT_EQ(st_->ProjectByKey(ctx_, "priv")->GetDecryptedToken(), kToken);
}

TEST_P(MemoryProjects, UpdateRulesForMaskTokenAndCaches) {
  const MemoryProject p = Make({.Key = "r", .Label = "L", .Token = kToken, .Refs = L({"main"})});
  const std::string first = StoredCipher(p.ID);
  struct Case {
    std::string name;
    UpdateProjectInput in;
    bool drops;
    bool cipher_changes;
  };
  const std::vector<Case> cases = {
      {"mask keeps token and caches", {.Token = std::string("********")}, false, false},
      {"label alone keeps caches", {.Label = std::string("New")}, false, false},
      {"order and enabled keep caches", {.Order = 3, .Enabled = false}, false, false},
      {"same clone URL keeps caches", {.CloneURL = std::string("https://git.example.org/r.git")}, false, false},
      {"same refs still drop", {.Refs = L({"main"})}, true, false},
      {"empty token keeps it but drops", {.Token = std::string()}, true, false},
      {"new clone URL drops", {.CloneURL = std::string("https://git.example.org/other.git")}, true, false},
      {"ignore drops", {.Ignore = std::vector<std::string>{}}, true, false},
      {"unit mode drops, unchecked", {.UnitMode = std::string("anything")}, true, false},
      {"new token drops and reseals", {.Token = std::string("tok2")}, true, true},
  };
  std::string cipher = first;
  int sha = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Cache(p.ID, std::to_string(++sha));
    c.in.ID = p.ID;
    auto u = st_->UpdateProjectCore(ctx_, c.in);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(Caches(p.ID) == 0, c.drops);
    h_.Exec("DELETE FROM memory_unit_caches");
    const std::string now = StoredCipher(p.ID);
    EXPECT_EQ(now != cipher, c.cipher_changes);
    EXPECT_FALSE(now.empty());
    cipher = now;
  }
  auto r = st_->ProjectByID(ctx_, p.ID);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "New");
  EXPECT_EQ(r->Order, 3);
  EXPECT_FALSE(r->Enabled);
  EXPECT_EQ(r->Key, "r");
  EXPECT_TRUE(r->Ignore.empty());
  EXPECT_EQ(r->GetDecryptedToken(), "tok2");

  auto bad = st_->UpdateProjectCore(ctx_, {.ID = p.ID, .CloneURL = std::string("file:///srv/repo")});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().As<agents::ValidationError>(), nullptr);
  auto missing = st_->UpdateProjectCore(ctx_, {.ID = 9999, .Label = std::string("x")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "Project not found");
  EXPECT_TRUE(missing.error().Is(global::errs::kNotFound));

  UpdateProjectInput decoded;
  ASSERT_FALSE(rec::FromJSON(R"({"id":1,"label":null,"refs":[],"enabled":false})", decoded));
  EXPECT_FALSE(decoded.Label.has_value());
  ASSERT_TRUE(decoded.Refs.has_value());
  EXPECT_TRUE(decoded.Refs->empty());
  EXPECT_EQ(decoded.Enabled, false);
}

TEST_P(MemoryProjects, DeleteCascadesInOneTransaction) {
  const MemoryProject p = Make({.Key = "gone"});
  const MemoryProject keep = Make({.Key = "keep"});
  for (const char* slug : {"gone-a", "gone-b"}) {
    auto r = st_->CreateArticleCore(ctx_, {.Title = "searchable", .Slug = slug, .Coverage = L({"gone/x/**"})});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->Article.ProjectID, p.ID);
  }
  ASSERT_TRUE(st_->CreateArticleCore(ctx_, {.Title = "searchable", .Slug = "keep-a"}).ok());
  Cache(p.ID, "1");
  Cache(keep.ID, "2");
  agents::MemoryCoverageResult stored{.ProjectID = p.ID, .ProjectKey = "gone", .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(h_.Insert(stored));

  // A failing last step leaves everything in place.
  ASSERT_TRUE(h_.Exec(Pg() ? "CREATE FUNCTION no_del() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$ "
                             "LANGUAGE plpgsql"
                           : "CREATE TRIGGER no_del BEFORE DELETE ON memory_projects BEGIN SELECT RAISE(ABORT, 'kept'); END")
                  .ok());
  if (Pg())
    ASSERT_TRUE(h_.Exec("CREATE TRIGGER no_del BEFORE DELETE ON memory_projects FOR EACH ROW EXECUTE FUNCTION no_del()").ok());
  auto err = st_->DeleteProjectCore(ctx_, p.ID);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to delete project: ")) << err.Text();
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "gone-a").ok());
  EXPECT_EQ(Caches(p.ID), 1);
  EXPECT_EQ(st_->SearchArticles(ctx_, "searchable", 0)->size(), 3u);
  ASSERT_TRUE(h_.Exec(Pg() ? "DROP TRIGGER no_del ON memory_projects" : "DROP TRIGGER no_del").ok());

  ASSERT_FALSE(st_->DeleteProjectCore(ctx_, p.ID));
  EXPECT_TRUE(st_->ProjectByID(ctx_, p.ID).error().Is(global::errs::kNotFound));
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "gone-a").error().Is(global::errs::kNotFound));
  EXPECT_FALSE(st_->FindArticleNode(ctx_, "gone-b"));
  EXPECT_EQ(Slugs(*st_->SearchArticles(ctx_, "searchable", 0)), L({"keep-a"}));
  EXPECT_EQ(Caches(p.ID), 0);
  EXPECT_EQ(Caches(keep.ID), 1);
  EXPECT_EQ(*h_.Count<agents::MemoryCoverageResult>("project_id = ?", {p.ID}), 1) << "the stored result stays";
  EXPECT_EQ(*h_.Count<agents::MemoryIndexNode>("type = 'category' AND label = 'gone'"), 1) << "categories stay";
  auto again = st_->DeleteProjectCore(ctx_, p.ID);
  EXPECT_EQ(again.Text(), "Project not found");
  EXPECT_NE(again.As<agents::ValidationError>(), nullptr);
}

TEST_P(MemoryProjects, RotationResealsTokensUnderTheNewSecret) {
  const MemoryProject a = Make({.Key = "a", .Token = kToken});
  const MemoryProject b = Make({.Key = "b", .Token = "second"});
  const MemoryProject none = Make({.Key = "none"});
  const MemoryProject broken = Make({.Key = "broken", .Token = "x"});
  ASSERT_TRUE(h_.Exec("UPDATE memory_projects SET token_encrypted = ? WHERE id = ?",
                      {std::string("bm90IGEgc2VhbGVkIHZhbHVlIGF0IGFsbCwgc29ycnk="), broken.ID})
                  .ok());
  auto fresh = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(fresh.ok());
  auto rot = enc::NewRotation(secret_, *fresh);
  ASSERT_TRUE(rot.ok()) << rot.error().Text();
  const std::string before_b = StoredCipher(b.ID);
  // b was moved by an earlier, interrupted run.
  auto moved = rot->NewSystem->Encrypt("second");
  ASSERT_TRUE(moved.ok());
  ASSERT_TRUE(h_.Exec("UPDATE memory_projects SET token_encrypted = ? WHERE id = ?", {*moved, b.ID}).ok());

  auto counts = agents::RotateProjectTokens(h_, *rot);
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  EXPECT_EQ(counts->resealed, 1);
  EXPECT_EQ(counts->already_new, 1);
  EXPECT_EQ(counts->unreadable, 1);
  EXPECT_EQ(StoredCipher(b.ID), *moved);
  EXPECT_EQ(StoredCipher(none.ID), "");
  bool skipped = false;
  for (const auto& l : Lines())
    skipped = skipped || l.starts_with("[rotation] agents memory projects: skipping memory_projects[" +
                                       std::to_string(broken.ID) + "]: ");
  EXPECT_TRUE(skipped);

  ASSERT_FALSE(enc::Init({.encryption_secret = *fresh}));
  EXPECT_EQ(st_->ProjectByKey(ctx_, "a")->GetDecryptedToken(), kToken);
  EXPECT_EQ(st_->ProjectByKey(ctx_, "b")->GetDecryptedToken(), "second");
  EXPECT_NE(before_b, *moved);
  // Run again: nothing left to move.
  counts = agents::RotateProjectTokens(h_, *rot);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->resealed, 0);
  EXPECT_EQ(counts->already_new, 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryProjects, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
