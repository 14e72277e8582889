#include "db/owned.hpp"

#include <algorithm>

#include "db/dialect.hpp"
#include "db/internal/columns.hpp"
#include "global/format.hpp"

namespace db {

global::Result<std::int64_t> UpdateFieldsRecord(const DB& h, const rec::RecordInfo& info, const void* r,
                                                std::span<const std::string_view> fields, std::string_view where,
                                                const Args& args) {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const internal::TableInfo& t = **ti;
  if (fields.empty()) return global::Errorf("no fields to update in table %s", t.table);
  std::string sql = "UPDATE " + Quote(t.table) + " SET ";
  Args all;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto c = std::find_if(t.columns.begin(), t.columns.end(),
                          [&](const internal::Column& col) { return col.field->name == fields[i]; });
    if (c == t.columns.end()) return global::Errorf("table %s has no column for field %q", t.table, fields[i]);
    if (c->primary_key) return global::Errorf("field %q is the key of table %s", fields[i], t.table);
    auto v = internal::ToSQL(*c, r);
    if (!v.ok()) return v.error();
    if (i) sql += ", ";
    sql += Quote(c->name) + " = ?";
    all.push_back(std::move(v).value());
  }
  sql += " WHERE ";
  if (auto err = internal::KeyCondition(t, r, sql, all)) return err;
  // A soft-deleted row is gone for a patch as it is for a read.
  if (!t.live_condition.empty()) sql += " AND " + t.live_condition;
  if (!where.empty()) {
    sql += " AND (" + std::string(where) + ")";
    all.insert(all.end(), args.begin(), args.end());
  }
  return h.Exec(sql, all);
}

}  // namespace db
