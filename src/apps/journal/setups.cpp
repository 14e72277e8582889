// Setups (trades planned before they happen, linked to the position that
// resulted, expired by a sweep when their time passes while still planned)
// and the setup patterns of a strategy.

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/internal/paged.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "querybuilder/querybuilder.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace journal {
namespace {

using internal::IDBody;
using internal::NotFound;
using types::Decimal;
using types::Position;
using SetupRec = types::Setup;
using types::SetupPattern;
using types::SetupTag;
using types::Tag;

constexpr std::string_view kSetupsUpdated = "journal-setups-updated";
constexpr std::string_view kPositionsUpdated = "journal-positions-updated";
constexpr std::string_view kPatternsUpdated = "journal-setup-patterns-updated";
constexpr std::string_view kSweepTaskID = "journal-setup-expiry-sweep";
constexpr std::string_view kPlanned = "planned";

/// Setups one user may keep, and patterns one strategy may have.
constexpr std::int64_t kMaxSetups = 10000;
constexpr std::int64_t kMaxPatternsPerStrategy = 500;

const querybuilder::QueryBuilder& ListBuilder() {
  static const querybuilder::QueryBuilder b = [] {
    querybuilder::QueryBuilder q;
    q.AddField("symbol", {"=", "LIKE", "IN"});
    for (const char* f : {"direction", "state", "strategy_id", "strategy_version_id", "setup_pattern_id",
                          "account_ref_target"}) {
      q.AddField(f, {"=", "IN"});
    }
    q.AddField("position_id", {"="});
    q.AddField("created", {">=", "<=", ">", "<"});
    q.AddField("expires_at", {">=", "<=", ">", "<"});
    for (const char* f : {"created", "symbol", "state", "expires_at"}) q.AddOrderField(f);
    return q;
  }();
  return b;
}

struct SetupList {
  using Row = SetupRec;
  using Link = SetupTag;
  static constexpr const char* kLinkColumn = "setup_id";
  static constexpr auto kLinkParent = &SetupTag::SetupID;
  static constexpr const char* kRequestName = "journal.listSetupsRequest";
  static constexpr const char* kItemName = "journal.setupListItem";
  static constexpr const char* kResponseName = "journal.listSetupsResponse";
  static constexpr bool kSavedView = false;
};

template <bool kUpdate>
struct SetupBodyT {
  std::uint64_t ID = 0;
  std::string Symbol;
  std::string Direction;
  std::string AccountRefTarget;
  Decimal EntryZoneLow;
  Decimal EntryZoneHigh;
  Decimal PlannedSL;
  Decimal PlannedTP;
  std::string PlannedExits;
  std::string Thesis;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::string PlannedVariableValues;
  std::string ChecklistState;
  std::optional<global::Time> ExpiresAt;
  std::vector<std::uint64_t> TagIDs;
  static void Describe(rec::Record<SetupBodyT>& r) {
    using B = SetupBodyT;
    r.Name(kUpdate ? "journal.setupUpdateBody" : "journal.setupCreateBody");
    if constexpr (kUpdate) {
      r.Field("ID", &B::ID).Json("id").Rules("required");
      r.Field("Direction", &B::Direction).Json("direction");
    } else {
      r.Field("Direction", &B::Direction).Json("direction").Rules("required");
    }
    r.Field("Symbol", &B::Symbol).Json("symbol");
    r.Field("AccountRefTarget", &B::AccountRefTarget).Json("accountRefTarget");
    r.Field("EntryZoneLow", &B::EntryZoneLow).Json("entryZoneLow");
    r.Field("EntryZoneHigh", &B::EntryZoneHigh).Json("entryZoneHigh");
    r.Field("PlannedSL", &B::PlannedSL).Json("plannedSL");
    r.Field("PlannedTP", &B::PlannedTP).Json("plannedTP");
    r.Field("PlannedExits", &B::PlannedExits).Json("plannedExits");
    r.Field("Thesis", &B::Thesis).Json("thesis");
    r.Field("StrategyID", &B::StrategyID).Json("strategyId");
    r.Field("StrategyVersionID", &B::StrategyVersionID).Json("strategyVersionId");
    r.Field("SetupPatternID", &B::SetupPatternID).Json("setupPatternId");
    r.Field("PlannedVariableValues", &B::PlannedVariableValues).Json("plannedVariableValues");
    r.Field("ChecklistState", &B::ChecklistState).Json("checklistState");
    r.Field("ExpiresAt", &B::ExpiresAt).Json("expiresAt");
    r.Field("TagIDs", &B::TagIDs).Json("tagIds").Rules("max=1000");
  }
};
using SetupCreateBody = SetupBodyT<false>;
using SetupUpdateBody = SetupBodyT<true>;

struct SetupStateBody {
  std::uint64_t ID = 0;
  std::string State;
  static void Describe(rec::Record<SetupStateBody>& r) {
    r.Name("journal.setupStateBody");
    r.Field("ID", &SetupStateBody::ID).Json("id").Rules("required");
    r.Field("State", &SetupStateBody::State).Json("state").Rules("required,max=64");
  }
};

struct SetupTagsBody {
  std::uint64_t ID = 0;
  std::vector<std::uint64_t> TagIDs;
  static void Describe(rec::Record<SetupTagsBody>& r) {
    r.Name("journal.setupTagsBody");
    r.Field("ID", &SetupTagsBody::ID).Json("id").Rules("required");
    r.Field("TagIDs", &SetupTagsBody::TagIDs).Json("tagIds").Rules("max=1000");
  }
};

struct LinkBody {
  std::uint64_t SetupID = 0;
  std::uint64_t PositionID = 0;
  static void Describe(rec::Record<LinkBody>& r) {
    r.Name("journal.setupLinkBody");
    r.Field("SetupID", &LinkBody::SetupID).Json("setupId").Rules("required");
    r.Field("PositionID", &LinkBody::PositionID).Json("positionId").Rules("required");
  }
};

struct UnlinkBody {
  std::uint64_t SetupID = 0;
  static void Describe(rec::Record<UnlinkBody>& r) {
    r.Name("journal.setupUnlinkBody");
    r.Field("SetupID", &UnlinkBody::SetupID).Json("setupId").Rules("required");
  }
};

template <bool kUpdate>
struct PatternBodyT {
  std::uint64_t ID = 0;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::string Name;
  std::string Direction;
  std::string TriggerConditions;
  std::string EntryModel;
  std::string StopModel;
  std::string TargetModel;
  std::string RegimeFilters;
  std::string DefaultVariableValues;
  std::string TimeframePattern;
  std::string TimeframeTrigger;
  bool Active = false;
  std::int64_t SortOrder = 0;
  static void Describe(rec::Record<PatternBodyT>& r) {
    using B = PatternBodyT;
    r.Name(kUpdate ? "journal.setupPatternUpdateBody" : "journal.setupPatternCreateBody");
    if constexpr (kUpdate) {
      r.Field("ID", &B::ID).Json("id").Rules("required");
    } else {
      r.Field("StrategyID", &B::StrategyID).Json("strategyId").Rules("required");
    }
    r.Field("StrategyVersionID", &B::StrategyVersionID).Json("strategyVersionId");
    r.Field("Name", &B::Name).Json("name").Rules("required");
    r.Field("Direction", &B::Direction).Json("direction");
    r.Field("TriggerConditions", &B::TriggerConditions).Json("triggerConditions");
    r.Field("EntryModel", &B::EntryModel).Json("entryModel");
    r.Field("StopModel", &B::StopModel).Json("stopModel");
    r.Field("TargetModel", &B::TargetModel).Json("targetModel");
    r.Field("RegimeFilters", &B::RegimeFilters).Json("regimeFilters");
    r.Field("DefaultVariableValues", &B::DefaultVariableValues).Json("defaultVariableValues");
    r.Field("TimeframePattern", &B::TimeframePattern).Json("timeframePattern");
    r.Field("TimeframeTrigger", &B::TimeframeTrigger).Json("timeframeTrigger");
    if constexpr (kUpdate) r.Field("Active", &B::Active).Json("active");
    r.Field("SortOrder", &B::SortOrder).Json("sortOrder");
  }
};
using PatternCreateBody = PatternBodyT<false>;
using PatternUpdateBody = PatternBodyT<true>;

void Notify(web::Ctx& c, std::uint64_t uid) { internal::Notify(c, uid, kSetupsUpdated); }

template <class B>
void CopyBody(SetupRec& s, const B& b) {
  s.Symbol = b.Symbol;
  s.Direction = b.Direction;
  s.AccountRefTarget = b.AccountRefTarget;
  s.EntryZoneLow = b.EntryZoneLow;
  s.EntryZoneHigh = b.EntryZoneHigh;
  s.PlannedSL = b.PlannedSL;
  s.PlannedTP = b.PlannedTP;
  s.PlannedExits = b.PlannedExits;
  s.Thesis = b.Thesis;
  s.StrategyID = b.StrategyID;
  s.StrategyVersionID = b.StrategyVersionID;
  s.SetupPatternID = b.SetupPatternID;
  s.PlannedVariableValues = b.PlannedVariableValues;
  s.ChecklistState = b.ChecklistState;
  s.ExpiresAt = b.ExpiresAt;
}

// Replaces the setup's tag links (internal::ReplaceTags). A setup's tags
// go along with its write: a failure is logged, not answered.
void ReplaceSetupTags(const db::DB& h, std::uint64_t uid, std::uint64_t setup_id,
                      const std::vector<std::uint64_t>& tag_ids) {
  if (auto err = internal::ReplaceTags<SetupList>(h, uid, setup_id, tag_ids)) {
    Log().Warnf("failed to replace the tags of setup %d: %v", setup_id, err);
  }
}

std::optional<SetupRec> LoadSetup(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                               std::string_view failure) {
  return internal::LoadOwn<SetupRec>(c, h, id, uid, "Setup not found", failure);
}

// The update chain of every setup handler (internal::UpdateOwn).
template <class Change>
std::optional<SetupRec> UpdateSetupWith(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                                        std::string_view failure, Change&& change) {
  return internal::UpdateOwn<SetupRec>(c, h, id, uid, "Setup not found", failure, std::forward<Change>(change));
}

}  // namespace

