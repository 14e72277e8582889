// Position routes: the filtered list page by page, one position with its
// fills and tags, and what the user owns on a position (notes, exclusion,
// reviewed flag, tags, strategy attribution, mark). Only hand-entered
// positions can be deleted; synced ones come back from their fills.

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/internal/paged.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "apps/journal/views.hpp"
#include "global/readjson.hpp"
#include "querybuilder/querybuilder.hpp"
#include "session/session.hpp"

namespace journal {

using types::Execution;
using types::Position;
using types::Tag;

global::Error DeletePositionArtifactsTx(const db::DB& tx, std::uint64_t uid, const std::vector<std::uint64_t>& ids,
                                        std::vector<std::string>* image_files) {
  if (ids.empty()) return {};
  const db::Value list(ids);
  if (image_files != nullptr) {
    auto rows = tx.Query("SELECT path, thumbnail_path FROM journal_screenshot WHERE user_id = ? AND attached_kind = ? "
                         "AND attached_id IN (?)",
                         {uid, "position", list});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) {
      image_files->push_back(r[0].Text());
      image_files->push_back(r[1].Text());
    }
  }
  const std::pair<const char*, db::Args> kSteps[] = {
      {"DELETE FROM journal_review_tag WHERE review_id IN (SELECT id FROM journal_review WHERE user_id = ? AND "
       "target_kind = ? AND target_id IN (?))",
       {uid, "position", list}},
      {"DELETE FROM journal_review WHERE user_id = ? AND target_kind = ? AND target_id IN (?)", {uid, "position", list}},
      {"DELETE FROM journal_screenshot WHERE user_id = ? AND attached_kind = ? AND attached_id IN (?)",
       {uid, "position", list}},
      {"DELETE FROM journal_strategy_evaluation WHERE user_id = ? AND position_id IN (?)", {uid, list}},
  };
  for (const auto& [sql, args] : kSteps) {
    if (auto r = tx.Exec(sql, args); !r.ok()) return r.error();
  }
  return {};
}

