#pragma once
// Skills: a user's named presets for tasks (a prompt, an allow-list of
// tools, seed files and where the web client offers them), kept in
// "agent_skills", edited through GET/POST /skills and PUT/DELETE
// /skills/{id}, and installed from "skill" data artifacts, which update the
// user's skill of the same name or create one.
//
//   auto get = agents::SkillGetter(store.DB());        // the run's and task routes' lookup
//   agents::SkillRoutes::Mount(api, std::make_shared<agents::SkillRoutes>(store.DB()));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/agents/toolset.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "web/app.hpp"

namespace agents {

/// One skill (table "agent_skills").
struct SkillRecord {
  std::string ID;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Description;
  std::string Prompt;
  std::vector<std::string> ToolAllowlist;
  std::map<std::string, std::string> SeedFiles;
  std::vector<std::string> UsableAs;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<SkillRecord>& r);
};

/// "skill not found": an update or binding that matched no row.
extern const global::Error ErrSkillNotFound;

/// The most skills one user keeps, and the bounds of one skill's fields.
inline constexpr std::int64_t kMaxSkillsPerUser = 500;
inline constexpr std::size_t kMaxSkillName = 128;
inline constexpr std::size_t kMaxSkillText = 262144;  // description, prompt
inline constexpr std::size_t kMaxSkillListEntries = 200;

global::Error MigrateSkills(const db::DB& h);

/// A new ID (32 hex digits) when empty; both times now. Refuses, wrapping
/// ErrInvalidInput, fields past their bounds, a seed path that is not clean
/// and relative, and a new skill past kMaxSkillsPerUser.
global::Error CreateSkill(const db::DB& h, SkillRecord& s);
/// Writes name, description, prompt, the three lists and the update time
/// of the user's row `s.ID` (empty values included); ErrSkillNotFound when
/// no row matched. The same bounds as CreateSkill.
global::Error UpdateSkill(const db::DB& h, std::uint64_t user, SkillRecord& s);
/// No error for a missing skill.
global::Error DeleteSkill(const db::DB& h, std::uint64_t user, const std::string& id);
/// By name ascending.
global::Result<std::vector<SkillRecord>> ListSkills(const db::DB& h, std::uint64_t user);
/// errs::kNotFound when the user has no skill of that ID.
global::Result<SkillRecord> GetSkill(const db::DB& h, std::uint64_t user, const std::string& id);

/// The skill as a task's run uses it.
Skill ToRunSkill(const SkillRecord& s);
/// The lookup of the run's tool set, the task routes and the durability
/// checks.
std::function<global::Result<Skill>(const context::Context&, std::uint64_t, const std::string&)> SkillGetter(db::DB h);

/// The JSON form of replies: keys "ID", "UserID", "Name", ... in field order.
json::Value SkillJSON(const SkillRecord& s);
/// A request body: keys matched without regard to letter case.
SkillRecord SkillFromBody(const json::Value& body);

/// Updates the user's first skill (by name order) named exactly as the
/// payload, its name kept, or creates one ("list skills for upsert: %w").
global::Error UpsertSkillFromPayload(const db::DB& h, std::uint64_t user, const pluginmgr::DataArtifactPayload& p);
/// The apply hook of "skill" artifacts: the archive checked, then the upsert
/// ("skill artifact: %w").
global::Error ApplySkillArtifact(const db::DB& h, std::uint64_t user, const std::string& path);

/// GET /skills, POST /skills, PUT /skills/{id} and DELETE /skills/{id} for
/// the signed-in user; requests after the object ended are not served.
class SkillRoutes {
 public:
  explicit SkillRoutes(db::DB h) : h_(std::move(h)) {}
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<SkillRoutes>& self);
  void List(web::Ctx& c);
  void Create(web::Ctx& c);
  void Update(web::Ctx& c);
  void Delete(web::Ctx& c);

 private:
  db::DB h_;
};

}  // namespace agents
