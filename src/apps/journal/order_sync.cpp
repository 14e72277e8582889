// Order events: the orders of every enabled sync account, polled once a
// minute for users with the management timeline on, each linked to the
// position it was placed in; and the two routes of a position's timeline.

#include <charconv>
#include <tuple>

#include "apps/journal/internal/common.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/settings.hpp"
#include "apps/journal/sync.hpp"
#include "apps/journal/types/records.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace journal {
namespace {

using types::OrderEvent;
using types::SyncAccount;

constexpr std::string_view kOrderEventsUpdated = "journal-order-events-updated";
// Pages of one poll at most: a window of minutes never holds this many.
constexpr int kMaxOrderPages = 500;
// Longest note kept on an event.
constexpr std::size_t kMaxNote = 64 * 1024;

struct NoteBody {
  std::uint64_t ID = 0;
  std::string UserNote;
  static void Describe(rec::Record<NoteBody>& r) {
    r.Name("journal.orderEventNoteBody");
    r.Field("ID", &NoteBody::ID).Json("id");
    r.Field("UserNote", &NoteBody::UserNote).Json("userNote");
  }
};

}  // namespace

/// The event a record of the order history stands for; nullopt when the
/// record names no order.
std::optional<OrderEvent> tradeRecordToOrderEvent(std::uint64_t user_id, const SyncAccount& account,
                                                  const TradeRecord& r) {
  if (r.OrderID.empty()) return std::nullopt;
  OrderEvent e;
  e.UserID = user_id;
  e.ConnectionID = account.ConnectionID;
  e.AccountLabel = account.Account;
  e.OrderID = r.OrderID;
  e.Symbol = r.Symbol;
  e.Side = r.Side;
  e.OrderType = r.OrderType;
  e.Status = "filled";
  e.Price = r.Price;
  e.Amount = r.Amount;
  e.Filled = r.Amount;
  e.Fee = r.Fee;
  e.FeeCcy = r.FeeCurrency;
  e.OccurredAt = global::Time::FromUnixMilli(r.Timestamp).UTC();
  return e;
}

global::Error Syncer::runOrderSyncForAllUsers(const context::Context& c) {
  auto rows = store_.Query("SELECT DISTINCT user_id FROM journal_sync_account WHERE enabled = ?", {true});
  if (!rows.ok()) return global::Errorf("list users for order sync: %w", rows.error());
  for (const auto& r : rows->rows) {
    if (c.IsDone()) return c.Err();
    const auto uid = static_cast<std::uint64_t>(r[0].Int());
    if (!cfg_->Get(uid, kManagementTimelineEnabled)) continue;
    if (auto err = syncOrderEventsForUser(c, uid)) Log().Errorf("order sync failed for user %d: %v", uid, err);
  }
  return {};
}

global::Error Syncer::syncOrderEventsForUser(const context::Context& c, std::uint64_t uid) {
  auto accounts = loadSyncAccounts(uid, true);
  if (!accounts.ok()) return accounts.error();
  auto conns = datasrc::ConnectionsQuery{.UserID = uid}.Execute();
  if (!conns.ok()) return global::Error::New("list connections: " + conns.error().Text());
  std::int64_t seconds = cfg_->Get(uid, kOrderSyncIntervalSeconds);
  if (seconds <= 0) seconds = 60;
  // A poll looks half a minute further back than the interval, so that
  // consecutive windows overlap.
  const global::Time window_start = Now().Add(-std::chrono::seconds(seconds) - std::chrono::seconds(30));
  int written = 0;
  for (const SyncAccount& a : *accounts) {
    if (c.IsDone()) return c.Err();
    auto conn = std::find_if(conns->begin(), conns->end(), [&](const auto& k) { return k.ID == a.ConnectionID; });
    if (conn == conns->end()) continue;
    auto n = syncOrderEventsForAccount(c, uid, window_start, a, *conn);
    if (n.ok()) written += *n;
    else Log().Errorf("order sync for account %d failed: %v", a.ID, n.error());
  }
  if (written > 0) (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kOrderEventsUpdated)}.Send();
  return {};
}

