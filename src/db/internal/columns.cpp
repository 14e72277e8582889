#include "db/internal/columns.hpp"

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include "db/fits.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/too_long.hpp"

namespace db::internal {
namespace {

// The type of a value, seen through std::optional.
const rec::TypeInfo* Base(const rec::TypeInfo* t) { return t->kind == rec::Kind::kOptional ? t->elem : t; }

// The character limit of a text column: the declared size, which becomes
// VARCHAR(n) on PostgreSQL, or the n of an explicit "VARCHAR(n)" type.
std::size_t MaxChars(const rec::FieldInfo& f) {
  if (Base(f.type)->kind != rec::Kind::kString) return 0;
  if (f.column.type.empty()) return f.column.size > 0 ? static_cast<std::size_t>(f.column.size) : 0;
  std::string type;
  for (char ch : f.column.type) {
    if (ch != ' ') type += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  for (std::string_view prefix : {"varchar(", "charactervarying("}) {
    if (!type.starts_with(prefix) || !type.ends_with(')')) continue;
    std::size_t n = 0;
    const char* first = type.data() + prefix.size();
    const char* last = type.data() + type.size() - 1;
    auto r = std::from_chars(first, last, n);
    if (r.ec == std::errc() && r.ptr == last) return n;
  }
  return 0;
}

// Characters as PostgreSQL counts them in a UTF-8 database: every byte that
// does not continue a sequence.
std::size_t CountChars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

global::Error Fits(std::string_view column, const rec::FieldInfo& f, std::size_t max_chars, std::string_view s) {
  if (max_chars == 0 || s.size() <= max_chars || CountChars(s) <= max_chars) return {};
  return global::Error::WithPayload(
      global::Sprintf("column %s: value is longer than %d characters", std::string(column), max_chars),
      global::TooLongField{.Field = f.name, .Max = max_chars});
}

void Flatten(const rec::RecordInfo& info, std::vector<const rec::FieldInfo*>& parents, std::vector<Column>& out,
             const std::string& prefix = {}) {
  for (const auto& f : info.fields) {
    if ((f.column.embedded || f.column.embedded_columns) && f.type->kind == rec::Kind::kRecord) {
      parents.push_back(&f);
      Flatten(*f.type->Record(), parents, out, prefix + f.column.embed_prefix);
      parents.pop_back();
      continue;
    }
    if (f.column.name.empty()) continue;
    Column c;
    c.name = prefix + f.column.name;
    c.field = &f;
    c.parents = parents;
    c.primary_key = f.column.primary_key;
    c.max_chars = MaxChars(f);
    if (f.type->kind == rec::Kind::kString && f.type->as_string != nullptr && f.type->scan_sql == nullptr) {
      c.direct = Column::Direct::kString;
    } else if (f.type == rec::TypeOf<std::int64_t>()) {
      c.direct = Column::Direct::kInt64;
    } else if (f.type == rec::TypeOf<double>()) {
      c.direct = Column::Direct::kDouble;
    }
    out.push_back(std::move(c));
  }
}

bool IsInteger(const rec::TypeInfo* t) { return t->kind == rec::Kind::kInt || t->kind == rec::Kind::kUint; }



bool StoredAsJSON(rec::Kind k) {
  return k == rec::Kind::kAny || k == rec::Kind::kRaw || k == rec::Kind::kList || k == rec::Kind::kMap ||
         k == rec::Kind::kRecord;
}

global::Error ScanError(const Column& c, const global::Error& cause) {
  return global::Errorf("sql: Scan error on column %q: %w", c.name, cause);
}

global::Error ParseInt(std::string_view s, std::int64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return global::Errorf("converting %q to an integer", std::string(s));
  }
  return {};
}

// INSERT INTO t (cols) VALUES (?, ...), leaving out `skip`.
std::string InsertSQL(const TableInfo& t, const Column* skip) {
  std::string cols, marks;
  for (const auto& c : t.columns) {
    if (&c == skip) continue;
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Quote(c.name);
    marks += '?';
  }
  std::string sql = "INSERT INTO " + Quote(t.table);
  sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  return sql;
}

void BuildStatements(TableInfo& t) {
  t.select_sql = "SELECT ";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) t.select_sql += ", ";
    t.select_sql += Quote(t.columns[i].name);
  }
  t.select_sql += " FROM " + Quote(t.table);
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    t.order_by_key += i ? ", " : " ORDER BY ";
    t.order_by_key += Quote(t.primary_key[i]->name);
  }
  t.insert_sql = InsertSQL(t, nullptr);
  if (t.auto_increment != nullptr) {
    t.insert_generated_sql = InsertSQL(t, t.auto_increment) + " RETURNING " + Quote(t.auto_increment->name);
  }
  if (t.soft_delete != nullptr) t.live_condition = Quote(t.soft_delete->name) + " IS NULL";
}

}  // namespace

