#include "db/schema.hpp"

#include <map>
#include <set>

#include "db/internal/columns.hpp"
#include "global/format.hpp"

namespace db {
namespace {

using internal::Column;
using internal::TableInfo;

std::string Definition(Dialect d, const TableInfo& t, const Column& c, bool creating) {
  const auto& col = c.field->column;
  std::string def = Quote(c.name) + " ";
  bool inline_pk = creating && t.primary_key.size() == 1 && c.primary_key;
  if (inline_pk && &c == t.auto_increment && col.type.empty()) {
    return def + (d == Dialect::kPostgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT");
  }
  def += internal::ColumnType(d, c);
  if (inline_pk) def += " PRIMARY KEY";
  bool not_null = col.not_null && (creating || !col.default_value.empty());
  if (not_null) def += " NOT NULL";
  if (!col.default_value.empty()) def += " DEFAULT " + col.default_value;
  return def;
}

global::Result<std::set<std::string>> ExistingColumns(const DB& h, const std::string& table) {
  std::set<std::string> out;
  if (h.GetDialect() == Dialect::kPostgres) {
    auto rows = h.Query(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = ?",
        {table});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) out.insert(r[0].Text());
  } else {
    auto rows = h.Query("SELECT name FROM pragma_table_info(?)", {table});
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) out.insert(r[0].Text());
  }
  return out;
}

struct IndexPlan {
  bool unique = false;
  std::vector<std::string> columns;
};

std::map<std::string, IndexPlan> Indexes(const TableInfo& t) {
  std::map<std::string, IndexPlan> out;
  for (const auto& c : t.columns) {
    const auto& col = c.field->column;
    auto add = [&](std::string name, bool unique) {
      auto& plan = out[name];
      plan.unique = plan.unique || unique;
      plan.columns.push_back(c.name);
    };
    if (col.unique && !c.primary_key) add("uni_" + t.table + "_" + c.name, true);
    // The default names ("idx_<column>") get the table added: PostgreSQL
    // index names are unique per schema, not per table.
    auto named = [&](const std::string& n) { return n == "idx_" + c.name ? "idx_" + t.table + "_" + c.name : n; };
    if (!col.index.empty()) add(named(col.index), false);
    if (!col.unique_index.empty()) add(named(col.unique_index), true);
  }
  return out;
}

}  // namespace

global::Result<bool> TableExists(const DB& h, const std::string& table) {
  auto rows = h.GetDialect() == Dialect::kPostgres
                  ? h.Query("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                            "table_name = ?",
                            {table})
                  : h.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

global::Error Migrate(const DB& h, const rec::RecordInfo& info) {
  auto ti = internal::Table(info);
  if (!ti.ok()) return ti.error();
  const TableInfo& t = **ti;
  Dialect d = h.GetDialect();
  auto indexes = Indexes(t);
  for (const auto& [name, plan] : indexes) {
    if (!ValidIdentifier(name)) return global::Errorf("invalid SQL identifier %q", name);
  }
  return h.Transaction([&](const DB& tx) -> global::Error {
    auto exists = TableExists(tx, t.table);
    if (!exists.ok()) return exists.error();
    if (!*exists) {
      std::string sql = "CREATE TABLE " + Quote(t.table) + " (";
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) sql += ", ";
        sql += Definition(d, t, t.columns[i], true);
      }
      if (t.primary_key.size() > 1) {
        sql += ", PRIMARY KEY (";
        for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
          if (i) sql += ", ";
          sql += Quote(t.primary_key[i]->name);
        }
        sql += ")";
      }
      sql += ")";
      if (auto r = tx.Exec(sql); !r.ok()) return r.error();
    } else {
      auto have = ExistingColumns(tx, t.table);
      if (!have.ok()) return have.error();
      for (const auto& c : t.columns) {
        if (have->count(c.name) != 0) continue;
        auto r = tx.Exec("ALTER TABLE " + Quote(t.table) + " ADD COLUMN " + Definition(d, t, c, false));
        if (!r.ok()) return r.error();
      }
    }
    for (const auto& [name, plan] : indexes) {
      std::string sql = plan.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
      sql += Quote(name) + " ON " + Quote(t.table) + " (";
      for (std::size_t i = 0; i < plan.columns.size(); ++i) {
        if (i) sql += ", ";
        sql += Quote(plan.columns[i]);
      }
      sql += ")";
      if (auto r = tx.Exec(sql); !r.ok()) return r.error();
    }
    return {};
  });
}

}  // namespace db
