// Records to rows and back, on top of DB::Run.

#include "db/db.hpp"
#include "db/internal/columns.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace db {
namespace {

using internal::Column;
using internal::TableInfo;

// "pk1 = ? AND pk2 = ?" with the record's key values.
global::Error KeyCondition(const TableInfo& t, const void* r, std::string& sql, Args& args) {
  if (t.primary_key.empty()) return global::Errorf("table %s has no primary key", t.table);
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    if (i) sql += " AND ";
    sql += Quote(t.primary_key[i]->name) + " = ?";
    auto v = internal::ToSQL(*t.primary_key[i], r);
    if (!v.ok()) return v.error();
    args.push_back(std::move(v).value());
  }
  return {};
}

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
  if (t.soft_delete != nullptr && !unscoped) {
    if (!sql.empty()) sql += " AND ";
    sql += Quote(t.soft_delete->name) + " IS NULL";
  }
  return sql.empty() ? sql : " WHERE " + sql;
}

}  // namespace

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
  auto out = Run(OpKind::kCreate, generate ? t.insert_generated_sql : t.insert_sql, args, generate);
  if (!out.ok()) return out.error();
  if (generate) {
    if (out->rows.empty()) return global::Errorf("insert into %s returned no key", t.table);
    return internal::FromSQL(*t.auto_increment, r, out->rows.rows[0][0]);
  }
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
  auto out = Run(OpKind::kCreate, UpsertSQL(t.table, cols, keys, updates), args, false);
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
  auto out = Run(OpKind::kUpdate, sql, args, false);
  if (!out.ok()) return out.error();
  return out->rows_affected;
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
  auto out = Run(OpKind::kDelete, sql, all, false);
  if (!out.ok()) return out.error();
  return out->rows_affected;
}

global::Error DB::FindRecords(
    const rec::RecordInfo& info, std::string_view where, const Args& args, const FindOptions& o,
    const std::function<global::Error(const std::function<global::Error(void*)>& fill)>& emit) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  std::string sql = t.select_sql + Scoped(t, where, o.unscoped);
  if (!o.order.empty()) {
    sql += " ORDER BY " + o.order;
  } else {
    sql += t.order_by_key;
  }
  if (o.limit > 0) sql += " LIMIT " + std::to_string(o.limit);
  if (o.offset > 0) sql += (o.limit > 0 ? "" : (GetDialect() == Dialect::kSQLite ? " LIMIT -1" : "")) +
                           std::string(" OFFSET ") + std::to_string(o.offset);
  auto out = Run(OpKind::kQuery, sql, args, true);
  if (!out.ok()) return out.error();
  for (const auto& row : out->rows.rows) {
    auto err = emit([&](void* r) -> global::Error {
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (auto e = internal::FromSQL(t.columns[i], r, row[i])) return e;
      }
      return {};
    });
    if (err) return err;
  }
  return {};
}

global::Result<std::int64_t> DB::CountRecords(const rec::RecordInfo& info, std::string_view where,
                                              const Args& args) const {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  auto out = Run(OpKind::kQuery, "SELECT COUNT(*) FROM " + Quote(t.table) + Scoped(t, where, false), args, true);
  if (!out.ok()) return out.error();
  if (out->rows.empty()) return std::int64_t{0};
  return out->rows.rows[0][0].Int();
}

}  // namespace db
