#include "timeframes/timeframes.hpp"

#include <string>
#include <utility>

#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "global/validate.hpp"
#include "session/session.hpp"
#include "timeframes/internal/log.hpp"
#include "web/routes.hpp"

namespace timeframes {

namespace {

/// Body of POST /timeframes/delete.
struct DeleteRequest {
  std::uint64_t ID = 0;

  static void Describe(rec::Record<DeleteRequest>& r) {
    r.Name("timeframes.DeleteRequest");
    r.Field("ID", &DeleteRequest::ID).Json("id").Rules("required");
  }
};

// Byte order of the letters on both engines, whatever collation the column
// or the database was given: "C" on PostgreSQL, BINARY on SQLite.
std::string ListOrder(db::Dialect d) {
  return db::Quote("unit") + (d == db::Dialect::kPostgres ? " COLLATE \"C\", " : " COLLATE BINARY, ") +
         db::Quote("value");
}

// The refusal of a unit outside the six letters, shaped like the
// validator's: the field and the rule it broke.
std::vector<global::ValidationError> UnitRefusal() { return {{.Field = "Unit", .Tag = "oneof"}}; }

// How far past the largest key a save may place a row under its own ID.
constexpr std::uint64_t kMaxKeyJump = 1000;

// PostgreSQL hands out keys from a sequence that an insert under a given
// key does not move; without this a later insert could draw that key.
global::Error AdvanceKeys(const db::DB& tx, std::uint64_t id) {
  if (tx.GetDialect() != db::Dialect::kPostgres) return {};  // AUTOINCREMENT follows the largest key
  auto r = tx.Query(
      "SELECT setval(s.seq, GREATEST(?, COALESCE(pg_sequence_last_value(s.seq), 0))) "
      "FROM (SELECT pg_get_serial_sequence('timeframes', 'id')::regclass AS seq) s",
      {static_cast<std::int64_t>(id)});
  return r.ok() ? global::Error{} : r.error();
}

void ListRoute(web::Ctx& c) {
  auto list = List(db::MainDB().WithContext(c.Context()), session::GetUserID(c));
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load timeframes", list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

// Answers a change with the user's whole list.
void ReplyList(web::Ctx& c, const db::DB& h, std::uint64_t user_id) {
  auto list = List(h, user_id);
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load timeframes", list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

void SaveRoute(web::Ctx& c) {
  Timeframe body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Unit.IsValid()) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, UnitRefusal()));
    return;
  }
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (auto err = Save(h, user_id, std::move(body))) {
    global::ReplyError(c, Log(), err, "Failed to update timeframe");
    return;
  }
  ReplyList(c, h, user_id);
}

void DeleteRoute(web::Ctx& c) {
  DeleteRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (auto err = Delete(h, user_id, body.ID)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete timeframe", err);
    return;
  }
  ReplyList(c, h, user_id);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/timeframes", &ListRoute},
    {"POST", "/timeframes/save", &SaveRoute},
    {"POST", "/timeframes/delete", &DeleteRoute},
};

}  // namespace

void Init() {
  db::EnsureTable<Timeframe>();
  events::Default().Subscribe<events::UserRegistered>(
      [](const events::UserRegistered& e) { CreateDefaultTimeframes(db::MainDB(), e.UserID); });
}

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

global::Result<std::vector<Timeframe>> List(const db::DB& h, std::uint64_t user_id) {
  return h.Find<Timeframe>("user_id = ?", {user_id}, {.order = ListOrder(h.GetDialect())});
}

void CreateDefaultTimeframes(const db::DB& h, std::uint64_t user_id) {
  auto count = h.Count<Timeframe>("user_id = ?", {user_id});
  if (!count.ok()) {
    Log().Errorf("Failed to count timeframes: %v", count.error());
    return;
  }
  if (*count > 0) return;
  std::vector<Timeframe> rows;
  if (auto err = rec::FromJSON(kInitialTimeframes, rows)) {
    Log().Errorf("Failed to parse initial timeframes data: %v", err);
    return;
  }
  for (auto& row : rows) {
    row.ID = 0;
    row.UserID = user_id;
    row.Location.reset();
  }
  if (auto err = h.InsertMany(rows)) {
    Log().Errorf("Failed to create initial timeframes: %v", err);
    return;
  }
  Log().Infof("Added %d initial timeframes", static_cast<int>(rows.size()));
}

global::Error Save(const db::DB& h, std::uint64_t user_id, Timeframe tf) {
  if (auto err = tf.Unit.IsValid()) return global::NewExtError(global::kCodeInvalidInput, err, err.Text());
  tf.UserID = user_id;
  tf.Location.reset();
  if (tf.ID == 0) return h.Insert(tf);
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    // Only the user's own row changes; the owner is part of the condition,
    // so no other user's row can be touched whatever happens meanwhile.
    auto changed = tx.Exec("UPDATE " + db::Quote("timeframes") + " SET " + db::Quote("value") + " = ?, " +
                               db::Quote("unit") + " = ? WHERE " + db::Quote("id") + " = ? AND " +
                               db::Quote("user_id") + " = ?",
                           {tf.Value, tf.Unit.Value(), tf.ID, user_id});
    if (!changed.ok()) return changed.error();
    if (*changed > 0) return {};
    auto taken = tx.Count<Timeframe>("id = ?", {tf.ID});
    if (!taken.ok()) return taken.error();
    if (*taken > 0) {
      return global::NewExtError(global::kCodeNotFound,
                                 global::Errorf("timeframe %d belongs to another user", tf.ID),
                                 "Timeframe not found");
    }
    // A free ID far beyond the largest key would spend the key space for
    // everyone (a key at the top makes every later insert fail): such a
    // row takes a key of its own instead.
    auto top = tx.Query("SELECT COALESCE(MAX(" + db::Quote("id") + "), 0) FROM " + db::Quote("timeframes"));
    if (!top.ok()) return top.error();
    const auto largest = static_cast<std::uint64_t>(top->rows.empty() ? 0 : top->rows[0][0].Int());
    if (tf.ID > largest + kMaxKeyJump) {
      tf.ID = 0;
      return tx.Insert(tf);
    }
    if (auto err = tx.Insert(tf)) return err;
    return AdvanceKeys(tx, tf.ID);
  });
}

global::Error Delete(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  auto n = h.DeleteWhere<Timeframe>("id = ? AND user_id = ?", {id, user_id});
  return n.ok() ? global::Error{} : n.error();
}

}  // namespace timeframes
