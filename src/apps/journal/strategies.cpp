// Strategies with their dated versions, and the evaluation that attributes
// one position to a strategy, version and pattern. Deleting a strategy or a
// version takes its patterns along and detaches its positions in one
// transaction.

#include <map>

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using internal::IDBody;
using internal::NotFound;
using types::Position;
using types::SchemaItem;
using types::Strategy;
using types::StrategyEvaluation;
using types::StrategyVersion;

constexpr std::string_view kStrategiesUpdated = "journal-strategies-updated";
constexpr std::string_view kVersionsUpdated = "journal-strategy-versions-updated";
constexpr std::string_view kPatternsUpdated = "journal-setup-patterns-updated";
constexpr std::string_view kPositionsUpdated = "journal-positions-updated";
constexpr std::string_view kEvaluationsUpdated = "journal-strategy-evaluations-updated";

/// Strategies one user may keep, and versions one strategy may have.
constexpr std::int64_t kMaxStrategies = 500;
constexpr std::int64_t kMaxVersionsPerStrategy = 500;

struct StrategyItem {
  Strategy S;
  std::optional<StrategyVersion> LatestVersion;
  static void Describe(rec::Record<StrategyItem>& r) {
    r.Name("journal.StrategyItem");
    r.Field("S", &StrategyItem::S).Embedded();
    r.Field("LatestVersion", &StrategyItem::LatestVersion).Json("latestVersion");
  }
};

template <bool kUpdate>
struct StrategyBodyT {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Code;
  std::string Description;
  std::string Hypothesis;
  std::string Style;
  std::string AssetScope;
  std::string Status;
  std::string DirectionPolicy;
  std::string Color;
  bool Archived = false;
  static void Describe(rec::Record<StrategyBodyT>& r) {
    using B = StrategyBodyT;
    r.Name(kUpdate ? "journal.strategyUpdateBody" : "journal.strategyCreateBody");
    if constexpr (kUpdate) r.Field("ID", &B::ID).Json("id").Rules("required");
    r.Field("Name", &B::Name).Json("name").Rules("required");
    r.Field("Code", &B::Code).Json("code");
    r.Field("Description", &B::Description).Json("description");
    r.Field("Hypothesis", &B::Hypothesis).Json("hypothesis");
    r.Field("Style", &B::Style).Json("style");
    r.Field("AssetScope", &B::AssetScope).Json("assetScope");
    r.Field("Status", &B::Status).Json("status");
    r.Field("DirectionPolicy", &B::DirectionPolicy).Json("directionPolicy");
    r.Field("Color", &B::Color).Json("color");
    if constexpr (kUpdate) r.Field("Archived", &B::Archived).Json("archived");
  }
};
using StrategyBody = StrategyBodyT<false>;
using StrategyUpdateBody = StrategyBodyT<true>;

template <bool kUpdate>
struct VersionBodyT {
  std::uint64_t ID = 0;
  std::uint64_t StrategyID = 0;
  std::string Version;
  global::Time EffectiveFrom;
  std::optional<global::Time> EffectiveTo;
  std::string ChangeSummary;
  std::vector<SchemaItem> ChecklistTemplate;
  std::vector<SchemaItem> ReviewPromptAppend;
  std::vector<SchemaItem> ManagementRules;
  std::string Notes;
  bool Archived = false;
  static void Describe(rec::Record<VersionBodyT>& r) {
    using B = VersionBodyT;
    r.Name(kUpdate ? "journal.strategyVersionUpdateBody" : "journal.strategyVersionCreateBody");
    if constexpr (kUpdate) {
      r.Field("ID", &B::ID).Json("id").Rules("required");
    } else {
      r.Field("StrategyID", &B::StrategyID).Json("strategyId").Rules("required");
    }
    r.Field("Version", &B::Version).Json("version").Rules("required");
    r.Field("EffectiveFrom", &B::EffectiveFrom).Json("effectiveFrom");
    r.Field("EffectiveTo", &B::EffectiveTo).Json("effectiveTo");
    r.Field("ChangeSummary", &B::ChangeSummary).Json("changeSummary");
    r.Field("ChecklistTemplate", &B::ChecklistTemplate).Json("checklistTemplate").Rules("max=500");
    r.Field("ReviewPromptAppend", &B::ReviewPromptAppend).Json("reviewPromptAppend").Rules("max=500");
    r.Field("ManagementRules", &B::ManagementRules).Json("managementRules").Rules("max=500");
    r.Field("Notes", &B::Notes).Json("notes");
    if constexpr (kUpdate) r.Field("Archived", &B::Archived).Json("archived");
  }
};
using VersionCreateBody = VersionBodyT<false>;
using VersionUpdateBody = VersionBodyT<true>;

