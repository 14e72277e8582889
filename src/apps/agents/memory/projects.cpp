// Memory projects: the git repositories the memory documents, their token
// sealed with the system encryptor at rest, and create, update, delete and
// list with the drops of cached unit lists they cause.

#include <re2/re2.h>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/memory/internal/util.hpp"
#include "apps/agents/memory/store.hpp"

#include "db/existing_store.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"

namespace agents {

using internal::MemLog;

namespace {

constexpr std::string_view kModeDirectories = "directories";
constexpr std::string_view kModeDocOnly = "doc-only";


const global::Error& BadCloneURL() {
  static const global::Error e = Invalid("cloneUrl must be an http or https URL");
  return e;
}

}  // namespace

void CreateProjectInput::Describe(rec::Record<CreateProjectInput>& r) {
  r.Field("Key", &CreateProjectInput::Key).Json("key");
  r.Field("Label", &CreateProjectInput::Label).Json("label");
  r.Field("CloneURL", &CreateProjectInput::CloneURL).Json("cloneUrl");
  r.Field("Token", &CreateProjectInput::Token).Json("token");
  r.Field("Refs", &CreateProjectInput::Refs).Json("refs");
  r.Field("UnitMode", &CreateProjectInput::UnitMode).Json("unitMode");
  r.Field("Ignore", &CreateProjectInput::Ignore).Json("ignore");
  r.Field("Order", &CreateProjectInput::Order).Json("order");
  r.Field("Enabled", &CreateProjectInput::Enabled).Json("enabled");
}

void UpdateProjectInput::Describe(rec::Record<UpdateProjectInput>& r) {
  r.Field("ID", &UpdateProjectInput::ID).Json("id");
  r.Field("Label", &UpdateProjectInput::Label).Json("label");
  r.Field("CloneURL", &UpdateProjectInput::CloneURL).Json("cloneUrl");
  r.Field("Token", &UpdateProjectInput::Token).Json("token");
  r.Field("Refs", &UpdateProjectInput::Refs).Json("refs");
  r.Field("UnitMode", &UpdateProjectInput::UnitMode).Json("unitMode");
  r.Field("Ignore", &UpdateProjectInput::Ignore).Json("ignore");
  r.Field("Order", &UpdateProjectInput::Order).Json("order");
  r.Field("Enabled", &UpdateProjectInput::Enabled).Json("enabled");
}

const std::vector<std::string>& DefaultProjectIgnore() {
  static const std::vector<std::string> list = {"node_modules", "dist", "build", "public", "vendor", "testdata", ".git"};
  return list;
}

bool ValidCloneURL(std::string_view url) {
  // scheme://host[:port][/path] with no user part (credentials travel only
  // through the git client's callback) and no blanks or control characters.
  static const RE2 re(R"(^https?://[A-Za-z0-9.\-\[\]:]+(/[^\s@]*)?$)");
  if (url.size() > 2048) return false;
  for (unsigned char ch : url)
    if (ch < 0x21 || ch == 0x7f) return false;
  return RE2::FullMatch(url, re);
}

json::Raw MemoryProject::ToJSON() const {
  nlohmann::ordered_json out;
  out["id"] = ID;
  out["key"] = Key;
  out["label"] = Label;
  out["cloneUrl"] = CloneURL;
  out["refs"] = Refs;
  out["unitMode"] = UnitMode;
  out["ignore"] = Ignore;
  out["order"] = Order;
  out["enabled"] = Enabled;
  out["createdAt"] = CreatedAt.Format(global::kRFC3339Nano);
  out["updatedAt"] = UpdatedAt.Format(global::kRFC3339Nano);
  out["token"] = TokenEncrypt.empty() ? "" : std::string(kTokenMask);
  return json::Raw{out.dump()};
}

global::Error MemoryStore::SealToken(MemoryProject& p, bool existing) const {
  if (p.Token.empty() || (existing && p.Token == kTokenMask)) {
    p.Token.clear();
    return {};
  }
  auto sealed = enc::ForSystem()->Encrypt(p.Token);
  if (!sealed.ok()) return sealed.error();
  p.TokenEncrypt = std::move(sealed).value();
  p.decrypted_ = std::move(p.Token);
  p.Token.clear();
  return {};
}

void MemoryStore::OpenToken(MemoryProject& p) const {
  p.decrypted_.clear();
  if (p.TokenEncrypt.empty()) return;
  auto opened = enc::ForSystem()->Decrypt(p.TokenEncrypt);
  if (!opened.ok()) {
    MemLog().Errorf("project %q (id=%d): failed to decrypt git token: %v — re-enter the token to restore "
                    "authenticated clones",
                    p.Key, p.ID, opened.error());
    return;
  }
  p.decrypted_ = std::move(opened).value();
}

global::Result<std::vector<MemoryProject>> MemoryStore::ListProjects(const context::Context& c) const {
  auto rows = db_.WithContext(c).Find<MemoryProject>("", {}, {.order = "sort_order ASC"});
  if (!rows.ok()) return global::Errorf("failed to list projects: %w", rows.error());
  for (MemoryProject& p : *rows) OpenToken(p);
  return rows;
}

global::Result<MemoryProject> MemoryStore::ProjectByKey(const context::Context& c, const std::string& key) const {
  auto p = db_.WithContext(c).First<MemoryProject>("\"key\" = ?", {key});
  if (p.ok()) OpenToken(*p);
  return p;
}

global::Result<MemoryProject> MemoryStore::ProjectByID(const context::Context& c, std::uint64_t id) const {
  auto p = db_.WithContext(c).First<MemoryProject>("id = ?", {id});
  if (p.ok()) OpenToken(*p);
  return p;
}

void MemoryStore::ClearProjectCache(const context::Context& c, std::uint64_t project_id) const {
  (void)db_.WithContext(c).Exec("DELETE FROM memory_unit_caches WHERE project_id = ?", {project_id});
}

global::Result<MemoryProject> MemoryStore::CreateProjectCore(const context::Context& c, const CreateProjectInput& in) {
  static const RE2 key_re("^[a-z0-9][a-z0-9_-]*$");
  std::string key = internal::TrimmedLower(in.Key);
  if (!RE2::FullMatch(key, key_re)) return Invalid("Key must be a single clean path segment (lowercase, [a-z0-9_-])");
  std::string mode = in.UnitMode.empty() ? std::string(kModeDirectories) : in.UnitMode;
  if (mode != kModeDirectories && mode != kModeDocOnly) return Invalid("UnitMode must be 'directories' or 'doc-only'");
  if (in.Refs.empty()) return Invalid("At least one ref is required");
  if (!ValidCloneURL(in.CloneURL)) return BadCloneURL();
  if (auto existing = ProjectByKey(c, key); existing.ok())
    return Invalid(global::Sprintf("Project with key '%s' already exists", key));
  else if (!existing.error().Is(global::errs::kNotFound))
    return global::Errorf("failed to check existing project: %w", existing.error());
  const global::Time now = global::Time::Now();
  MemoryProject p{.Key = key,
                  .Label = in.Label,
                  .CloneURL = in.CloneURL,
                  .Refs = in.Refs,
                  .UnitMode = mode,
                  .Ignore = in.Ignore.empty() ? DefaultProjectIgnore() : in.Ignore,
                  .Order = in.Order,
                  .Enabled = true,
                  .Token = in.Token,
                  .CreatedAt = now,
                  .UpdatedAt = now};
  if (auto err = SealToken(p, false)) return global::Errorf("failed to create project: %w", err);
  if (auto err = db_.WithContext(c).Insert(p)) return global::Errorf("failed to create project: %w", err);
  if (auto cat = EnsureCategoryPath(c, p.Key); !cat.ok())
    MemLog().Warnf("failed to create root category for project %s: %v", p.Key, cat.error());
  return p;
}

global::Result<MemoryProject> MemoryStore::UpdateProjectCore(const context::Context& c, const UpdateProjectInput& in) {
  auto found = ProjectByID(c, in.ID);
  if (!found.ok()) return Invalid("Project not found", found.error());
  MemoryProject p = std::move(found).value();
  bool drop = false;
  if (in.Label) p.Label = *in.Label;
  if (in.CloneURL) {
    if (!ValidCloneURL(*in.CloneURL)) return BadCloneURL();
    drop = drop || *in.CloneURL != p.CloneURL;
    p.CloneURL = *in.CloneURL;
  }
  if (in.Token && *in.Token != kTokenMask) {
    p.Token = *in.Token;
    drop = true;
  }
  if (in.Refs) p.Refs = *in.Refs, drop = true;
  if (in.UnitMode) p.UnitMode = *in.UnitMode, drop = true;
  if (in.Ignore) p.Ignore = *in.Ignore, drop = true;
  if (in.Order) p.Order = *in.Order;
  if (in.Enabled) p.Enabled = *in.Enabled;
  p.UpdatedAt = global::Time::Now();
  if (auto err = SealToken(p, true)) return global::Errorf("failed to update project: %w", err);
  if (auto n = db_.WithContext(c).Update(p); !n.ok()) return global::Errorf("failed to update project: %w", n.error());
  if (drop) ClearProjectCache(c, p.ID);
  if (auto back = ProjectByID(c, p.ID); back.ok()) return back;
  return p;
}

global::Error MemoryStore::DeleteProjectCore(const context::Context& c, std::uint64_t id) {
  auto found = ProjectByID(c, id);
  if (!found.ok()) return Invalid("Project not found", found.error());
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto rows = tx.Query("SELECT slug FROM memory_articles WHERE project_id = ?", {id});
    if (!rows.ok()) return global::Errorf("failed to list project articles: %w", rows.error());
    std::vector<std::string> slugs;
    for (const auto& r : rows->rows) slugs.push_back(r[0].Text());
    if (!slugs.empty()) {
      if (auto r = tx.Exec("DELETE FROM memory_index_nodes WHERE type = 'article' AND article_slug IN (?)",
                           {db::Value(slugs)});
          !r.ok())
        return global::Errorf("failed to cascade-delete tree nodes: %w", r.error());
      if (auto err = UnindexSlugs(tx, slugs)) return global::Errorf("failed to cascade-delete search rows: %w", err);
    }
    if (auto r = tx.Exec("DELETE FROM memory_articles WHERE project_id = ?", {id}); !r.ok())
      return global::Errorf("failed to cascade-delete articles: %w", r.error());
    if (!slugs.empty())
      if (auto err = BumpCorpusVersion(tx)) return err;
    if (auto r = tx.Exec("DELETE FROM memory_unit_caches WHERE project_id = ?", {id}); !r.ok())
      return global::Errorf("failed to clear unit cache: %w", r.error());
    if (auto r = tx.Exec("DELETE FROM memory_projects WHERE id = ?", {id}); !r.ok())
      return global::Errorf("failed to delete project: %w", r.error());
    return {};
  });
}

