#include "db/dialect.hpp"

#include <array>

#include "global/format.hpp"

namespace db {

std::string_view DialectName(Dialect d) { return d == Dialect::kPostgres ? "postgres" : "sqlite"; }

bool ValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

global::Result<std::string> QuoteIdentifier(std::string_view name) {
  if (!ValidIdentifier(name)) return global::Errorf("invalid SQL identifier %q", std::string(name));
  return Quote(name);
}

std::string Quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// The bytes where NextPlaceholder has to look closer. Every statement is
// scanned before it runs, so plain text costs one look-up per byte and a
// quoted part one memchr.
constexpr auto kScanStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : std::string_view("?'\"-/")) stops[c] = true;
  return stops;
}();

// The position of the next "?" at or after `from` that is a placeholder:
// not inside a string literal, a quoted identifier or a comment. npos when
// there is none.
std::size_t NextPlaceholder(std::string_view sql, std::size_t from) {
  for (std::size_t i = from; i < sql.size(); ++i) {
    char c = sql[i];
    if (!kScanStops[static_cast<unsigned char>(c)]) continue;
    if (c == '?') return i;
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        j = sql.find(c, j);
        if (j == std::string_view::npos) {
          j = sql.size();  // unterminated: the rest is inside
          break;
        }
        if (j + 1 < sql.size() && sql[j + 1] == c) {
          j += 2;  // doubled quote inside the literal
          continue;
        }
        break;
      }
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      i = j == std::string_view::npos ? sql.size() : j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      i = j == std::string_view::npos ? sql.size() : j + 1;
    }
  }
  return std::string_view::npos;
}

global::Error TooFewArguments(std::size_t given) {
  return global::Errorf("sql: more placeholders than the %d arguments given", static_cast<int>(given));
}

global::Error TooManyArguments(std::size_t given, std::size_t placeholders) {
  return global::Errorf("sql: %d arguments given for %d placeholders", static_cast<int>(given),
                        static_cast<int>(placeholders));
}

}  // namespace

global::Error RewritePlaceholders(Dialect d, std::string_view sql, const Args& args, std::string& out_sql,
                                  Args& out_args) {
  out_sql.clear();
  out_sql.reserve(sql.size() + 8);
  out_args.clear();
  std::size_t next = 0;
  auto emit_placeholder = [&] {
    if (d == Dialect::kPostgres) {
      out_sql += '$';
      out_sql += std::to_string(out_args.size());
    } else {
      out_sql += '?';
    }
  };
  // Text between placeholders, quoted text and comments included, is copied
  // as it stands.
  std::size_t pos = 0;
  for (std::size_t q = NextPlaceholder(sql, 0); q != std::string_view::npos; q = NextPlaceholder(sql, pos)) {
    out_sql.append(sql.substr(pos, q - pos));
    pos = q + 1;
    if (next >= args.size()) return TooFewArguments(args.size());
    const Value& a = args[next++];
    if (a.type() != Value::Type::kList) {
      out_args.push_back(a);
      emit_placeholder();
      continue;
    }
    if (a.List().empty()) {
      out_sql += "NULL";
      continue;
    }
    for (std::size_t k = 0; k < a.List().size(); ++k) {
      if (k) out_sql += ',';
      if (a.List()[k].type() == Value::Type::kList) return global::Errorf("sql: nested list argument");
      out_args.push_back(a.List()[k]);
      emit_placeholder();
    }
  }
  out_sql.append(sql.substr(pos));
  if (next != args.size()) return TooManyArguments(args.size(), next);
  return {};
}

bool NeedsRewrite(Dialect d, const Args& args) {
  if (d == Dialect::kPostgres) return true;
  for (const auto& a : args) {
    if (a.type() == Value::Type::kList) return true;
  }
  return false;
}

global::Error CheckPlaceholders(std::string_view sql, const Args& args) {
  std::size_t n = 0;
  for (std::size_t q = NextPlaceholder(sql, 0); q != std::string_view::npos; q = NextPlaceholder(sql, q + 1)) {
    if (++n > args.size()) return TooFewArguments(args.size());
  }
  if (n != args.size()) return TooManyArguments(args.size(), n);
  return {};
}