struct EvaluationBody {
  std::uint64_t PositionID = 0;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::string RuleHits;
  std::string RuleBreaks;
  static void Describe(rec::Record<EvaluationBody>& r) {
    using B = EvaluationBody;
    r.Name("journal.evaluationBody");
    r.Field("PositionID", &B::PositionID).Json("positionId").Rules("required");
    r.Field("StrategyID", &B::StrategyID).Json("strategyId");
    r.Field("StrategyVersionID", &B::StrategyVersionID).Json("strategyVersionId");
    r.Field("SetupPatternID", &B::SetupPatternID).Json("setupPatternId");
    r.Field("RuleHits", &B::RuleHits).Json("ruleHits");
    r.Field("RuleBreaks", &B::RuleBreaks).Json("ruleBreaks");
  }
};

struct PositionIDBody {
  std::uint64_t PositionID = 0;
  static void Describe(rec::Record<PositionIDBody>& r) {
    r.Name("journal.positionIdBody");
    r.Field("PositionID", &PositionIDBody::PositionID).Json("positionId").Rules("required");
  }
};

// Runs the secondary statements of a cascade: their failures do not stop
// it (only the final deletion decides), but they are logged.
void Secondary(const db::DB& tx, std::string_view sql, const db::Args& args) {
  if (auto r = tx.Exec(sql, args); !r.ok()) Log().Warnf("cascade step failed: %v", r.error());
}

}  // namespace

void JournalApp::ListStrategies(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto list = h.Find<Strategy>("user_id = ?", {uid}, {.order = "archived ASC, name ASC, id ASC"});
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list strategies", list.error());
    return;
  }
  std::map<std::uint64_t, StrategyVersion> latest;
  if (!list->empty()) {
    std::vector<std::uint64_t> ids;
    for (const Strategy& s : *list) ids.push_back(s.ID);
    // The latest version is the newest one not archived, by ID.
    auto versions = h.Find<StrategyVersion>(
        "id IN (SELECT MAX(id) FROM journal_strategy_version WHERE user_id = ? AND strategy_id IN (?) AND archived = ? "
        "GROUP BY strategy_id)",
        {uid, db::Value(ids), false});
    if (versions.ok()) {
      for (StrategyVersion& v : *versions) latest[v.StrategyID] = std::move(v);
    }
  }
  std::vector<StrategyItem> out;
  out.reserve(list->size());
  for (Strategy& s : *list) {
    StrategyItem item{.S = std::move(s)};
    if (auto it = latest.find(item.S.ID); it != latest.end()) item.LatestVersion = std::move(it->second);
    out.push_back(std::move(item));
  }
  global::ReplyOK(c, out);
}

void JournalApp::CreateStrategy(web::Ctx& c) {
  StrategyBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (internal::AtLimit<Strategy>(c, h, "user_id = ?", {uid}, kMaxStrategies,
                                  global::Sprintf("At most %d strategies", kMaxStrategies))) {
    return;
  }
  const global::Time now = global::Time::Now();
  Strategy s{.UserID = uid, .Name = body.Name, .Code = body.Code, .Description = body.Description,
             .Hypothesis = body.Hypothesis, .Style = body.Style, .AssetScope = body.AssetScope,
             .Status = body.Status.empty() ? "active" : body.Status,
             .DirectionPolicy = body.DirectionPolicy.empty() ? "both" : body.DirectionPolicy, .Color = body.Color,
             .Archived = body.Archived, .Created = now, .Updated = now};
  if (auto err = h.Insert(s)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create strategy", err);
    return;
  }
  StrategyVersion v{.UserID = uid, .StrategyID = s.ID, .Version = "v1", .EffectiveFrom = s.Created, .Created = now,
                    .Updated = now};
  if (auto err = h.Insert(v)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create initial strategy version", err);
    return;
  }
  internal::Notify(c, uid, kStrategiesUpdated);
  internal::Notify(c, uid, kVersionsUpdated);
  global::ReplyOK(c, s);
}

