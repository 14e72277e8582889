// The skills' rows, their routes and the "skill" artifact hook.

#include "apps/agents/skills.hpp"

#include <algorithm>
#include <cctype>

#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/store.hpp"
#include "db/schema.hpp"
#include "global/format.hpp"
#include "global/random.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

const global::Error ErrSkillNotFound = global::Error::New("skill not found");

void SkillRecord::Describe(rec::Record<SkillRecord>& r) {
  r.Name("agents.Skill").Table("agent_skills");
  r.Field("ID", &SkillRecord::ID).Json("ID").Column("id").Size(64).PrimaryKey();
  r.Field("UserID", &SkillRecord::UserID).Json("UserID").Column("user_id").Index("idx_agent_skills_user");
  r.Field("Name", &SkillRecord::Name).Json("Name").Column("name").Size(128);
  r.Field("Description", &SkillRecord::Description).Json("Description").Column("description").Type("TEXT");
  r.Field("Prompt", &SkillRecord::Prompt).Json("Prompt").Column("prompt").Type("TEXT");
  r.Field("ToolAllowlist", &SkillRecord::ToolAllowlist).Json("ToolAllowlist").Column("tool_allowlist").JsonColumn();
  r.Field("SeedFiles", &SkillRecord::SeedFiles).Json("SeedFiles").Column("seed_files").JsonColumn();
  r.Field("UsableAs", &SkillRecord::UsableAs).Json("UsableAs").Column("usable_as").JsonColumn();
  r.Field("CreatedAt", &SkillRecord::CreatedAt).Json("CreatedAt").Column("created_at");
  r.Field("UpdatedAt", &SkillRecord::UpdatedAt).Json("UpdatedAt").Column("updated_at");
}

global::Error MigrateSkills(const db::DB& h) { return db::Migrate(h, rec::Info<SkillRecord>()); }

namespace {

global::Error Invalid(const std::string& what) { return global::Errorf("%w: %s", ErrInvalidInput, what); }

// The bounds of every stored field; seed paths follow the artifact's rule,
// since the run writes them into workspaces.
global::Error CheckSkill(const SkillRecord& s) {
  if (s.Name.size() > kMaxSkillName) return Invalid(global::Sprintf("name longer than %d bytes", kMaxSkillName));
  if (s.Description.size() > kMaxSkillText || s.Prompt.size() > kMaxSkillText)
    return Invalid(global::Sprintf("description or prompt longer than %d bytes", kMaxSkillText));
  if (s.ToolAllowlist.size() > kMaxSkillListEntries || s.UsableAs.size() > kMaxSkillListEntries)
    return Invalid(global::Sprintf("more than %d list entries", kMaxSkillListEntries));
  for (const auto& v : s.ToolAllowlist)
    if (v.size() > kMaxSkillName) return Invalid("tool name too long");
  for (const auto& v : s.UsableAs)
    if (v.size() > kMaxSkillName) return Invalid("usable-as entry too long");
  if (s.SeedFiles.size() > pluginmgr::kMaxSeedFiles)
    return Invalid(global::Sprintf("more than %d seed files", pluginmgr::kMaxSeedFiles));
  for (const auto& [path, content] : s.SeedFiles) {
    if (auto err = pluginmgr::CheckSeedPath(path)) return Invalid(global::Sprintf("seed file %q: %v", path, err));
    if (content.size() > pluginmgr::kMaxSeedFileBytes)
      return Invalid(global::Sprintf("seed file %q larger than %d bytes", path, pluginmgr::kMaxSeedFileBytes));
  }
  return {};
}

std::string JSONText(const json::Value& v) { return json::Dump(v); }

}  // namespace