void JournalApp::ListSetups(web::Ctx& c) {
  internal::PageRequest<SetupList> body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto q = ListBuilder().NewQuery();
  q.SetLikeContainsMode(true);
  q.SetDialect(std::string(h.DialectName()));
  querybuilder::QueryRequest req = body.TakeQuery();
  internal::StoredTimeValues(req.FilterGroup, {"created", "expires_at"});
  q.SetRequest(std::move(req));
  auto where = q.BuildWhereClause();
  if (!where.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to build query", where.error());
    return;
  }
  querybuilder::WhereClause all = internal::UserRows(uid, *where);
  if (!body.TagIDs.empty()) {
    all.sql += " AND (id IN (SELECT setup_id FROM journal_setup_tag WHERE tag_id IN (?)))";
    all.args.push_back(db::Value(body.TagIDs));
  }
  global::Result<std::string> order = q.BuildOrderClause();
  if (order.ok()) order = (order->empty() ? std::string("created DESC") : *order) + ", id DESC";
  internal::ReplyPage<SetupList>(c, h, uid, all, order, body.Page, body.PageSize,
                                 {.count = "Failed to count setups",
                                  .order = "Failed to build order clause",
                                  .fetch = "Failed to list setups"});
}

void JournalApp::GetSetup(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = LoadSetup(c, h, internal::PathID(c), uid, "Setup not found");
  if (!s) return;
  internal::TaggedItem<SetupList> item{.Row = std::move(*s)};
  item.Tags = internal::TagsOn<SetupList>(h, item.Row.ID, uid);
  global::ReplyOK(c, item);
}