namespace {

using internal::IDBody;
using internal::NotFound;

constexpr std::string_view kPositionsUpdated = "journal-positions-updated";
constexpr std::string_view kReviewsUpdated = "journal-reviews-updated";

querybuilder::QueryBuilder MakeListBuilder(db::Dialect d) {
  querybuilder::QueryBuilder b;
  for (const char* f : {"account_label", "symbol", "base", "quote"}) b.AddField(f, {"=", "LIKE", "IN"});
  for (const char* f : {"asset_type", "direction", "status", "strategy_id"}) b.AddField(f, {"=", "IN"});
  b.AddFieldWithMapping("markedColor", "marked_color", {"=", "IN"});
  for (const char* f : {"marked", "setup_id", "trade_idea_id", "excluded_from_stats", "reviewed", "manual"}) {
    b.AddField(f, {"="});
  }
  b.AddField("opened_at", {">=", "<=", ">", "<"});
  b.AddField("closed_at", {">=", "<=", ">", "<"});
  const std::string pnl = db::NumericExpr(d, "realized_pnl_quote");
  b.AddFieldWithMapping("realized_pnl_quote", pnl, {">=", "<=", ">", "<"});
  for (const char* f : {"opened_at", "closed_at", "symbol", "account_label", "status"}) b.AddOrderField(f);
  b.AddOrderFieldWithMapping("realized_pnl_quote", pnl);
  return b;
}

// Built once per engine: the numeric cast differs between them.
const querybuilder::QueryBuilder& ListBuilder(db::Dialect d) {
  static const querybuilder::QueryBuilder sqlite = MakeListBuilder(db::Dialect::kSQLite);
  static const querybuilder::QueryBuilder pg = MakeListBuilder(db::Dialect::kPostgres);
  return d == db::Dialect::kPostgres ? pg : sqlite;
}

struct PositionList {
  using Row = Position;
  using Link = types::PositionTag;
  static constexpr const char* kLinkColumn = "position_id";
  static constexpr auto kLinkParent = &types::PositionTag::PositionID;
  static constexpr const char* kRequestName = "journal.listPositionsRequest";
  static constexpr const char* kItemName = "journal.positionListItem";
  static constexpr const char* kResponseName = "journal.listPositionsResponse";
  static constexpr bool kSavedView = true;
};

struct PositionDetail {
  Position P;
  std::vector<Execution> Executions;
  std::vector<Tag> Tags;
  static void Describe(rec::Record<PositionDetail>& r) {
    r.Name("journal.positionDetail");
    r.Field("P", &PositionDetail::P).Json("position");
    r.Field("Executions", &PositionDetail::Executions).Json("executions");
    r.Field("Tags", &PositionDetail::Tags).Json("tags");
  }
};

struct NotesBody {
  std::uint64_t ID = 0;
  std::string Notes;
  static void Describe(rec::Record<NotesBody>& r) {
    r.Field("ID", &NotesBody::ID).Json("id").Rules("required");
    r.Field("Notes", &NotesBody::Notes).Json("notes");
  }
};

struct ExclusionBody {
  std::uint64_t ID = 0;
  bool ExcludedFromStats = false;
  std::string Reason;
  static void Describe(rec::Record<ExclusionBody>& r) {
    r.Field("ID", &ExclusionBody::ID).Json("id").Rules("required");
    r.Field("ExcludedFromStats", &ExclusionBody::ExcludedFromStats).Json("excludedFromStats");
    r.Field("Reason", &ExclusionBody::Reason).Json("reason");
  }
};

struct ReviewedBody {
  std::uint64_t ID = 0;
  bool Reviewed = false;
  static void Describe(rec::Record<ReviewedBody>& r) {
    r.Field("ID", &ReviewedBody::ID).Json("id").Rules("required");
    r.Field("Reviewed", &ReviewedBody::Reviewed).Json("reviewed");
  }
};

struct PositionTagsBody {
  std::uint64_t PositionID = 0;
  std::vector<std::uint64_t> TagIDs;
  static void Describe(rec::Record<PositionTagsBody>& r) {
    r.Field("PositionID", &PositionTagsBody::PositionID).Json("positionId").Rules("required");
    r.Field("TagIDs", &PositionTagsBody::TagIDs).Json("tagIds").Rules("max=1000");
  }
};

struct StrategyBody {
  std::uint64_t ID = 0;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::string ExecutionVariableValues;
  static void Describe(rec::Record<StrategyBody>& r) {
    r.Field("ID", &StrategyBody::ID).Json("id").Rules("required");
    r.Field("StrategyID", &StrategyBody::StrategyID).Json("strategyId");
    r.Field("StrategyVersionID", &StrategyBody::StrategyVersionID).Json("strategyVersionId");
    r.Field("SetupPatternID", &StrategyBody::SetupPatternID).Json("setupPatternId");
    r.Field("ExecutionVariableValues", &StrategyBody::ExecutionVariableValues).Json("executionVariableValues");
  }
};

struct MarkBody {
  std::uint64_t ID = 0;
  std::string MarkedColor;
  static void Describe(rec::Record<MarkBody>& r) {
    r.Field("ID", &MarkBody::ID).Json("id").Rules("required");
    r.Field("MarkedColor", &MarkBody::MarkedColor).Json("markedColor").Rules("max=64");
  }
};

void Notify(web::Ctx& c, std::uint64_t uid) { internal::Notify(c, uid, kPositionsUpdated); }

// One update of the user's position; a position of no row of the user
// changes nothing and still answers success.
void UpdateOwn(web::Ctx& c, const db::DB& store, std::string_view set_sql, db::Args args, std::uint64_t id,
               std::uint64_t uid, std::string_view failure) {
  args.push_back(global::Time::Now());
  args.push_back(id);
  args.push_back(uid);
  auto r = store.WithContext(c.Context())
               .Exec("UPDATE journal_position SET " + std::string(set_sql) + ", updated = ? WHERE id = ? AND user_id = ?",
                     args);
  if (!r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, r.error());
    return;
  }
  Notify(c, uid);
  global::ReplyOK(c);
}

}  // namespace

