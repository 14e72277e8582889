#pragma once
// The two engines behind aisql::New and what they share.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "datasrc/aisql/aisql.hpp"

namespace aisql::internal {

/// Whether `name` may be written into a statement as a table name: ASCII
/// letters, digits and underscores, not starting with a digit.
bool ValidTableName(std::string_view name);

/// `name` as a double-quoted identifier (the naming rule leaves nothing to
/// escape; quotes are doubled all the same).
std::string QuoteIdent(std::string_view name);

/// Checks every name ("aisql: invalid scoped table name %q", then the
/// shared ones).
global::Error CheckSchema(const Schema& s);

/// The config with the defaults of RowLimit and Timeout applied.
Config WithDefaults(Config c);

global::Result<std::unique_ptr<Engine>> NewSQLite(std::string_view path, Config config);
global::Result<std::unique_ptr<Engine>> NewPostgres(std::string_view conninfo, Config config);

/// The "file:" URI that opens `path` read-only, the path percent-encoded.
std::string ReadOnlyURI(std::string_view path);

/// The SCRAM-SHA-256 verifier of `password` as PostgreSQL stores it:
/// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (Base64).
std::string ScramVerifier(std::string_view password, std::string_view salt, int iterations);

}  // namespace aisql::internal