void JournalApp::CreateSetup(web::Ctx& c) {
  SetupCreateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (internal::AtLimit<SetupRec>(c, h, "user_id = ?", {uid}, kMaxSetups,
                                  global::Sprintf("At most %d setups", kMaxSetups))) {
    return;
  }
  const global::Time now = global::Time::Now();
  SetupRec s{.UserID = uid, .Created = now, .Updated = now};
  CopyBody(s, body);
  if (auto err = h.Insert(s)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create setup", err);
    return;
  }
  if (!body.TagIDs.empty()) ReplaceSetupTags(h, uid, s.ID, body.TagIDs);
  Notify(c, uid);
  global::ReplyOK(c, s);
}

void JournalApp::UpdateSetup(web::Ctx& c) {
  SetupUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = UpdateSetupWith(c, h, body.ID, uid, "Failed to update setup", [&](SetupRec& row) { CopyBody(row, body); });
  if (!s) return;
  ReplaceSetupTags(h, uid, s->ID, body.TagIDs);
  Notify(c, uid);
  global::ReplyOK(c, *s);
}

void JournalApp::SetSetupState(web::Ctx& c) {
  SetupStateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = UpdateSetupWith(c, h, body.ID, uid, "Failed to update setup state",
                           [&](SetupRec& row) { row.State = body.State; });
  if (!s) return;
  Notify(c, uid);
  global::ReplyOK(c, *s);
}