global::Result<conf::ResealCounts> RotateProjectTokens(const db::DB& h, const enc::Rotation& r) {
  conf::ResealCounts counts;
  auto exists = db::TableExists(h, "memory_projects");
  if (!exists.ok()) return exists.error();
  if (!*exists) return counts;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, token_encrypted FROM memory_projects ORDER BY id");
    if (!rows.ok()) return rows.error();
    for (const auto& row : rows->rows) {
      const std::int64_t id = row[0].Int();
      const std::string text = row[1].IsNull() ? std::string() : row[1].Text();
      if (text.empty()) continue;
      auto sealed = conf::Reseal(r.OldSystem, r.NewSystem, text);
      if (!sealed.ok()) return sealed.error();
      counts.Add(sealed->outcome);
      if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
        conf::RotationLog().Warnf("agents memory projects: skipping memory_projects[%d]: %v", id, sealed->why);
        continue;
      }
      if (sealed->outcome != conf::ResealOutcome::kResealed) continue;
      if (auto n = tx.Exec("UPDATE memory_projects SET token_encrypted = ? WHERE id = ?", {sealed->value, id}); !n.ok())
        return n.error();
    }
    return {};
  });
  if (err) return err;
  return counts;
}

global::Error RotateMemoryEncryption(const enc::Rotation& r) {
  // A store never opened holds no tokens, and rotating makes none.
  auto h = db::OpenExistingAppStore(kMemoryAppID, "agents", "agents.db");
  if (!h.ok()) return global::Errorf("agents memory projects: %w", h.error());
  if (!*h) {
    conf::LogRotationCounts("agents memory projects", {});
    return {};
  }
  auto counts = RotateProjectTokens(**h, r);
  (*h)->Close();
  if (!counts.ok()) return global::Errorf("agents memory projects: %w", counts.error());
  conf::LogRotationCounts("agents memory projects", *counts);
  return {};
}

}  // namespace agents
