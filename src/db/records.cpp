// Records to rows and back, on top of DB::Run.

#include <algorithm>
#include <charconv>
#include <span>

#include "db/db.hpp"
#include "db/internal/columns.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace db {
namespace {

using internal::Column;
using internal::KeyCondition;
using internal::TableInfo;

// The value that marks a row deleted, in the form of the soft-delete field.
Value DeletedNow(const Column& c) {
  const rec::TypeInfo* t = c.field->type;
  if (t->kind == rec::Kind::kOptional) t = t->elem;
  auto now = global::Time::Now();
  if (t->kind == rec::Kind::kInt) return Value(now.Unix());
  return Value(now);
}

std::string Scoped(const TableInfo& t, std::string_view where, bool unscoped) {
  std::string sql;
  if (!where.empty()) sql = "(" + std::string(where) + ")";
  if (!t.live_condition.empty() && !unscoped) {
    if (!sql.empty()) sql += " AND ";
    sql += t.live_condition;
  }
  return sql.empty() ? sql : " WHERE " + sql;
}

// Whether a statement built here around the caller's `where` and `order`
// has exactly `args.size()` placeholders, decided without scanning the whole
// text: the parts written here hold only quoted plain identifiers, keywords
// and numbers, so when the caller's parts have no quote and nothing that may
// start a comment, their "?" are all the statement has. False also when it
// cannot tell; Run then counts as for any statement.
bool PlaceholdersMatch(std::string_view where, std::string_view order, const Args& args) {
  std::size_t n = 0;
  for (std::string_view part : {where, order}) {
    for (char c : part) {
      if (c == '?') ++n;
      else if (c == '\'' || c == '"' || c == '-' || c == '/') return false;
    }
  }
  return n == args.size();
}

// The SELECT of Find, built for every lookup into a buffer of the thread
// that keeps its capacity, so that building it allocates nothing. The text
// is read only until its statement is prepared, before any row reaches a
// sink; a lookup made afterwards on the same thread (FindRecords' emit) may
// reuse the buffer.
std::string_view SelectSQL(const TableInfo& t, Dialect d, std::string_view where, const FindOptions& o) {
  const bool live = !t.live_condition.empty() && !o.unscoped;
  char limit[24];
  char offset[24];
  std::string_view limit_text, offset_text;
  if (o.limit > 0) limit_text = std::string_view(limit, std::to_chars(limit, limit + sizeof limit, o.limit).ptr);
  if (o.offset > 0) {
    offset_text = std::string_view(offset, std::to_chars(offset, offset + sizeof offset, o.offset).ptr);
  }
  thread_local std::string sql;
  sql.clear();
  if (sql.capacity() > 16 * 1024) sql.shrink_to_fit();  // one long condition does not stay with the thread
  sql.reserve(t.select_sql.size() + where.size() + t.live_condition.size() + o.order.size() +
              t.order_by_key.size() + limit_text.size() + offset_text.size() + 64);
  sql += t.select_sql;
  if (!where.empty() || live) sql += " WHERE ";
  if (!where.empty()) {
    sql += '(';
    sql += where;
    sql += ')';
    if (live) sql += " AND ";
  }
  if (live) sql += t.live_condition;
  if (!o.order.empty()) {
    sql += " ORDER BY ";
    sql += o.order;
  } else {
    sql += t.order_by_key;
  }
  if (!limit_text.empty()) {
    sql += " LIMIT ";
    sql += limit_text;
  }
  if (!offset_text.empty()) {
    // SQLite takes an OFFSET only after a LIMIT.
    if (limit_text.empty() && d == Dialect::kSQLite) sql += " LIMIT -1";
    sql += " OFFSET ";
    sql += offset_text;
  }
  return sql;
}

// Fills records from the rows of a statement as they come.
class RecordSink final : public internal::RowSink {
 public:
  RecordSink(const TableInfo& t, void* state, void* (*next)(void*)) : t_(t), state_(state), next_(next) {}

  global::Error Row(std::span<const internal::Cell> row) override {
    if (row.size() != t_.columns.size()) {
      return global::Errorf("sql: expected %d columns from %s, got %d", static_cast<int>(t_.columns.size()), t_.table,
                            static_cast<int>(row.size()));
    }
    void* r = next_(state_);
    if (r == nullptr) return {};
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (auto err = internal::FromSQL(t_.columns[i], r, row[i])) return err;
    }
    return {};
  }

 private:
  const TableInfo& t_;
  void* state_;
  void* (*next_)(void*);
};

// Reads the generated key that an INSERT ... RETURNING gives back.
class KeySink final : public internal::RowSink {
 public:
  KeySink(const Column& key, void* record) : key_(key), record_(record) {}

  global::Error Row(std::span<const internal::Cell> row) override {
    if (got_ || row.empty()) return {};
    got_ = true;
    return internal::FromSQL(key_, record_, row[0]);
  }
  bool got() const { return got_; }

 private:
  const Column& key_;
  void* record_;
  bool got_ = false;
};