global::Result<int> Syncer::syncOrderEventsForAccount(const context::Context& c, std::uint64_t uid,
                                                      const global::Time& window_start, const SyncAccount& a,
                                                      const datasrc::core::Connection& conn) {
  std::string cursor;
  int count = 0;
  for (int page = 0;; ++page) {
    if (c.IsDone()) return c.Err();
    if (page >= kMaxOrderPages) return global::Errorf("getOrderHistory: more than %d pages", kMaxOrderPages);
    json::Value params = {{"startTime", HistoryStartTime(window_start.UnixMilli())}, {"limit", 200}};
    if (!cursor.empty()) params["cursor"] = cursor;
    auto m = datasrc::Manager();
    datasrc::Response r = m ? m->RequestFor(c, uid, conn.ID, {.Name = "getOrderHistory", .Params = std::move(params)})
                            : pluginmgr::types::FailureResponse("datasrc not initialized");
    if (!r.Result || !r.Error.empty()) return global::Error::New("getOrderHistory: " + r.Error);
    auto parsed = ParseTradePage(r.Data);
    if (!parsed.ok()) return global::Errorf("unmarshal order history: %w", parsed.error());
    for (const TradeRecord& t : parsed->Records) {
      auto mapped = tradeRecordToOrderEvent(uid, a, t);
      if (!mapped) continue;
      OrderEvent& e = *mapped;
      auto existing = store_.First<OrderEvent>("user_id = ? AND connection_id = ? AND order_id = ?",
                                               {uid, e.ConnectionID, e.OrderID});
      global::Error err;
      if (existing.ok()) {
        // Later values win; what the user and the association set stays.
        OrderEvent& s = *existing;
        // The venue lists the window's orders on every poll: a row that
        // stays as it was is not written again.
        const auto venue_fields = [](const OrderEvent& x) {
          return std::tie(x.AccountLabel, x.Symbol, x.Side, x.OrderType, x.Status, x.Price, x.Amount, x.Filled, x.Fee,
                          x.FeeCcy, x.OccurredAt);
        };
        const OrderEvent before = s;
        auto take = [](std::string& into, const std::string& v) {
          if (!v.empty()) into = v;
        };
        take(s.AccountLabel, e.AccountLabel);
        take(s.Symbol, e.Symbol);
        take(s.Side, e.Side);
        take(s.OrderType, e.OrderType);
        take(s.Status, e.Status);
        take(s.Price, e.Price);
        take(s.Amount, e.Amount);
        take(s.Filled, e.Filled);
        take(s.Fee, e.Fee);
        take(s.FeeCcy, e.FeeCcy);
        if (!e.OccurredAt.IsZero()) s.OccurredAt = e.OccurredAt;
        if (venue_fields(s) != venue_fields(before)) {
          s.Updated = Now();
          auto u = store_.Exec(
              "UPDATE journal_order_event SET account_label = ?, symbol = ?, side = ?, order_type = ?, status = ?, "
              "price = ?, amount = ?, filled = ?, fee = ?, fee_ccy = ?, occurred_at = ?, updated = ? WHERE id = ?",
              {s.AccountLabel, s.Symbol, s.Side, s.OrderType, s.Status, s.Price, s.Amount, s.Filled, s.Fee, s.FeeCcy,
               s.OccurredAt, s.Updated, s.ID});
          if (!u.ok()) err = u.error();
        }
        e = s;
      } else if (existing.error().Is(global::errs::kNotFound)) {
        e.Created = e.Updated = Now();
        err = store_.Insert(e);
      } else {
        err = existing.error();
      }
      if (err) {
        Log().Warnf("order event upsert failed for order %s: %v", e.OrderID, err);
        continue;
      }
      if (e.PositionID == 0) associateOrderEventToPosition(e);
      ++count;
    }
    if (!parsed->HasMore || parsed->NextCursor.empty() || parsed->NextCursor == cursor) return count;
    cursor = parsed->NextCursor;
  }
}

void Syncer::associateOrderEventToPosition(OrderEvent& e) {
  const global::Time t = e.OccurredAt;
  auto p = store_.Find<types::Position>(
      "user_id = ? AND account_label = ? AND symbol = ? AND opened_at <= ? AND (closed_at IS NULL OR closed_at >= ?)",
      {e.UserID, e.AccountLabel, e.Symbol, t, t.Add(-std::chrono::hours(24))},
      {.order = "opened_at DESC, id ASC", .limit = 1});
  if (!p.ok() || p->empty()) return;
  const std::uint64_t pid = p->front().ID;
  if (auto r = store_.Exec("UPDATE journal_order_event SET position_id = ? WHERE id = ?", {pid, e.ID}); r.ok()) {
    e.PositionID = pid;
  }
}

void JournalApp::ListPositionOrderEvents(web::Ctx& c) {
  std::uint64_t id = 0;
  const std::string_view v = c.Param("id");
  if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id); ec != std::errc() || p != v.data() + v.size()) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput,
                            global::Errorf("strconv.ParseUint: parsing %q: invalid syntax", v), "Invalid position ID"),
        c);
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = store_.WithContext(c.Context())
                  .Find<OrderEvent>("user_id = ? AND position_id = ?", {uid, id}, {.order = "occurred_at ASC, id ASC"});
  if (!rows.ok()) {
    return (void)global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch order events", rows.error());
  }
  global::ReplyOK(c, *rows);
}

void JournalApp::UpdateOrderEventNote(web::Ctx& c) {
  NoteBody req;
  if (!global::ReadJSON(c, req)) return;
  if (req.UserNote.size() > kMaxNote) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, {}, "Note is too long"), c);
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  auto r = store_.WithContext(c.Context())
               .Exec("UPDATE journal_order_event SET user_note = ? WHERE id = ? AND user_id = ?",
                     {req.UserNote, req.ID, uid});
  if (!r.ok()) return (void)global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update note", r.error());
  if (*r == 0) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, {}, "Order event not found"), c);
    return;
  }
  internal::Notify(c, uid, kOrderEventsUpdated);
  global::ReplyOK(c);
}

}  // namespace journal
