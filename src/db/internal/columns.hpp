#pragma once
// The stored columns of a described record: the fields with a column name,
// with embedded records flattened into their parent's columns.

#include <string>
#include <vector>

#include "db/dialect.hpp"
#include "db/internal/conn.hpp"
#include "db/value.hpp"
#include "global/rec.hpp"

namespace db::internal {

struct Column {
  /// Field types that FromSQL stores without the general conversion.
  enum class Direct { kNo, kString, kInt64, kDouble };

  std::string name;
  const rec::FieldInfo* field = nullptr;
  std::vector<const rec::FieldInfo*> parents;  // embedded records leading to the field
  bool primary_key = false;
  bool auto_increment = false;
  Direct direct = Direct::kNo;
  /// The most characters a text column takes (its declared size, or the n of
  /// an explicit "VARCHAR(n)"); 0: no limit. Both engines refuse a longer
  /// value before it is sent.
  std::size_t max_chars = 0;

  void* Ptr(void* record) const;
  const void* Ptr(const void* record) const;
};

struct TableInfo {
  std::string table;
  std::vector<Column> columns;
  std::vector<const Column*> primary_key;
  const Column* auto_increment = nullptr;  // the generated key, if any
  const Column* soft_delete = nullptr;

  // Statement texts that depend only on the table, built once with it.
  std::string select_sql;            // SELECT <every column> FROM <table>
  std::string order_by_key;          // " ORDER BY <key columns>", or empty
  std::string insert_sql;            // INSERT of every column
  std::string insert_generated_sql;  // INSERT without the generated key, RETURNING it
  std::string live_condition;        // "<soft-delete column> IS NULL", or empty
};

/// The columns of `info`, computed once per record type. Fails when the
/// record has no table or a table or column name is not a plain identifier.
global::Result<const TableInfo*> Table(const rec::RecordInfo& info);

/// Appends "pk1 = ? AND pk2 = ?" to `sql` and the record's key values to
/// `args`; fails when the table has no primary key.
global::Error KeyCondition(const TableInfo& t, const void* r, std::string& sql, Args& args);

/// The SQL value of a field.
global::Result<Value> ToSQL(const Column& c, const void* record);
/// Stores an SQL value into a field.
global::Error FromSQL(const Column& c, void* record, const Cell& v);
/// The column type for CREATE TABLE / ADD COLUMN, without constraints.
std::string ColumnType(Dialect d, const Column& c);

}  // namespace db::internal