// Collects the keys that an INSERT ... RETURNING of many rows gives back.
class KeysSink final : public internal::RowSink {
 public:
  global::Error Row(std::span<const internal::Cell> row) override {
    if (row.empty()) return {};
    const internal::Cell& c = row[0];
    std::int64_t key = c.i;
    if (c.type == Value::Type::kText || c.type == Value::Type::kBlob) {
      auto r = std::from_chars(c.s.data(), c.s.data() + c.s.size(), key);
      if (r.ec != std::errc() || r.ptr != c.s.data() + c.s.size()) {
        return global::Errorf("insert returned the key %q, not an integer", std::string(c.s));
      }
    } else if (c.type != Value::Type::kInt) {
      return global::Error::New("insert returned a key that is not an integer");
    }
    keys.push_back(key);
    return {};
  }
  std::vector<std::int64_t> keys;
};

// The most values one statement binds: SQLite's default limit of host
// parameters (PostgreSQL allows 65535).
constexpr std::size_t kMaxBoundValues = 32766;

}  // namespace

global::Error DB::InsertRecords(const rec::RecordInfo& info, const std::vector<void*>& rows) const {
  if (rows.empty()) return {};
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  // Either the database assigns every key or none.
  bool generate = false;
  if (t.auto_increment != nullptr) {
    std::size_t zero = 0;
    for (void* r : rows) {
      auto v = internal::ToSQL(*t.auto_increment, r);
      if (!v.ok()) return v.error();
      if (v->type() == Value::Type::kInt && v->Int() == 0) ++zero;
    }
    if (zero != 0 && zero != rows.size()) {
      return global::Errorf("insert into %s: rows mix generated and given keys", t.table);
    }
    generate = zero == rows.size();
  }
  std::string columns;
  std::string marks;
  std::size_t per_row = 0;
  for (const auto& c : t.columns) {
    if (generate && &c == t.auto_increment) continue;
    if (per_row++) {
      columns += ", ";
      marks += ", ";
    }
    columns += Quote(c.name);
    marks += '?';
  }
  if (per_row == 0) return global::Errorf("insert into %s: no columns to write", t.table);
  const std::size_t rows_per_statement = std::max<std::size_t>(1, kMaxBoundValues / per_row);

  auto insert_chunk = [&](const DB& h, std::size_t from, std::size_t to) -> global::Error {
    std::string sql = "INSERT INTO " + Quote(t.table) + " (" + columns + ") VALUES ";
    Args args;
    args.reserve((to - from) * per_row);
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) sql += ", ";
      sql += "(" + marks + ")";
      for (const auto& c : t.columns) {
        if (generate && &c == t.auto_increment) continue;
        auto v = internal::ToSQL(c, rows[i]);
        if (!v.ok()) return v.error();
        args.push_back(std::move(v).value());
      }
    }
    if (!generate) {
      auto out = h.Run(OpKind::kCreate, sql, args, nullptr, true);
      return out.ok() ? global::Error{} : out.error();
    }
    sql += " RETURNING " + Quote(t.auto_increment->name);
    KeysSink sink;
    auto out = h.Run(OpKind::kCreate, sql, args, &sink, true);
    if (!out.ok()) return out.error();
    if (sink.keys.size() != to - from) {
      return global::Errorf("insert into %s returned %d keys for %d rows", t.table, static_cast<int>(sink.keys.size()),
                            static_cast<int>(to - from));
    }
    // Both engines hand out the keys of one statement in ascending order as
    // its rows are inserted; the order RETURNING lists them in is not
    // promised, so they are sorted before going back to their rows.
    std::sort(sink.keys.begin(), sink.keys.end());
    for (std::size_t i = from; i < to; ++i) {
      internal::Cell key;
      key.type = Value::Type::kInt;
      key.i = sink.keys[i - from];
      if (auto err = internal::FromSQL(*t.auto_increment, rows[i], key)) return err;
    }
    return {};
  };

  if (rows.size() <= rows_per_statement) return insert_chunk(*this, 0, rows.size());
  auto err = Transaction([&](const DB& tx) -> global::Error {
    for (std::size_t from = 0; from < rows.size(); from += rows_per_statement) {
      if (auto e = insert_chunk(tx, from, std::min(rows.size(), from + rows_per_statement))) return e;
    }
    return {};
  });
  if (err && generate) {
    // Rolled back: keys written back by earlier statements name no row.
    internal::Cell zero;
    zero.type = Value::Type::kInt;
    for (void* r : rows) (void)internal::FromSQL(*t.auto_increment, r, zero);
  }
  return err;
}