std::string CaseInsensitiveLike(Dialect d, std::string_view col) {
  return global::Sprintf(d == Dialect::kPostgres ? "%s ILIKE ?" : "%s LIKE ?", std::string(col));
}

std::string CaseInsensitiveEquals(Dialect d, std::string_view col) {
  return global::Sprintf(d == Dialect::kPostgres ? "LOWER(%s) = LOWER(?)" : "%s = ? COLLATE NOCASE",
                         std::string(col));
}

std::string OrderNoCase(Dialect d, std::string_view col, bool desc) {
  const char* dir = desc ? "DESC" : "ASC";
  if (d == Dialect::kPostgres) return global::Sprintf("LOWER(%s) %s", std::string(col), dir);
  return global::Sprintf("%s COLLATE NOCASE %s", std::string(col), dir);
}

std::string NumericExpr(Dialect d, std::string_view col) {
  if (d == Dialect::kPostgres) return global::Sprintf("CAST(NULLIF(%s, '') AS DOUBLE PRECISION)", std::string(col));
  return global::Sprintf("CAST(%s AS REAL)", std::string(col));
}

std::string NowExpr(Dialect d) { return d == Dialect::kPostgres ? "NOW()" : "CURRENT_TIMESTAMP"; }

std::string DateExpr(Dialect d, std::string_view expr) {
  if (d == Dialect::kPostgres) return global::Sprintf("TO_CHAR(CAST(%s AS timestamptz) AT TIME ZONE 'UTC', 'YYYY-MM-DD')", std::string(expr));
  return global::Sprintf("date(%s)", std::string(expr));
}

std::string HourExpr(Dialect d, std::string_view expr) {
  if (d == Dialect::kPostgres) {
    return global::Sprintf("CAST(EXTRACT(HOUR FROM CAST(%s AS timestamptz) AT TIME ZONE 'UTC') AS INTEGER)",
                           std::string(expr));
  }
  return global::Sprintf("CAST(strftime('%%H', %s) AS INTEGER)", std::string(expr));
}

std::string WeekdayExpr(Dialect d, std::string_view expr) {
  if (d == Dialect::kPostgres) {
    return global::Sprintf("CAST(EXTRACT(DOW FROM CAST(%s AS timestamptz) AT TIME ZONE 'UTC') AS INTEGER)",
                           std::string(expr));
  }
  return global::Sprintf("CAST(strftime('%%w', %s) AS INTEGER)", std::string(expr));
}

std::string GreatestExpr(Dialect d, std::string_view a, std::string_view b) {
  return global::Sprintf(d == Dialect::kPostgres ? "GREATEST(%s, %s)" : "MAX(%s, %s)", std::string(a),
                         std::string(b));
}

std::string LeastExpr(Dialect d, std::string_view a, std::string_view b) {
  return global::Sprintf(d == Dialect::kPostgres ? "LEAST(%s, %s)" : "MIN(%s, %s)", std::string(a),
                         std::string(b));
}

std::string ForUpdate(Dialect d) { return d == Dialect::kPostgres ? " FOR UPDATE" : ""; }

std::string UpsertSQL(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& conflict_columns,
                      const std::vector<std::string>& update_columns) {
  std::string sql = "INSERT INTO " + Quote(table) + " (";
  std::string vals;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      sql += ", ";
      vals += ", ";
    }
    sql += Quote(columns[i]);
    vals += '?';
  }
  sql += ") VALUES (" + vals + ") ON CONFLICT (";
  for (std::size_t i = 0; i < conflict_columns.size(); ++i) {
    if (i) sql += ", ";
    sql += Quote(conflict_columns[i]);
  }
  sql += ")";
  if (update_columns.empty()) return sql + " DO NOTHING";
  sql += " DO UPDATE SET ";
  for (std::size_t i = 0; i < update_columns.size(); ++i) {
    if (i) sql += ", ";
    sql += Quote(update_columns[i]) + " = excluded." + Quote(update_columns[i]);
  }
  return sql;
}

}  // namespace db