global::Error CreateSkill(const db::DB& h, SkillRecord& s) {
  if (auto err = CheckSkill(s)) return err;
  if (s.ID.empty()) {
    auto id = global::GenerateRandomHexE(16);
    if (!id.ok()) return id.error();
    s.ID = *id;
  }
  s.CreatedAt = s.UpdatedAt = internal::NowMillis();
  // The count and the insert in one statement: a user at the cap adds none.
  auto n = h.Exec(
      "INSERT INTO agent_skills (id, user_id, name, description, prompt, tool_allowlist, seed_files, usable_as, "
      "created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
      "WHERE (SELECT COUNT(*) FROM agent_skills WHERE user_id = ?) < ?",
      {s.ID, s.UserID, s.Name, s.Description, s.Prompt, JSONText(json::Value(s.ToolAllowlist)),
       JSONText(json::Value(s.SeedFiles)), JSONText(json::Value(s.UsableAs)), s.CreatedAt, s.UpdatedAt, s.UserID,
       kMaxSkillsPerUser});
  if (!n.ok()) return n.error();
  if (*n == 0) return Invalid(global::Sprintf("at most %d skills per user", kMaxSkillsPerUser));
  return {};
}

global::Error UpdateSkill(const db::DB& h, std::uint64_t user, SkillRecord& s) {
  if (auto err = CheckSkill(s)) return err;
  s.UpdatedAt = internal::NowMillis();
  auto n = h.Exec(
      "UPDATE agent_skills SET name = ?, description = ?, prompt = ?, tool_allowlist = ?, seed_files = ?, "
      "usable_as = ?, updated_at = ? WHERE id = ? AND user_id = ?",
      {s.Name, s.Description, s.Prompt, JSONText(json::Value(s.ToolAllowlist)), JSONText(json::Value(s.SeedFiles)),
       JSONText(json::Value(s.UsableAs)), s.UpdatedAt, s.ID, user});
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrSkillNotFound;
  return {};
}

global::Error DeleteSkill(const db::DB& h, std::uint64_t user, const std::string& id) {
  return h.Exec("DELETE FROM agent_skills WHERE id = ? AND user_id = ?", {id, user}).error();
}

global::Result<std::vector<SkillRecord>> ListSkills(const db::DB& h, std::uint64_t user) {
  return h.Find<SkillRecord>("user_id = ?", {user}, {.order = "\"name\" ASC, \"id\" ASC"});
}

global::Result<SkillRecord> GetSkill(const db::DB& h, std::uint64_t user, const std::string& id) {
  return h.First<SkillRecord>("id = ? AND user_id = ?", {id, user});
}

Skill ToRunSkill(const SkillRecord& s) {
  return Skill{.ID = s.ID, .Name = s.Name, .Prompt = s.Prompt, .ToolAllowlist = s.ToolAllowlist,
               .SeedFiles = s.SeedFiles};
}

std::function<global::Result<Skill>(const context::Context&, std::uint64_t, const std::string&)> SkillGetter(db::DB h) {
  return [h](const context::Context&, std::uint64_t user, const std::string& id) -> global::Result<Skill> {
    auto s = GetSkill(h, user, id);
    if (!s.ok()) return s.error();
    return ToRunSkill(*s);
  };
}

json::Value SkillJSON(const SkillRecord& s) {
  json::Value v = json::Value::object();
  v["ID"] = s.ID;
  v["UserID"] = s.UserID;
  v["Name"] = s.Name;
  v["Description"] = s.Description;
  v["Prompt"] = s.Prompt;
  v["ToolAllowlist"] = s.ToolAllowlist;
  v["SeedFiles"] = s.SeedFiles;
  v["UsableAs"] = s.UsableAs;
  v["CreatedAt"] = s.CreatedAt;
  v["UpdatedAt"] = s.UpdatedAt;
  return v;
}

SkillRecord SkillFromBody(const json::Value& body) {
  // The last key of each spelling wins, as a case-blind decoder reads them.
  std::map<std::string, const json::Value*> by_key;
  if (body.is_object())
    for (auto it = body.begin(); it != body.end(); ++it) {
      std::string k = it.key();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
      by_key[k] = &it.value();
    }
  auto text = [&](const char* k) {
    auto it = by_key.find(k);
    return it != by_key.end() && it->second->is_string() ? it->second->get<std::string>() : std::string();
  };
  auto strings = [&](const char* k) {
    std::vector<std::string> out;
    auto it = by_key.find(k);
    if (it != by_key.end() && it->second->is_array())
      for (const auto& e : *it->second)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  };
  SkillRecord s;
  s.ID = text("id");
  s.Name = text("name");
  s.Description = text("description");
  s.Prompt = text("prompt");
  s.ToolAllowlist = strings("toolallowlist");
  s.UsableAs = strings("usableas");
  if (auto it = by_key.find("seedfiles"); it != by_key.end() && it->second->is_object())
    for (auto f = it->second->begin(); f != it->second->end(); ++f)
      if (f.value().is_string()) s.SeedFiles[f.key()] = f.value().get<std::string>();
  return s;
}