void JournalApp::SetSetupTags(web::Ctx& c) {
  SetupTagsBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (!internal::Owns<SetupRec>(h, body.ID, uid)) {
    NotFound(c, "Setup not found");
    return;
  }
  ReplaceSetupTags(h, uid, body.ID, body.TagIDs);
  Notify(c, uid);
  global::ReplyOK(c);
}

void JournalApp::LinkSetupPosition(web::Ctx& c) {
  LinkBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  std::optional<Position> p;
  // The setup hands over only the plan values the position lacks.
  std::string set = "setup_id = ?";
  db::Args args;
  auto s = UpdateSetupWith(c, h, body.SetupID, uid, "Failed to update setup", [&](SetupRec& row) {
    p = internal::LoadOwn<Position>(c, h, body.PositionID, uid, "Position not found", "Failed to update position");
    if (!p) return false;
    row.PositionID = p->ID;
    row.State = "triggered";
    args.push_back(row.ID);
    auto take = [&](const char* column, db::Value v) {
      set += std::string(", ") + column + " = ?";
      args.push_back(std::move(v));
    };
    if (p->PlannedSL.IsZero() && !row.PlannedSL.IsZero()) take("planned_sl", row.PlannedSL);
    if (p->PlannedTP.IsZero() && !row.PlannedTP.IsZero()) take("planned_tp", row.PlannedTP);
    if (p->StrategyID == 0 && row.StrategyID != 0) take("strategy_id", row.StrategyID);
    if (p->StrategyVersionID == 0 && row.StrategyVersionID != 0) take("strategy_version_id", row.StrategyVersionID);
    if (p->SetupPatternID == 0 && row.SetupPatternID != 0) take("setup_pattern_id", row.SetupPatternID);
    if (p->ExecutionVariableValues.empty() && !row.PlannedVariableValues.empty()) {
      take("execution_variable_values", row.PlannedVariableValues);
    }
    return true;
  });
  if (!s) return;
  args.push_back(p->ID);
  args.push_back(uid);
  if (auto r = h.Exec("UPDATE journal_position SET " + set + " WHERE id = ? AND user_id = ?", args); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update position", r.error());
    return;
  }
  Notify(c, uid);
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::UnlinkSetupPosition(web::Ctx& c) {
  UnlinkBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  std::uint64_t linked = 0;
  auto s = UpdateSetupWith(c, h, body.SetupID, uid, "Failed to unlink setup", [&](SetupRec& row) {
    linked = row.PositionID;
    row.PositionID = 0;
    row.State = std::string(kPlanned);
  });
  if (!s) return;
  if (linked != 0) {
    if (auto r = h.Exec("UPDATE journal_position SET setup_id = 0 WHERE id = ? AND user_id = ? AND setup_id = ?",
                        {linked, uid, s->ID});
        !r.ok()) {
      Log().Warnf("failed to clear the setup of position %d: %v", linked, r.error());
    }
  }
  Notify(c, uid);
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::DeleteSetup(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = LoadSetup(c, h, body.ID, uid, "Failed to delete setup");
  if (!s) return;
  if (auto r = h.Exec("DELETE FROM journal_setup_tag WHERE setup_id = ?", {s->ID}); !r.ok()) {
    Log().Warnf("failed to clear the tags of setup %d: %v", s->ID, r.error());
  }
  if (s->PositionID != 0) {
    if (auto r = h.Exec("UPDATE journal_position SET setup_id = 0 WHERE id = ? AND user_id = ? AND setup_id = ?",
                        {s->PositionID, uid, s->ID});
        !r.ok()) {
      Log().Warnf("failed to clear the setup of position %d: %v", s->PositionID, r.error());
    }
  }
  if (auto r = h.Exec("DELETE FROM journal_setup WHERE id = ? AND user_id = ?", {s->ID, uid}); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete setup", r.error());
    return;
  }
  Notify(c, uid);
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

void JournalApp::ListSetupPatterns(web::Ctx& c) {
  internal::ReplyStrategyChildren<SetupPattern>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                                "sort_order ASC, name ASC, id ASC", "Failed to list setup patterns");
}

void JournalApp::CreateSetupPattern(web::Ctx& c) {
  PatternCreateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto s = internal::LoadOwn<types::Strategy>(c, h, body.StrategyID, uid, "Strategy not found",
                                              "Failed to create setup pattern");
  if (!s) return;
  if (body.StrategyVersionID != 0 &&
      !internal::OwnsOfStrategy<types::StrategyVersion>(h, body.StrategyVersionID, s->ID, uid)) {
    NotFound(c, "Strategy version not found");
    return;
  }
  if (internal::AtLimit<SetupPattern>(
          c, h, "strategy_id = ? AND user_id = ?", {s->ID, uid}, kMaxPatternsPerStrategy,
          global::Sprintf("At most %d setup patterns per strategy", kMaxPatternsPerStrategy))) {
    return;
  }
  const global::Time now = global::Time::Now();
  SetupPattern p{.UserID = uid, .StrategyID = s->ID, .StrategyVersionID = body.StrategyVersionID, .Name = body.Name,
                 .Direction = body.Direction.empty() ? "both" : body.Direction,
                 .TriggerConditions = body.TriggerConditions, .EntryModel = body.EntryModel,
                 .StopModel = body.StopModel, .TargetModel = body.TargetModel, .RegimeFilters = body.RegimeFilters,
                 .DefaultVariableValues = body.DefaultVariableValues, .TimeframePattern = body.TimeframePattern,
                 .TimeframeTrigger = body.TimeframeTrigger, .Active = true, .SortOrder = body.SortOrder,
                 .Created = now, .Updated = now};
  internal::ReplyCreated(c, internal::Own<SetupPattern>(c, h, uid, "Setup pattern not found", kPatternsUpdated), p,
                         "Failed to create setup pattern");
}

void JournalApp::UpdateSetupPattern(web::Ctx& c) {
  PatternUpdateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto patterns = internal::Own<SetupPattern>(c, store_.WithContext(c.Context()), uid, "Setup pattern not found",
                                              kPatternsUpdated);
  auto p = patterns.Patch(
      body.ID,
      {"StrategyVersionID", "Name", "Direction", "TriggerConditions", "EntryModel", "StopModel", "TargetModel",
       "RegimeFilters", "DefaultVariableValues", "TimeframePattern", "TimeframeTrigger", "Active", "SortOrder",
       "Updated"},
      [&](SetupPattern& p) -> global::Error {
        // A version of the pattern's own strategy only.
        if (body.StrategyVersionID != 0 && !internal::OwnsOfStrategy<types::StrategyVersion>(
                                               patterns.Handle(), body.StrategyVersionID, p.StrategyID, uid)) {
          return global::NewExtError(global::kCodeNotFound, {}, "Strategy version not found");
        }
        p.StrategyVersionID = body.StrategyVersionID;
        p.Name = body.Name;
        if (!body.Direction.empty()) p.Direction = body.Direction;
        p.TriggerConditions = body.TriggerConditions;
        p.EntryModel = body.EntryModel;
        p.StopModel = body.StopModel;
        p.TargetModel = body.TargetModel;
        p.RegimeFilters = body.RegimeFilters;
        p.DefaultVariableValues = body.DefaultVariableValues;
        p.TimeframePattern = body.TimeframePattern;
        p.TimeframeTrigger = body.TimeframeTrigger;
        p.Active = body.Active;
        p.SortOrder = body.SortOrder;
        p.Updated = global::Time::Now();
        return {};
      });
  if (!p.ok()) return internal::ReplyOwnedError(c, p.error(), "Failed to update setup pattern");
  global::ReplyOK(c, *p);
}

void JournalApp::DeleteSetupPattern(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto patterns = internal::Own<SetupPattern>(c, store_.WithContext(c.Context()), uid, "Setup pattern not found",
                                              kPatternsUpdated);
  auto p = patterns.Delete(body.ID, [uid](const db::DB& tx, const SetupPattern& p) -> global::Error {
    if (auto r = tx.Exec("UPDATE journal_position SET setup_pattern_id = 0 WHERE user_id = ? AND setup_pattern_id = ?",
                         {uid, p.ID});
        !r.ok()) {
      Log().Warnf("failed to detach positions from setup pattern %d: %v", p.ID, r.error());
    }
    return {};
  });
  if (!p.ok()) return internal::ReplyOwnedError(c, p.error(), "Failed to delete setup pattern");
  internal::Notify(c, uid, kPositionsUpdated);
  global::ReplyOK(c);
}

global::Error RunSetupExpirySweep(const context::Context& ctx, const db::DB& store, const global::Time& now) {
  db::DB h = store.WithContext(ctx);
  const db::Args cond{std::string(kPlanned), now};
  auto users = h.Query(
      "SELECT DISTINCT user_id FROM journal_setup WHERE state = ? AND expires_at IS NOT NULL AND expires_at <= ? "
      "ORDER BY user_id",
      cond);
  if (!users.ok()) return users.error();
  if (users->empty()) return {};
  if (auto r = h.Exec("UPDATE journal_setup SET state = ?, updated = ? WHERE state = ? AND expires_at IS NOT NULL AND "
                      "expires_at <= ?",
                      {"expired", now, std::string(kPlanned), now});
      !r.ok()) {
    return r.error();
  }
  for (const auto& row : users->rows) {
    if (ctx.IsDone()) return ctx.Err();
    (void)ws::UserMsg{.UserIDs = {static_cast<std::uint64_t>(row[0].Int())}, .Event = std::string(kSetupsUpdated)}
        .Send();
  }
  Log().Infof("setup expiry sweep: expired setups for %d user(s)", users->size());
  return {};
}

global::Error JournalApp::RegisterSetupExpirySweep() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) return global::Error::New("failed to register setup expiry callback: no scheduler");
  if (auto err = s->RegisterCallback(std::string(kSweepTaskID),
                                     [this](const context::Context& ctx, const std::string&,
                                            const scheduler::TaskData&) -> global::Error {
                                       return RunSetupExpirySweep(ctx, store_, global::Time::Now());
                                     })) {
    return global::Errorf("failed to register setup expiry callback: %w", err);
  }
  if (auto err = scheduler::CreateTaskRetrying([s] {
        return s->CreateRepeatingTaskWithInterval(std::string(kSweepTaskID), "Journal: Setup Expiry Sweep",
                                                  std::chrono::seconds(600),
                                                  {scheduler::WithLocking(true), scheduler::WithImmediate(true)});
      })) {
    return global::Errorf("failed to register setup expiry task: %w", err);
  }
  return {};
}

}  // namespace journal
