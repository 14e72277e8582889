// Saved views: the user's named list filters with sort and columns, at most
// one of them the default, and the conditions a view adds to a position
// query.

#include "apps/journal/views.hpp"

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {

void SavedViewFilters::Describe(rec::Record<SavedViewFilters>& r) {
  using F = SavedViewFilters;
  r.Name("journal.SavedViewFilters");
  r.Field("Symbol", &F::Symbol).Json("symbol").OmitEmpty();
  r.Field("Direction", &F::Direction).Json("direction").OmitEmpty();
  r.Field("Status", &F::Status).Json("status").OmitEmpty().Rules("max=16");
  r.Field("Tags", &F::Tags).Json("tags").OmitEmpty().Rules("max=1000");
  r.Field("StrategyID", &F::StrategyID).Json("strategyId").OmitEmpty();
  r.Field("AccountLabel", &F::AccountLabel).Json("accountLabel").OmitEmpty();
  r.Field("AssetType", &F::AssetType).Json("assetType").OmitEmpty();
  r.Field("DateFrom", &F::DateFrom).Json("dateFrom").OmitEmpty();
  r.Field("DateTo", &F::DateTo).Json("dateTo").OmitEmpty();
  r.Field("RMultipleMin", &F::RMultipleMin).Json("rMultipleMin").OmitEmpty();
  r.Field("RMultipleMax", &F::RMultipleMax).Json("rMultipleMax").OmitEmpty();
  r.Field("PnlMin", &F::PnlMin).Json("pnlMin").OmitEmpty();
  r.Field("PnlMax", &F::PnlMax).Json("pnlMax").OmitEmpty();
  r.Field("HourOfDay", &F::HourOfDay).Json("hourOfDay").OmitEmpty().Rules("max=24");
  r.Field("DayOfWeek", &F::DayOfWeek).Json("dayOfWeek").OmitEmpty().Rules("max=7");
  r.Field("ExcludeStats", &F::ExcludeStats).Json("excludeStats").OmitEmpty();
}

void SavedViewSort::Describe(rec::Record<SavedViewSort>& r) {
  r.Name("journal.SavedViewSort");
  r.Field("Column", &SavedViewSort::Column).Json("column");
  r.Field("Direction", &SavedViewSort::Direction).Json("direction").OmitEmpty();
}

void SavedViewColumns::Describe(rec::Record<SavedViewColumns>& r) {
  r.Name("journal.SavedViewColumns");
  r.Field("IDs", &SavedViewColumns::IDs).Json("ids").Rules("max=200");
  r.Field("Ordered", &SavedViewColumns::Ordered).Json("ordered");
}

global::Result<std::optional<SavedViewFilters>> ResolveSavedView(const db::DB& h, std::uint64_t view_id,
                                                                 std::uint64_t user_id) {
  if (view_id == 0) return std::optional<SavedViewFilters>();
  auto v = h.First<types::SavedView>("id = ? AND user_id = ?", {view_id, user_id});
  if (!v.ok()) return global::Errorf("saved view %d not found for user %d: %w", view_id, user_id, v.error());
  SavedViewFilters f;
  if (v->Filters.empty()) return std::optional<SavedViewFilters>(std::move(f));
  if (auto err = rec::FromJSON(v->Filters, f)) return global::Errorf("decode saved view filters: %w", err);
  return std::optional<SavedViewFilters>(std::move(f));
}

namespace {

void And(querybuilder::WhereClause& w, const std::string& sql, db::Args args) {
  w.sql = w.sql.empty() ? "(" + sql + ")" : w.sql + " AND (" + sql + ")";
  w.args.insert(w.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
}

// 00:00 UTC of a YYYY-MM-DD day; nothing for any other form.
std::optional<global::Time> DayStart(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = global::Parse(global::kDateOnly, text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

void ApplySavedViewFilters(querybuilder::WhereClause& w, const SavedViewFilters& f, db::Dialect d) {
  if (!f.Symbol.empty()) And(w, "symbol = ?", {f.Symbol});
  if (!f.Direction.empty()) And(w, "direction = ?", {f.Direction});
  if (!f.Status.empty()) And(w, "status IN (?)", {db::Value(f.Status)});
  if (f.StrategyID && *f.StrategyID != 0) And(w, "strategy_id = ?", {*f.StrategyID});
  if (!f.AccountLabel.empty()) And(w, "account_label = ?", {f.AccountLabel});
  if (!f.AssetType.empty()) And(w, "asset_type = ?", {f.AssetType});
  if (auto from = DayStart(f.DateFrom)) And(w, "closed_at >= ?", {*from});
  if (auto to = DayStart(f.DateTo)) And(w, "closed_at < ?", {to->Add(std::chrono::hours(24))});
  const std::string r = db::NumericExpr(d, "r_multiple");
  const std::string pnl = db::NumericExpr(d, "realized_pnl_base");
  if (f.RMultipleMin) And(w, r + " >= ?", {*f.RMultipleMin});
  if (f.RMultipleMax) And(w, r + " <= ?", {*f.RMultipleMax});
  if (f.PnlMin) And(w, pnl + " >= ?", {*f.PnlMin});
  if (f.PnlMax) And(w, pnl + " <= ?", {*f.PnlMax});
  if (!f.Tags.empty()) {
    And(w, "id IN (SELECT position_id FROM journal_position_tag WHERE tag_id IN (?))", {db::Value(f.Tags)});
  }
  if (!f.HourOfDay.empty()) And(w, db::HourExpr(d, "opened_at") + " IN (?)", {db::Value(f.HourOfDay)});
  if (!f.DayOfWeek.empty()) And(w, db::WeekdayExpr(d, "opened_at") + " IN (?)", {db::Value(f.DayOfWeek)});
}

namespace {

using internal::IDBody;
using types::SavedView;

constexpr std::string_view kViewsUpdated = "journal-saved-views-updated";
/// Views one user may keep.
constexpr std::int64_t kMaxSavedViews = 200;

struct SaveViewBody {
  std::uint64_t ID = 0;
  std::string Name;
  std::optional<SavedViewFilters> Filters;
  std::optional<SavedViewSort> Sort;
  std::optional<SavedViewColumns> Columns;
  bool IsDefault = false;
  static void Describe(rec::Record<SaveViewBody>& r) {
    r.Name("journal.saveSavedViewRequest");
    r.Field("ID", &SaveViewBody::ID).Json("id");
    r.Field("Name", &SaveViewBody::Name).Json("name").Rules("required,max=200");
    r.Field("Filters", &SaveViewBody::Filters).Json("filters");
    r.Field("Sort", &SaveViewBody::Sort).Json("sort");
    r.Field("Columns", &SaveViewBody::Columns).Json("columns");
    r.Field("IsDefault", &SaveViewBody::IsDefault).Json("isDefault");
  }
};

// Writes the JSON text of each record given; absent ones keep the column.
void SetPayloads(SavedView& v, const SaveViewBody& b) {
  if (b.Filters) v.Filters = rec::ToJSON(*b.Filters);
  if (b.Sort) v.Sort = rec::ToJSON(*b.Sort);
  if (b.Columns) v.Columns = rec::ToJSON(*b.Columns);
}

// Clears the default flag of the user's other views when `v` is to be the
// default, inside the caller's transaction.
global::Error EnforceSingleDefaultTx(const db::DB& tx, std::uint64_t uid, bool is_default,
                                     std::optional<std::uint64_t> spare) {
  if (!is_default) return {};
  auto r = spare ? tx.Exec("UPDATE journal_saved_view SET is_default = ? WHERE user_id = ? AND is_default = ? "
                           "AND id != ?",
                           {false, uid, true, *spare})
                 : tx.Exec("UPDATE journal_saved_view SET is_default = ? WHERE user_id = ? AND is_default = ?",
                           {false, uid, true});
  return r.ok() ? global::Error{} : r.error();
}

// A failure inside a transaction, with the sentence its reply carries.
struct TxFailure {
  std::string_view sentence;
  global::Error cause;
};

std::optional<SavedView> LoadView(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                                  std::string_view failure) {
  return internal::LoadOwn<SavedView>(c, h, id, uid, "Saved view not found", failure);
}

// The sentences of a failed view write: the insert or update itself, and a
// commit that fails after both steps went through.
struct ViewWriteFailures {
  std::string_view write;
  std::string_view commit;
};

// Inserts `v` (no ID yet) or updates it in one transaction that first clears
// the user's other defaults when `v` is the default, then tells the user's
// browsers and answers the view as written.
void WriteView(web::Ctx& c, const db::DB& h, std::uint64_t uid, SavedView& v, ViewWriteFailures failures) {
  const bool fresh = v.ID == 0;
  TxFailure fail;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = EnforceSingleDefaultTx(tx, uid, v.IsDefault, fresh ? std::nullopt : std::optional(v.ID))) {
      fail = {"Failed to clear previous default", e};
      return e;
    }
    global::Error e;
    if (fresh) {
      e = tx.Insert(v);
    } else if (auto n = tx.Update(v); !n.ok()) {
      e = n.error();
    }
    if (e) fail = {failures.write, e};
    return e;
  });
  if (err) {
    const TxFailure f = fail.cause ? fail : TxFailure{failures.commit, err};
    global::ReplyFail(c, Log(), global::kCodeInternal, f.sentence, f.cause);
    return;
  }
  internal::Notify(c, uid, kViewsUpdated);
  global::ReplyOK(c, v);
}

}  // namespace

void JournalApp::ListSavedViews(web::Ctx& c) {
  internal::ReplyRows<SavedView>(c, store_.WithContext(c.Context()), "user_id = ?", {session::GetUserID(c)},
                                 "name ASC, id ASC", "Failed to list saved views");
}

void JournalApp::CreateSavedView(web::Ctx& c) {
  SaveViewBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  if (internal::AtLimit<SavedView>(c, h, "user_id = ?", {uid}, kMaxSavedViews,
                                   global::Sprintf("At most %d saved views", kMaxSavedViews))) {
    return;
  }
  const global::Time now = global::Time::Now();
  SavedView v{.UserID = uid, .Name = body.Name, .IsDefault = body.IsDefault, .Created = now, .Updated = now};
  SetPayloads(v, body);
  WriteView(c, h, uid, v, {.write = "Failed to create saved view", .commit = "Failed to commit saved view"});
}

void JournalApp::UpdateSavedView(web::Ctx& c) {
  SaveViewBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.ID == 0) {
    internal::Invalid(c, "id is required");
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto v = LoadView(c, h, body.ID, uid, "Failed to update saved view");
  if (!v) return;
  v->Name = body.Name;
  v->IsDefault = body.IsDefault;
  SetPayloads(*v, body);
  v->Updated = global::Time::Now();
  WriteView(c, h, uid, *v, {.write = "Failed to update saved view", .commit = "Failed to commit saved view"});
}

void JournalApp::DeleteSavedView(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (auto r = store_.WithContext(c.Context()).Exec("DELETE FROM journal_saved_view WHERE id = ? AND user_id = ?",
                                                    {body.ID, uid});
      !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete saved view", r.error());
    return;
  }
  internal::Notify(c, uid, kViewsUpdated);
  global::ReplyOK(c);
}

void JournalApp::SetSavedViewDefault(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto v = LoadView(c, h, body.ID, uid, "Failed to set default saved view");
  if (!v) return;
  v->IsDefault = true;
  v->Updated = global::Time::Now();
  WriteView(c, h, uid, *v,
            {.write = "Failed to set default saved view", .commit = "Failed to commit default change"});
}

}  // namespace journal