global::Result<PositionQuery> BuildPositionListQuery(const db::DB& h, std::uint64_t uid,
                                                     const querybuilder::QueryRequest& req) {
  auto q = ListBuilder(h.GetDialect()).NewQuery();
  q.SetLikeContainsMode(true);
  q.SetDialect(std::string(h.DialectName()));
  querybuilder::QueryRequest r = req;
  internal::StoredTimeValues(r.FilterGroup, {"opened_at", "closed_at"});
  q.SetRequest(std::move(r));
  auto where = q.BuildWhereClause();
  if (!where.ok()) return where.error();
  auto order = q.BuildOrderClause();
  if (!order.ok()) return order.error();
  PositionQuery out;
  out.where = internal::UserRows(uid, *where);
  // The ID breaks ties, so that pages neither repeat nor skip rows.
  out.order = order->empty() ? "opened_at DESC, id DESC" : *order + ", id DESC";
  return out;
}

void AddPositionTagFilter(querybuilder::WhereClause& where, const std::vector<std::uint64_t>& tag_ids,
                          std::uint64_t uid) {
  if (tag_ids.empty()) return;
  where.sql += std::string(where.sql.empty() ? "" : " AND ") +
               "(id IN (SELECT pt.position_id FROM journal_position_tag AS pt JOIN journal_tag t ON t.id = pt.tag_id "
               "WHERE pt.tag_id IN (?) AND t.user_id = ?))";
  where.args.push_back(db::Value(tag_ids));
  where.args.push_back(uid);
}

void JournalApp::ListPositions(web::Ctx& c) {
  internal::PageRequest<PositionList> body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto query = BuildPositionListQuery(h, uid, body.TakeQuery());
  if (!query.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to build query", query.error());
    return;
  }
  auto view = ResolveSavedView(h, body.SavedViewID, uid);
  if (!view.ok()) {
    NotFound(c, "Saved view not found", view.error());
    return;
  }
  if (*view) ApplySavedViewFilters(query->where, **view, h.GetDialect());
  AddPositionTagFilter(query->where, body.TagIDs, uid);
  internal::ReplyPage<PositionList>(c, h, uid, query->where, query->order, body.Page, body.PageSize,
                                    {.order = "Failed to build query", .fetch = "Failed to fetch positions"});
}

void JournalApp::GetPosition(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto p = internal::LoadOwn<Position>(c, h, internal::PathID(c), uid, "Position not found", "Position not found");
  if (!p) return;
  PositionDetail out{.P = std::move(*p)};
  if (auto ex = h.Find<Execution>("position_id = ? AND user_id = ?", {out.P.ID, uid}, {.order = "executed_at ASC, id ASC"});
      ex.ok()) {
    out.Executions = std::move(ex).value();
  }
  out.Tags = internal::TagsOn<PositionList>(h, out.P.ID, uid);
  global::ReplyOK(c, out);
}

void JournalApp::ListPositionExecutions(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto ex = store_.WithContext(c.Context())
                .Find<Execution>("position_id = ? AND user_id = ?", {internal::PathID(c), uid},
                                 {.order = "executed_at ASC, id ASC"});
  global::ReplyOK(c, ex.ok() ? *ex : std::vector<Execution>{});
}

void JournalApp::UpdatePositionNotes(web::Ctx& c) {
  NotesBody body;
  if (!global::ReadJSON(c, body)) return;
  UpdateOwn(c, store_, "notes = ?", {body.Notes}, body.ID, session::GetUserID(c), "Failed to update notes");
}

void JournalApp::SetPositionExclusion(web::Ctx& c) {
  ExclusionBody body;
  if (!global::ReadJSON(c, body)) return;
  // A reason sent with the exclusion lifted is dropped.
  UpdateOwn(c, store_, "excluded_from_stats = ?, exclusion_reason = ?",
            {body.ExcludedFromStats, body.ExcludedFromStats ? body.Reason : std::string()}, body.ID,
            session::GetUserID(c), "Failed to update exclusion");
}

void JournalApp::SetPositionReviewed(web::Ctx& c) {
  ReviewedBody body;
  if (!global::ReadJSON(c, body)) return;
  UpdateOwn(c, store_, "reviewed = ?", {body.Reviewed}, body.ID, session::GetUserID(c),
            "Failed to update review state");
}

void JournalApp::SetPositionTags(web::Ctx& c) {
  PositionTagsBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (!internal::Owns<Position>(h, body.PositionID, uid)) {
    NotFound(c, "Position not found");
    return;
  }
  if (auto err = internal::ReplaceTags<PositionList>(h, uid, body.PositionID, body.TagIDs)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update tags", err);
    return;
  }
  Notify(c, uid);
  global::ReplyOK(c);
}