void* Column::Ptr(void* record) const {
  void* p = record;
  for (const auto* parent : parents) p = parent->Ptr(p);
  return field->Ptr(p);
}

const void* Column::Ptr(const void* record) const {
  const void* p = record;
  for (const auto* parent : parents) p = parent->Ptr(p);
  return field->Ptr(p);
}

global::Result<const TableInfo*> Table(const rec::RecordInfo& info) {
  // Every record operation starts here: the table used last on this thread
  // is answered without the lock (entries live for the process).
  thread_local const rec::RecordInfo* last_info = nullptr;
  thread_local const TableInfo* last_table = nullptr;
  if (last_info == &info) return last_table;
  // Process-wide on purpose: a table's columns follow from its record's
  // compiled-in description alone (the key is that description's address),
  // so every Services would compute the same entries; nothing here is
  // configured or written by a server.
  static std::mutex mu;
  static std::map<const rec::RecordInfo*, const TableInfo*> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(&info); it != cache.end()) {
    last_info = &info;
    last_table = it->second;
    return it->second;
  }

  if (info.table.empty()) return global::Errorf("record %s has no table", info.name);
  if (!ValidIdentifier(info.table)) return global::Errorf("invalid SQL identifier %q", info.table);
  auto* t = new TableInfo();  // lives for the process, like the record description
  t->table = info.table;
  std::vector<const rec::FieldInfo*> parents;
  Flatten(info, parents, t->columns);
  for (const auto& c : t->columns) {
    if (!ValidIdentifier(c.name)) {
      delete t;
      return global::Errorf("invalid SQL identifier %q", c.name);
    }
  }
  for (auto& c : t->columns) {
    if (c.primary_key) t->primary_key.push_back(&c);
    if (c.field->column.soft_delete) t->soft_delete = &c;
  }
  // A declared auto-increment column, else a lone integer primary key.
  for (auto& c : t->columns) {
    if (c.field->column.auto_increment) c.auto_increment = true;
  }
  if (t->primary_key.size() == 1 && IsInteger(t->primary_key[0]->field->type)) {
    const_cast<Column*>(t->primary_key[0])->auto_increment = true;
  }
  for (auto& c : t->columns) {
    if (c.auto_increment && c.primary_key) t->auto_increment = &c;
  }
  BuildStatements(*t);
  cache.emplace(&info, t);
  last_info = &info;
  last_table = t;
  return t;
}

std::string ColumnType(Dialect d, const Column& c) {
  const auto& col = c.field->column;
  if (!col.type.empty()) return col.type;
  bool pg = d == Dialect::kPostgres;
  const rec::TypeInfo* t = Base(c.field->type);
  switch (t->kind) {
    case rec::Kind::kBool: return pg ? "BOOLEAN" : "INTEGER";
    case rec::Kind::kInt:
    case rec::Kind::kUint:
    case rec::Kind::kDuration: return pg ? "BIGINT" : "INTEGER";
    case rec::Kind::kFloat: return pg ? "DOUBLE PRECISION" : "REAL";
    case rec::Kind::kString:
      if (pg && col.size > 0) return "VARCHAR(" + std::to_string(col.size) + ")";
      return "TEXT";
    default: return "TEXT";
  }
}