global::Error DB::InsertRecord(const rec::RecordInfo& info, void* r) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  // A zero auto-increment key is left to the database and read back.
  bool generate = false;
  if (t.auto_increment != nullptr) {
    auto v = internal::ToSQL(*t.auto_increment, r);
    if (!v.ok()) return v.error();
    generate = v->type() == Value::Type::kInt && v->Int() == 0;
  }
  Args args;
  args.reserve(t.columns.size());
  for (const auto& c : t.columns) {
    if (generate && &c == t.auto_increment) continue;
    auto v = internal::ToSQL(c, r);
    if (!v.ok()) return v.error();
    args.push_back(std::move(v).value());
  }
  // The INSERT texts have one placeholder per value given here.
  if (!generate) {
    auto out = Run(OpKind::kCreate, t.insert_sql, args, nullptr, true);
    return out.ok() ? global::Error{} : out.error();
  }
  KeySink key(*t.auto_increment, r);
  auto out = Run(OpKind::kCreate, t.insert_generated_sql, args, &key, true);
  if (!out.ok()) return out.error();
  if (!key.got()) return global::Errorf("insert into %s returned no key", t.table);
  return {};
}

global::Error DB::SaveRecord(const rec::RecordInfo& info, void* r) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  if (t.primary_key.empty()) return global::Errorf("table %s has no primary key", t.table);
  if (t.auto_increment != nullptr) {
    auto key = internal::ToSQL(*t.auto_increment, r);
    if (!key.ok()) return key.error();
    if (key->Int() == 0) return InsertRecord(info, r);
  }
  std::vector<std::string> cols, keys, updates;
  Args args;
  for (const auto& c : t.columns) {
    auto v = internal::ToSQL(c, r);
    if (!v.ok()) return v.error();
    args.push_back(std::move(v).value());
    cols.push_back(c.name);
    (c.primary_key ? keys : updates).push_back(c.name);
  }
  auto out = Run(OpKind::kCreate, UpsertSQL(t.table, cols, keys, updates), args, nullptr);
  return out.ok() ? global::Error{} : out.error();
}

global::Result<std::int64_t> DB::UpdateRecord(const rec::RecordInfo& info, const void* r) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  std::string sql = "UPDATE " + Quote(t.table) + " SET ";
  Args args;
  bool first = true;
  for (const auto& c : t.columns) {
    if (c.primary_key) continue;
    auto v = internal::ToSQL(c, r);
    if (!v.ok()) return v.error();
    if (!first) sql += ", ";
    first = false;
    sql += Quote(c.name) + " = ?";
    args.push_back(std::move(v).value());
  }
  if (first) return global::Errorf("table %s has no columns to update", t.table);
  sql += " WHERE ";
  if (auto err = KeyCondition(t, r, sql, args)) return err;
  return Run(OpKind::kUpdate, sql, args, nullptr);
}

global::Result<std::int64_t> DB::DeleteRecord(const rec::RecordInfo& info, const void* r, DeleteOptions o) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  std::string where;
  Args args;
  if (auto err = KeyCondition(**ti, r, where, args)) return err;
  return DeleteWhereRecord(info, where, args, o);
}

global::Result<std::int64_t> DB::DeleteWhereRecord(const rec::RecordInfo& info, std::string_view where,
                                                   const Args& args, DeleteOptions o) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  std::string sql;
  Args all;
  if (t.soft_delete != nullptr && !o.hard) {
    sql = "UPDATE " + Quote(t.table) + " SET " + Quote(t.soft_delete->name) + " = ?" + Scoped(t, where, false);
    all.push_back(DeletedNow(*t.soft_delete));
  } else {
    sql = "DELETE FROM " + Quote(t.table) + Scoped(t, where, true);
  }
  all.insert(all.end(), args.begin(), args.end());
  return Run(OpKind::kDelete, sql, all, nullptr);
}

global::Error DB::FindRecords(
    const rec::RecordInfo& info, std::string_view where, const Args& args, const FindOptions& o,
    const std::function<global::Error(const std::function<global::Error(void*)>& fill)>& emit) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  internal::RowsSink sink;
  auto out = Run(OpKind::kQuery, SelectSQL(t, GetDialect(), where, o), args, &sink,
                 PlaceholdersMatch(where, o.order, args));
  if (!out.ok()) return out.error();
  for (const auto& row : sink.rows.rows) {
    auto err = emit([&](void* r) -> global::Error {
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (auto e = internal::FromSQL(t.columns[i], r, internal::Cell::Of(row[i]))) return e;
      }
      return {};
    });
    if (err) return err;
  }
  return {};
}

global::Error DB::ScanRecords(const rec::RecordInfo& info, std::string_view where, const Args& args,
                              const FindOptions& o, void* state, void* (*next)(void* state)) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  RecordSink sink(**ti, state, next);
  auto out = Run(OpKind::kQuery, SelectSQL(**ti, GetDialect(), where, o), args, &sink,
                 PlaceholdersMatch(where, o.order, args));
  return out.ok() ? global::Error{} : out.error();
}

global::Result<std::int64_t> DB::CountRecords(const rec::RecordInfo& info, std::string_view where,
                                              const Args& args) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  internal::RowsSink sink;
  auto out = Run(OpKind::kQuery, "SELECT COUNT(*) FROM " + Quote(t.table) + Scoped(t, where, false), args, &sink);
  if (!out.ok()) return out.error();
  if (sink.rows.empty()) return std::int64_t{0};
  return sink.rows.rows[0][0].Int();
}

}  // namespace db
