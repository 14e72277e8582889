#include "datasrc/aisql/aisql.hpp"

#include "datasrc/aisql/internal/engines.hpp"
#include "global/format.hpp"

namespace aisql {
namespace internal {

bool ValidTableName(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

global::Error CheckSchema(const Schema& s) {
  for (const auto& n : s.ScopedTables) {
    if (!ValidTableName(n)) return global::Errorf("aisql: invalid scoped table name %q", n);
  }
  for (const auto& n : s.SharedTables) {
    if (!ValidTableName(n)) return global::Errorf("aisql: invalid shared table name %q", n);
  }
  return {};
}

Config WithDefaults(Config c) {
  if (c.RowLimit <= 0) c.RowLimit = kDefaultRowLimit;
  if (c.Timeout <= std::chrono::nanoseconds::zero()) c.Timeout = kDefaultTimeout;
  return c;
}

}  // namespace internal

global::Result<std::unique_ptr<Engine>> New(std::string_view dialect, std::string_view connection, Config config) {
  config = internal::WithDefaults(std::move(config));
  if (dialect == "sqlite") return internal::NewSQLite(connection, std::move(config));
  if (dialect == "postgres") return internal::NewPostgres(connection, std::move(config));
  return global::Error::New("aisql: unsupported dialect: " + std::string(dialect));
}

}  // namespace aisql