void JournalApp::UpdateStrategy(web::Ctx& c) {
  StrategyUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto strategies = internal::Own<Strategy>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                            "Strategy not found", kStrategiesUpdated);
  auto s = strategies.Patch(body.ID,
                            {"Name", "Code", "Description", "Hypothesis", "Style", "AssetScope", "Status",
                             "DirectionPolicy", "Color", "Archived", "Updated"},
                            [&](Strategy& s) {
                              s.Name = body.Name;
                              s.Code = body.Code;
                              s.Description = body.Description;
                              s.Hypothesis = body.Hypothesis;
                              s.Style = body.Style;
                              s.AssetScope = body.AssetScope;
                              if (!body.Status.empty()) s.Status = body.Status;
                              if (!body.DirectionPolicy.empty()) s.DirectionPolicy = body.DirectionPolicy;
                              s.Color = body.Color;
                              s.Archived = body.Archived;
                              s.Updated = global::Time::Now();
                            });
  if (!s.ok()) return internal::ReplyOwnedError(c, s.error(), "Failed to update strategy");
  global::ReplyOK(c, *s);
}

void JournalApp::DeleteStrategy(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto strategies =
      internal::Own<Strategy>(c, store_.WithContext(c.Context()), uid, "Strategy not found", kStrategiesUpdated);
  auto s = strategies.Delete(body.ID, [uid](const db::DB& tx, const Strategy& s) -> global::Error {
    Secondary(tx,
              "UPDATE journal_position SET strategy_id = 0, strategy_version_id = 0, setup_pattern_id = 0 WHERE "
              "user_id = ? AND strategy_id = ?",
              {uid, s.ID});
    Secondary(tx, "DELETE FROM journal_setup_pattern WHERE user_id = ? AND strategy_id = ?", {uid, s.ID});
    Secondary(tx, "DELETE FROM journal_strategy_version WHERE user_id = ? AND strategy_id = ?", {uid, s.ID});
    return {};
  });
  if (!s.ok()) return internal::ReplyOwnedError(c, s.error(), "Failed to delete strategy");
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::ListStrategyVersions(web::Ctx& c) {
  internal::ReplyStrategyChildren<StrategyVersion>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                                   "effective_from ASC, id ASC", "Failed to list strategy versions");
}

void JournalApp::CreateStrategyVersion(web::Ctx& c) {
  VersionCreateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = internal::LoadOwn<Strategy>(c, h, body.StrategyID, uid, "Strategy not found",
                                       "Failed to create strategy version");
  if (!s) return;
  if (internal::AtLimit<StrategyVersion>(
          c, h, "strategy_id = ? AND user_id = ?", {s->ID, uid}, kMaxVersionsPerStrategy,
          global::Sprintf("At most %d versions per strategy", kMaxVersionsPerStrategy))) {
    return;
  }
  const global::Time now = global::Time::Now();
  StrategyVersion v{.UserID = uid, .StrategyID = s->ID, .Version = body.Version,
                    .EffectiveFrom = body.EffectiveFrom.IsZero() ? now : body.EffectiveFrom,
                    .EffectiveTo = body.EffectiveTo, .ChangeSummary = body.ChangeSummary,
                    .ChecklistTemplate = body.ChecklistTemplate, .ReviewPromptAppend = body.ReviewPromptAppend,
                    .ManagementRules = body.ManagementRules, .Notes = body.Notes, .Created = now, .Updated = now};
  internal::ReplyCreated(c, internal::Own<StrategyVersion>(c, h, uid, "Strategy version not found", kVersionsUpdated),
                         v, "Failed to create strategy version");
}

void JournalApp::UpdateStrategyVersion(web::Ctx& c) {
  VersionUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto versions = internal::Own<StrategyVersion>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                                 "Strategy version not found", kVersionsUpdated);
  auto v = versions.Patch(body.ID,
                          {"Version", "EffectiveTo", "EffectiveFrom", "ChangeSummary", "ChecklistTemplate",
                           "ReviewPromptAppend", "ManagementRules", "Notes", "Archived", "Updated"},
                          [&](StrategyVersion& v) {
                            v.Version = body.Version;
                            v.EffectiveTo = body.EffectiveTo;
                            if (!body.EffectiveFrom.IsZero()) v.EffectiveFrom = body.EffectiveFrom;
                            v.ChangeSummary = body.ChangeSummary;
                            v.ChecklistTemplate = body.ChecklistTemplate;
                            v.ReviewPromptAppend = body.ReviewPromptAppend;
                            v.ManagementRules = body.ManagementRules;
                            v.Notes = body.Notes;
                            v.Archived = body.Archived;
                            v.Updated = global::Time::Now();
                          });
  if (!v.ok()) return internal::ReplyOwnedError(c, v.error(), "Failed to update strategy version");
  global::ReplyOK(c, *v);
}

