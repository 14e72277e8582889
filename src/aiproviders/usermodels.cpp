#include "aiproviders/usermodels.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "aiproviders/aiproviders.hpp"
#include "clk/clock.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/format.hpp"

namespace aiproviders {
namespace {

std::string Clean(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::vector<std::string> SplitLevels(const std::string& s) {
  if (s.empty()) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto parsed = ParseReasoningLevels(parts);
  return parsed.ok() ? *parsed : std::vector<std::string>{};
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::Default().Now().time_since_epoch()).count();
}

}  // namespace

void AIUserModel::Describe(rec::Record<AIUserModel>& r) {
  r.Name("aiproviders.AIUserModel").Table("ai_user_models");
  r.Field("ID", &AIUserModel::ID).Json("ID").Column("id").PrimaryKey().Size(512);
  r.Field("UserID", &AIUserModel::UserID).Json("UserID").Column("user_id").Index("idx_ai_user_models_user_id");
  r.Field("Service", &AIUserModel::Service).Json("Service").Index("idx_ai_user_models_service").Size(64);
  r.Field("Model", &AIUserModel::Model).Json("Model").Size(255);
  r.Field("DisplayName", &AIUserModel::DisplayName).Json("DisplayName").Size(255);
  r.Field("SupportsReasoning", &AIUserModel::SupportsReasoning).Json("SupportsReasoning");
  r.Field("ContextWindow", &AIUserModel::ContextWindow).Json("ContextWindow");
  r.Field("MaxOutputTokens", &AIUserModel::MaxOutputTokens).Json("MaxOutputTokens");
  r.Field("ReasoningLevels", &AIUserModel::ReasoningLevels).Json("ReasoningLevels");
  r.Field("DefaultReasoningLevel", &AIUserModel::DefaultReasoningLevel).Json("DefaultReasoningLevel");
  r.Field("CreatedAt", &AIUserModel::CreatedAt).Json("CreatedAt");
  r.Field("UpdatedAt", &AIUserModel::UpdatedAt).Json("UpdatedAt");
}

global::Error EnsureUserModelsTable() {
  if (global::Error err = db::Migrate(db::MainDB(), rec::Info<AIUserModel>())) {
    return global::Errorf("AutoMigrate failed for %s: %v", "ai_user_models", err);
  }
  return {};
}

global::Result<std::vector<AIUserModel>> ListUserModels(std::uint64_t user_id, const std::string& service) {
  if (service.empty()) return db::MainDB().Find<AIUserModel>("user_id = ?", {user_id}, {.order = "model ASC"});
  return db::MainDB().Find<AIUserModel>("user_id = ? AND service = ?", {user_id, service}, {.order = "model ASC"});
}

global::Result<AIUserModel> UpsertUserModel(std::uint64_t user_id, const std::string& service, const std::string& model,
                                            const std::string& display_name, bool supports_reasoning,
                                            std::optional<std::int64_t> context_window,
                                            std::optional<std::int64_t> max_output_tokens,
                                            const std::vector<std::string>& levels, const std::string& default_level) {
  const std::int64_t now = NowMillis();
  AIUserModel m{.ID = global::Sprintf("%d:%s:%s", user_id, service, model),
                .UserID = user_id,
                .Service = service,
                .Model = model,
                .DisplayName = display_name,
                .SupportsReasoning = supports_reasoning,
                .ContextWindow = context_window,
                .MaxOutputTokens = max_output_tokens,
                .ReasoningLevels = Join(levels),
                .DefaultReasoningLevel = default_level,
                .CreatedAt = now,
                .UpdatedAt = now};
  db::DB h = db::MainDB();
  global::Error err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto old = tx.First<AIUserModel>("id = ?", {m.ID});
    if (old.ok()) {
      m.CreatedAt = old->CreatedAt;
    } else if (!old.error().Is(global::errs::kNotFound)) {
      return old.error();
    } else {
      // A new entry: each user keeps a bounded list.
      auto n = tx.Count<AIUserModel>("user_id = ?", {user_id});
      if (!n.ok()) return n.error();
      if (*n >= kMaxUserModelsPerUser) {
        return global::Errorf("too many user models: at most %d per user", kMaxUserModelsPerUser);
      }
    }
    return tx.Save(m);
  });
  if (err) return err;
  return m;
}

global::Error DeleteUserModel(std::uint64_t user_id, const std::string& id) {
  auto n = db::MainDB().DeleteWhere<AIUserModel>("id = ? AND user_id = ?", {id, user_id});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("user model %s not found", id);
  return {};
}