void JournalApp::SetPositionStrategy(web::Ctx& c) {
  StrategyBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (!internal::CheckAttribution(c, h, uid, body.StrategyID, body.StrategyVersionID, body.SetupPatternID)) return;
  const db::Dialect d = h.GetDialect();
  bool missing = false;
  // The stored version is read inside the transaction that moves the
  // counters, so two assignments at once cannot both count one move.
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto rows = tx.Query("SELECT strategy_version_id FROM journal_position WHERE id = ? AND user_id = ?" +
                             db::ForUpdate(d),
                         {body.ID, uid});
    if (!rows.ok()) return rows.error();
    if (rows->empty()) {
      missing = true;
      return global::errs::kNotFound;
    }
    const auto old_version = static_cast<std::uint64_t>(rows->rows[0][0].Int());
    if (auto r = tx.Exec("UPDATE journal_position SET strategy_id = ?, strategy_version_id = ?, setup_pattern_id = ?, "
                         "execution_variable_values = ?, updated = ? WHERE id = ? AND user_id = ?",
                         {body.StrategyID, body.StrategyVersionID, body.SetupPatternID, body.ExecutionVariableValues,
                          global::Time::Now(), body.ID, uid});
        !r.ok()) {
      return r.error();
    }
    if (old_version == body.StrategyVersionID) return {};
    if (old_version != 0) {
      if (auto r = tx.Exec("UPDATE journal_strategy_version SET position_count = " +
                               db::GreatestExpr(d, "position_count - 1", "0") + " WHERE id = ? AND user_id = ?",
                           {old_version, uid});
          !r.ok()) {
        return r.error();
      }
    }
    if (body.StrategyVersionID != 0) {
      if (auto r = tx.Exec("UPDATE journal_strategy_version SET position_count = position_count + 1 WHERE id = ? AND "
                           "user_id = ?",
                           {body.StrategyVersionID, uid});
          !r.ok()) {
        return r.error();
      }
    }
    return {};
  });
  if (missing) {
    NotFound(c, "Position not found");
    return;
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update strategy", err);
    return;
  }
  Notify(c, uid);
  global::ReplyOK(c);
}

void JournalApp::TogglePositionMark(web::Ctx& c) {
  MarkBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto p = internal::LoadOwn<Position>(c, h, body.ID, uid, "Position not found", "Failed to toggle mark");
  if (!p) return;
  // The colour it already has clears the mark; another one re-colours it.
  const bool clear = p->Marked && p->MarkedColor == body.MarkedColor;
  UpdateOwn(c, store_, "marked = ?, marked_color = ?", {!clear, clear ? std::string() : body.MarkedColor}, p->ID, uid,
            "Failed to toggle mark");
}

void JournalApp::DeletePosition(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto p = internal::LoadOwn<Position>(c, h, body.ID, uid, "Position not found", "Failed to delete position");
  if (!p) return;
  if (!p->Manual) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, {},
                                          "Only manual positions can be deleted directly. Re-aggregate or delete the "
                                          "underlying executions instead."),
                      c);
    return;
  }
  std::string_view failure = "Failed to delete position";
  std::vector<std::string> files;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.Exec("DELETE FROM journal_execution WHERE position_id = ? AND user_id = ?", {p->ID, uid}); !r.ok()) {
      failure = "Failed to delete position executions";
      return r.error();
    }
    if (auto e = DeletePositionArtifactsTx(tx, uid, {p->ID}, &files)) {
      failure = "Failed to delete position attachments";
      return e;
    }
    if (auto r = tx.Exec("DELETE FROM journal_position WHERE id = ? AND user_id = ?", {p->ID, uid}); !r.ok()) {
      failure = "Failed to delete position";
      return r.error();
    }
    failure = "Failed to delete position";
    return {};
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
    return;
  }
  // The rows are gone: their image files follow, from beneath the root only.
  internal::RemoveScreenshotFiles(screenshot_dir_, files);
  Notify(c, uid);
  internal::Notify(c, uid, kReviewsUpdated);
  global::ReplyOK(c);
}

}  // namespace journal
