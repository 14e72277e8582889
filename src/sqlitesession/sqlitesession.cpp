#include "sqlitesession/sqlitesession.hpp"

#include <mutex>

namespace sqlitesession {

Database::Database(db::DB service, const clk::Clock& clock) : service_(std::move(service)), clock_(clock) {}

void Database::SetLogger(session::StoreLog log) {
  std::unique_lock lock(log_mu_);
  logger_ = std::move(log);
}

void Database::Log(const global::Error& err) const {
  if (!err) return;
  std::shared_lock lock(log_mu_);
  logger_.Error(err);
}

std::int64_t Database::Unix(clk::TimePoint t) const {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

clk::TimePoint Database::Acquire(std::string_view sid, clk::Duration lifetime) {
  std::unique_lock lock(mu_);
  auto rows = service_.Query("SELECT expires FROM " + table_ + " WHERE sid = ? AND key = ?", {sid, kInfoKey});
  if (rows.ok() && !rows->empty()) return clk::FromUnix(rows->rows[0][0].Int());
  if (!rows.ok()) Log(rows.error());
  auto n = service_.Exec("INSERT OR REPLACE INTO " + table_ + " (sid, key, value, expires) VALUES (?, ?, ?, ?)",
                         {sid, kInfoKey, db::Value::Blob(""), Unix(clock_.Now() + lifetime)});
  if (!n.ok()) Log(n.error());
  return {};
}

std::optional<clk::TimePoint> Database::Expiry(std::string_view sid) {
  std::shared_lock lock(mu_);
  auto rows = service_.Query("SELECT expires FROM " + table_ + " WHERE sid = ? AND key = ?", {sid, kInfoKey});
  if (!rows.ok()) {
    Log(rows.error());
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  return clk::FromUnix(rows->rows[0][0].Int());
}

global::Result<std::optional<session::Snapshot>> Database::Load(std::string_view sid) {
  db::Rows rows;
  {
    std::shared_lock lock(mu_);
    auto r = service_.Query("SELECT key, value, expires FROM " + table_ + " WHERE sid = ?", {sid});
    if (!r.ok()) {
      Log(r.error());
      return r.error();
    }
    rows = std::move(*r);
  }
  std::optional<clk::TimePoint> expires;
  std::vector<std::pair<std::string, json::Value>> values;
  values.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    std::string key = row[0].Text();
    if (key == kInfoKey) {
      expires = clk::FromUnix(row[2].Int());
      continue;
    }
    // As Visit: a value that does not decode is logged and left out.
    auto v = json::Parse(row[1].Text());
    if (!v.ok()) {
      Log(v.error());
      continue;
    }
    values.emplace_back(std::move(key), std::move(*v));
  }
  // Values without their info row are leftovers of a released session.
  if (!expires) return std::optional<session::Snapshot>();
  return std::optional<session::Snapshot>(session::Snapshot{.expires = *expires, .values = std::move(values)});
}

global::Error Database::OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) {
  std::unique_lock lock(mu_);
  auto n = service_.Exec("UPDATE " + table_ + " SET expires = ? WHERE sid = ?", {Unix(clock_.Now() + lifetime), sid});
  if (!n.ok()) {
    Log(n.error());
    return n.error();
  }
  return {};
}

global::Error Database::Set(std::string_view sid, std::string_view key, const json::Value& value, clk::Duration ttl,
                            bool /*immutable*/) {
  std::string text = json::Dump(value);
  std::unique_lock lock(mu_);
  auto n = service_.Exec("INSERT OR REPLACE INTO " + table_ + " (sid, key, value, expires) VALUES (?, ?, ?, ?)",
                         {sid, key, db::Value::Blob(std::move(text)), Unix(clock_.Now() + ttl)});
  if (!n.ok()) {
    Log(n.error());
    return n.error();
  }
  return {};
}

global::Error Database::Decode(std::string_view sid, std::string_view key, json::Value& out) {
  std::shared_lock lock(mu_);
  auto rows = service_.Query("SELECT value FROM " + table_ + " WHERE sid = ? AND key = ?", {sid, key});
  if (!rows.ok()) {
    Log(rows.error());
    return rows.error();
  }
  if (rows->empty()) return session::kNoRows;
  auto v = json::Parse(rows->rows[0][0].Text());
  if (!v.ok()) return v.error();
  out = std::move(*v);
  return {};
}

global::Error Database::Visit(std::string_view sid,
                              const std::function<void(std::string_view, const json::Value&)>& fn) {
  db::Rows rows;
  {
    std::shared_lock lock(mu_);
    auto r = service_.Query("SELECT key, value FROM " + table_ + " WHERE sid = ? AND key != ?", {sid, kInfoKey});
    if (!r.ok()) {
      Log(r.error());
      return r.error();
    }
    rows = std::move(*r);
  }
  // The callback runs without the lock so that it may use the store.
  for (const auto& row : rows.rows) {
    auto v = json::Parse(row[1].Text());
    if (!v.ok()) {
      Log(v.error());
      continue;
    }
    fn(row[0].Text(), *v);
  }
  return {};
}

std::int64_t Database::Len(std::string_view sid) {
  std::shared_lock lock(mu_);
  auto rows = service_.Query("SELECT COUNT(key) FROM " + table_ + " WHERE sid = ? AND key != ?", {sid, kInfoKey});
  if (!rows.ok() || rows->empty()) return 0;
  return rows->rows[0][0].Int();
}

bool Database::Delete(std::string_view sid, std::string_view key) {
  std::unique_lock lock(mu_);
  auto n = service_.Exec("DELETE FROM " + table_ + " WHERE sid = ? AND key = ?", {sid, key});
  if (!n.ok()) {
    Log(n.error());
    return false;
  }
  return *n > 0;
}

global::Error Database::Clear(std::string_view sid) {
  std::unique_lock lock(mu_);
  auto n = service_.Exec("DELETE FROM " + table_ + " WHERE sid = ? AND key != ?", {sid, kInfoKey});
  if (!n.ok()) {
    Log(n.error());
    return n.error();
  }
  return {};
}

global::Error Database::Release(std::string_view sid) {
  std::unique_lock lock(mu_);
  auto n = service_.Exec("DELETE FROM " + table_ + " WHERE sid = ?", {sid});
  if (!n.ok()) {
    Log(n.error());
    return n.error();
  }
  return {};
}

global::Result<std::int64_t> Database::ReleaseExpired(clk::TimePoint now) {
  std::unique_lock lock(mu_);
  // Not an error worth a log line: the purge runs until it learns this.
  if (closed_) return global::Error::Wrap(session::kStoreClosed, "sql");
  std::int64_t released = 0;
  auto err = service_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("DELETE FROM " + table_ + " WHERE key = ? AND expires <= ?", {kInfoKey, Unix(now)});
    if (!n.ok()) return n.error();
    released = *n;
    // Values of sessions whose info row is gone (just now, or in an earlier run).
    auto orphans = tx.Exec("DELETE FROM " + table_ + " WHERE sid NOT IN (SELECT sid FROM " + table_ +
                           " WHERE key = ?)",
                           {kInfoKey});
    return orphans.ok() ? global::Error{} : orphans.error();
  });
  if (err) {
    Log(err);
    return err;
  }
  return released;
}

global::Error Database::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  return service_.Close();
}

global::Result<db::DB> OpenFile(const std::string& path) {
  return db::Open({.dialect = db::Dialect::kSQLite, .dsn = path + std::string(kConnectionOptions)});
}

global::Result<std::shared_ptr<Database>> New(db::DB service, const clk::Clock& clock) {
  auto store = std::make_shared<Database>(std::move(service), clock);
  std::unique_lock lock(store->mu_);
  auto n = store->service_.Exec(
      "CREATE TABLE IF NOT EXISTS " + store->table_ +
      " (sid TEXT, key TEXT, value BLOB, expires INTEGER, PRIMARY KEY (sid, key))");
  if (!n.ok()) return n.error();
  return store;
}

}  // namespace sqlitesession