global::Error UpsertSkillFromPayload(const db::DB& h, std::uint64_t user, const pluginmgr::DataArtifactPayload& p) {
  auto list = ListSkills(h, user);
  if (!list.ok()) return global::Errorf("list skills for upsert: %w", list.error());
  for (auto& s : *list) {
    if (s.Name != p.Name) continue;
    s.Description = p.Description;
    s.Prompt = p.Prompt;
    s.ToolAllowlist = p.ToolAllowlist;
    s.SeedFiles = p.SeedFiles;
    s.UsableAs = p.UsableAs;
    return UpdateSkill(h, user, s);
  }
  SkillRecord s{.UserID = user,
                .Name = p.Name,
                .Description = p.Description,
                .Prompt = p.Prompt,
                .ToolAllowlist = p.ToolAllowlist,
                .SeedFiles = p.SeedFiles,
                .UsableAs = p.UsableAs};
  return CreateSkill(h, s);
}

global::Error ApplySkillArtifact(const db::DB& h, std::uint64_t user, const std::string& path) {
  auto payload = pluginmgr::ValidateDataArtifactZip(path);
  if (!payload.ok()) return global::Errorf("skill artifact: %w", payload.error());
  return UpsertSkillFromPayload(h, user, *payload);
}

// ---- routes ----

namespace {

constexpr std::size_t kSkillBodyMax = std::size_t{8} << 20;

constexpr web::Route<SkillRoutes> kSkillRoutes[] = {
    {"GET", "/skills", &SkillRoutes::List},
    {"POST", "/skills", &SkillRoutes::Create, {.max_body = kSkillBodyMax}},
    {"PUT", "/skills/{id:string}", &SkillRoutes::Update, {.max_body = kSkillBodyMax}},
    {"DELETE", "/skills/{id:string}", &SkillRoutes::Delete},
};

}  // namespace

global::Error SkillRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<SkillRoutes>& self) {
  return web::Mount(api, std::weak_ptr<SkillRoutes>(self), kSkillRoutes);
}

void SkillRoutes::List(web::Ctx& c) {
  auto list = ListSkills(h_, session::GetUserID(c));
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list skills.", list.error());
  json::Value out = json::Value::array();
  for (const auto& s : *list) out.push_back(SkillJSON(s));
  global::ReplyOK(c, out);
}

void SkillRoutes::Create(web::Ctx& c) {
  json::Value b;
  if (!internal::Body(c, b)) return;
  SkillRecord s = SkillFromBody(b);
  s.ID.clear();
  s.UserID = session::GetUserID(c);
  if (auto err = CreateSkill(h_, s)) {
    if (err.Is(ErrInvalidInput)) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create skill.", err);
  }
  global::ReplyOK(c, SkillJSON(s));
}

void SkillRoutes::Update(web::Ctx& c) {
  json::Value b;
  if (!internal::Body(c, b)) return;
  SkillRecord s = SkillFromBody(b);
  s.ID = std::string(c.Param("id"));
  s.UserID = session::GetUserID(c);
  if (auto err = UpdateSkill(h_, s.UserID, s)) {
    if (err.Is(ErrInvalidInput)) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update skill.", err);
  }
  global::ReplyOK(c, SkillJSON(s));
}

void SkillRoutes::Delete(web::Ctx& c) {
  if (auto err = DeleteSkill(h_, session::GetUserID(c), std::string(c.Param("id"))))
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete skill.", err);
  global::ReplyOK(c);
}

}  // namespace agents