global::Result<Value> ToSQL(const Column& c, const void* record) {
  const rec::TypeInfo* t = c.field->type;
  const void* p = c.Ptr(record);
  if (t->kind == rec::Kind::kOptional) {
    p = t->opt_value(p);
    if (p == nullptr) return Value();
    t = t->elem;
  }
  // A deletion time that is not set is NULL, so "IS NULL" finds live rows.
  if (c.field->column.soft_delete && t->is_zero(p)) return Value();
  if (t->kind == rec::Kind::kBool) return Value(*static_cast<const bool*>(p));
  if (t->kind == rec::Kind::kString) {
    const std::string& s = *t->as_string(p);
    // SQLite would keep any length; the refusal is the same on both engines
    // and names the field, so that a route can answer it as invalid input.
    if (auto err = Fits(c.name, *c.field, c.max_chars, s)) return err;
    return Value(s);
  }

  std::string js;
  t->write_json(js, p);
  if (StoredAsJSON(t->kind)) return Value(std::move(js));
  switch (t->kind) {
    case rec::Kind::kInt:
    case rec::Kind::kDuration: {
      std::int64_t v = 0;
      if (auto err = ParseInt(js, v)) return err;
      return Value(v);
    }
    case rec::Kind::kUint: {
      std::uint64_t v = 0;
      std::from_chars(js.data(), js.data() + js.size(), v);
      Value out(v);
      if (out.OutOfRange()) return global::Errorf("column %s: value %s does not fit a signed 64-bit integer", c.name, js);
      return out;
    }
    case rec::Kind::kFloat: {
      if (js == "null") return global::Errorf("column %s: NaN and infinite floats cannot be stored", c.name);
      double v = 0;
      std::from_chars(js.data(), js.data() + js.size(), v);
      return Value(v);
    }
    case rec::Kind::kText: {
      if (t == rec::TypeOf<global::Time>()) return Value(*static_cast<const global::Time*>(p));
      // The JSON form of a text-like value is its String() as a JSON string.
      auto parsed = json::Parse(js);
      if (!parsed.ok() || !parsed->is_string()) return global::Errorf("column %s: unexpected text form", c.name);
      return Value(parsed->get<std::string>());
    }
    default: return global::Errorf("column %s: unsupported field type %s", c.name, t->go_name);
  }
}