bool ValidLevelToken(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

global::Result<std::vector<std::string>> ParseReasoningLevels(const std::vector<std::string>& levels) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : levels) {
    std::string l = Clean(raw);
    if (l.empty()) continue;
    if (!ValidLevelToken(l)) return global::Errorf("invalid reasoning level %q", l);
    if (seen.insert(l).second) out.push_back(std::move(l));
  }
  return out;
}

global::Result<std::string> NormalizeDefaultLevel(const std::string& level, const std::vector<std::string>& levels) {
  std::string l = Clean(level);
  if (l.empty()) return l;
  if (!ValidLevelToken(l)) return global::Errorf("invalid default reasoning level %q", l);
  static const std::vector<std::string> kLadder = {"low", "medium", "high"};
  const auto& declared = levels.empty() ? kLadder : levels;
  if (std::find(declared.begin(), declared.end(), l) == declared.end()) {
    return global::Errorf("default reasoning level %q must be one of the declared levels", l);
  }
  return l;
}

std::optional<std::int64_t> PositiveOrNil(std::optional<std::int64_t> v) {
  return v && *v > 0 ? v : std::nullopt;
}

registry::Levels ProviderReasoningLevels(const std::string& service, const std::string& model) {
  auto p = registry::Lookup(service);
  return p ? p->ReasoningLevels(model) : std::nullopt;
}

registry::ProviderOptions ThinkingProviderOptions(const std::string& service, const std::string& level,
                                                  const registry::Levels& levels) {
  auto p = registry::Lookup(service);
  return p ? p->Thinking(level, levels) : std::nullopt;
}

registry::Levels UserReasoningLevels(std::uint64_t user_id, const std::string& service, const std::string& model) {
  auto entries = ListUserModels(user_id, service);
  if (entries.ok()) {
    for (const auto& e : *entries) {
      if (e.Model == model && !e.ReasoningLevels.empty()) return SplitLevels(e.ReasoningLevels);
    }
  }
  return ProviderReasoningLevels(service, model);
}

std::vector<catalog::ModelInfo> EnrichGetModels(std::uint64_t user_id, const std::string& service,
                                                std::vector<catalog::ModelInfo> models) {
  std::map<std::string, catalog::AIModelSpec> specs;
  if (std::string cat = CatalogIDFor(service); !cat.empty()) {
    for (auto& s : catalog::GetForProvider(cat)) specs.emplace(s.ModelID, std::move(s));
  }
  if (auto entries = ListUserModels(user_id, service); entries.ok()) {
    std::set<std::string> listed;
    for (auto& m : models) {
      listed.insert(m.Name);
      auto e = std::find_if(entries->begin(), entries->end(), [&](const AIUserModel& u) { return u.Model == m.Name; });
      if (e == entries->end()) continue;
      if (!e->DisplayName.empty()) m.DisplayName = e->DisplayName;
      m.SupportsReasoning = e->SupportsReasoning;
      if (e->ContextWindow) m.ContextWindow = e->ContextWindow;
      if (e->MaxOutputTokens) m.MaxOutputTokens = e->MaxOutputTokens;
      if (!e->ReasoningLevels.empty()) {
        m.ReasoningLevels = SplitLevels(e->ReasoningLevels);
        m.DefaultReasoningLevel = e->DefaultReasoningLevel;
      }
    }
    for (const auto& e : *entries) {
      if (listed.contains(e.Model)) continue;
      listed.insert(e.Model);
      models.push_back({.Name = e.Model,
                        .DisplayName = e.DisplayName.empty() ? e.Model : e.DisplayName,
                        .SupportsReasoning = e.SupportsReasoning,
                        .ContextWindow = e.ContextWindow,
                        .MaxOutputTokens = e.MaxOutputTokens,
                        .ReasoningLevels = SplitLevels(e.ReasoningLevels),
                        .DefaultReasoningLevel = e.DefaultReasoningLevel});
    }
  }
  for (auto& m : models) {
    auto it = specs.find(m.Name);
    if (it != specs.end()) {
      if (!m.SupportsReasoning) m.SupportsReasoning = it->second.SupportsReasoning;
      if (!m.ContextWindow) m.ContextWindow = it->second.MaxInputTokens;
      if (!m.MaxOutputTokens) m.MaxOutputTokens = it->second.MaxOutputTokens;
    }
    if (m.ReasoningLevels.empty() && (!m.SupportsReasoning || *m.SupportsReasoning)) {
      auto levels = ProviderReasoningLevels(service, m.Name);
      if (levels && !levels->empty()) {
        m.ReasoningLevels = *levels;
        if (m.DefaultReasoningLevel.empty()) m.DefaultReasoningLevel = levels->back();
      }
    }
  }
  return models;
}

}  // namespace aiproviders