void JournalApp::DeleteStrategyVersion(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto versions = internal::Own<StrategyVersion>(c, store_.WithContext(c.Context()), uid,
                                                 "Strategy version not found", kVersionsUpdated);
  auto v = versions.Delete(body.ID, [uid](const db::DB& tx, const StrategyVersion& v) -> global::Error {
    // The version's patterns go with it; positions lose them and the version.
    const std::string patterns =
        "SELECT id FROM journal_setup_pattern WHERE user_id = ? AND strategy_version_id = ?";
    Secondary(tx, "UPDATE journal_position SET setup_pattern_id = 0 WHERE user_id = ? AND setup_pattern_id IN (" +
                      patterns + ")",
              {uid, uid, v.ID});
    Secondary(tx, "UPDATE journal_position SET strategy_version_id = 0 WHERE user_id = ? AND strategy_version_id = ?",
              {uid, v.ID});
    Secondary(tx, "DELETE FROM journal_setup_pattern WHERE user_id = ? AND strategy_version_id = ?", {uid, v.ID});
    return {};
  });
  if (!v.ok()) return internal::ReplyOwnedError(c, v.error(), "Failed to delete strategy version");
  internal::Notify(c, uid, kPatternsUpdated);
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::GetStrategyEvaluation(web::Ctx& c) {
  const std::uint64_t id = internal::PathID(c);
  if (id == 0) {
    internal::Invalid(c, "Missing position ID");
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (!internal::Owns<Position>(h, id, uid)) {
    NotFound(c, "Position not found");
    return;
  }
  auto e = h.First<StrategyEvaluation>("position_id = ? AND user_id = ?", {id, uid});
  if (!e.ok()) {
    global::ReplyOK(c);
    return;
  }
  global::ReplyOK(c, *e);
}

void JournalApp::SaveStrategyEvaluation(web::Ctx& c) {
  EvaluationBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (!internal::Owns<Position>(h, body.PositionID, uid)) {
    NotFound(c, "Position not found");
    return;
  }
  if (!internal::CheckAttribution(c, h, uid, body.StrategyID, body.StrategyVersionID, body.SetupPatternID)) return;
  const global::Time now = global::Time::Now();
  auto found = h.First<StrategyEvaluation>("position_id = ? AND user_id = ?", {body.PositionID, uid});
  const bool fresh = !found.ok();
  StrategyEvaluation e = fresh ? StrategyEvaluation{.UserID = uid, .PositionID = body.PositionID, .Created = now}
                               : std::move(found).value();
  e.StrategyID = body.StrategyID;
  e.StrategyVersionID = body.StrategyVersionID;
  e.SetupPatternID = body.SetupPatternID;
  e.RuleHits = body.RuleHits;
  e.RuleBreaks = body.RuleBreaks;
  e.Updated = now;
  global::Error err;
  if (fresh) {
    err = h.Insert(e);
  } else if (auto n = h.Update(e); !n.ok()) {
    err = n.error();
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save strategy evaluation", err);
    return;
  }
  internal::Notify(c, uid, kEvaluationsUpdated);
  global::ReplyOK(c, e);
}

void JournalApp::DeleteStrategyEvaluation(web::Ctx& c) {
  PositionIDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto e = h.First<StrategyEvaluation>("position_id = ? AND user_id = ?", {body.PositionID, uid});
  if (!e.ok()) {
    if (e.error().Is(global::errs::kNotFound)) {
      NotFound(c, "Strategy evaluation not found", e.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete strategy evaluation", e.error());
    }
    return;
  }
  if (auto r = h.Exec("DELETE FROM journal_strategy_evaluation WHERE id = ? AND user_id = ?", {e->ID, uid}); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete strategy evaluation", r.error());
    return;
  }
  internal::Notify(c, uid, kEvaluationsUpdated);
  global::ReplyOK(c);
}

}  // namespace journal