global::Error FromSQL(const Column& c, void* record, const Cell& v) {
  const rec::TypeInfo* t = c.field->type;
  void* p = c.Ptr(record);
  // The common field types take the stored value as it is, which is what
  // the JSON route below ends in, without building a JSON value and (for
  // strings) the two copies on the way. Other pairs take that route.
  switch (c.direct) {
    case Column::Direct::kNo: break;
    case Column::Direct::kString:
      if (v.IsNull()) return {};
      if (v.type == Value::Type::kText || v.type == Value::Type::kBlob) {
        const_cast<std::string*>(t->as_string(p))->assign(v.s);
        return {};
      }
      break;
    case Column::Direct::kInt64:
      if (v.IsNull()) return {};
      if (v.type == Value::Type::kInt) {
        *static_cast<std::int64_t*>(p) = v.i;
        return {};
      }
      break;
    case Column::Direct::kDouble:
      if (v.IsNull()) return {};
      if (v.type == Value::Type::kFloat || v.type == Value::Type::kInt) {
        *static_cast<double*>(p) = v.type == Value::Type::kFloat ? v.f : static_cast<double>(v.i);
        return {};
      }
      break;
  }
  const rec::TypeInfo* scanner = Base(t);
  if (scanner->scan_sql != nullptr && t->kind == rec::Kind::kOptional) {
    if (v.IsNull()) return t->read_json(json::Value(nullptr), p, "");
    // Make the optional hold a value (the empty text is the zero value),
    // then let the type scan into it.
    if (auto err = t->read_json(json::Value(""), p, "")) return ScanError(c, err);
    p = const_cast<void*>(t->opt_value(p));
    t = scanner;
  }
  if (t->scan_sql != nullptr) {
    // The type reads stored values itself (decimals: integers exactly,
    // floats by their shortest digits, texts parsed).
    rec::SqlCell cell;
    switch (v.type) {
      case Value::Type::kNull: cell.type = rec::SqlCell::Type::kNull; break;
      case Value::Type::kInt: cell.type = rec::SqlCell::Type::kInt64; cell.i = v.i; break;
      case Value::Type::kFloat: cell.type = rec::SqlCell::Type::kDouble; cell.f = v.f; break;
      case Value::Type::kBlob: cell.type = rec::SqlCell::Type::kBytes; cell.s = v.s; break;
      case Value::Type::kText: cell.type = rec::SqlCell::Type::kString; cell.s = v.s; break;
      case Value::Type::kBool: cell.type = rec::SqlCell::Type::kOther; cell.other_type = "bool"; break;
      case Value::Type::kList: cell.type = rec::SqlCell::Type::kOther; cell.other_type = "[]interface {}"; break;
    }
    if (auto err = t->scan_sql(cell, p)) return ScanError(c, err);
    return {};
  }
  if (v.IsNull()) {
    // NULL leaves the zero value; an optional becomes empty.
    if (t->kind == rec::Kind::kOptional) return t->read_json(json::Value(nullptr), p, "");
    return {};
  }
  const bool text = v.type == Value::Type::kText;
  const rec::TypeInfo* base = Base(t);
  json::Value j;
  switch (base->kind) {
    case rec::Kind::kBool:
      if (text) j = v.s == "1" || v.s == "t" || v.s == "true";
      else j = v.i != 0;
      break;
    case rec::Kind::kInt:
    case rec::Kind::kDuration:
    case rec::Kind::kUint: {
      std::int64_t n = v.i;
      if (v.type == Value::Type::kFloat) n = static_cast<std::int64_t>(v.f);
      if (text) {
        if (auto err = ParseInt(v.s, n)) return ScanError(c, err);
      }
      if (base->kind == rec::Kind::kUint) j = static_cast<std::uint64_t>(n);
      else j = n;
      break;
    }
    case rec::Kind::kFloat:
      if (v.type == Value::Type::kFloat) j = v.f;
      else if (text) j = std::strtod(std::string(v.s).c_str(), nullptr);
      else j = static_cast<double>(v.i);
      break;
    case rec::Kind::kString:
    case rec::Kind::kText:
      j = (text || v.type == Value::Type::kBlob) ? std::string(v.s) : v.ToValue().String();
      break;
    default: {
      // Only texts and blobs hold JSON; other stored values leave the zero value.
      if (v.s.empty()) return {};
      auto parsed = json::Parse(v.s);
      if (!parsed.ok()) return ScanError(c, parsed.error());
      j = std::move(parsed).value();
    }
  }
  if (auto err = t->read_json(j, p, c.field->name)) return ScanError(c, err);
  return {};
}

// "pk1 = ? AND pk2 = ?" with the record's key values.
global::Error KeyCondition(const TableInfo& t, const void* r, std::string& sql, Args& args) {
  if (t.primary_key.empty()) return global::Errorf("table %s has no primary key", t.table);
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    if (i) sql += " AND ";
    sql += Quote(t.primary_key[i]->name) + " = ?";
    auto v = ToSQL(*t.primary_key[i], r);
    if (!v.ok()) return v.error();
    args.push_back(std::move(v).value());
  }
  return {};
}

}  // namespace db::internal

namespace db {

global::Error CheckFitsInfo(const rec::RecordInfo& info, std::string_view declared_name, std::string_view value) {
  const rec::FieldInfo* f = info.Find(declared_name);
  if (f == nullptr) return global::Errorf("%s has no field %s", info.name, std::string(declared_name));
  const std::string column = f->column.name.empty() ? std::string(declared_name) : f->column.name;
  return internal::Fits(column, *f, internal::MaxChars(*f), value);
}

}  // namespace db
