#pragma once
// The journal's own store: "journal.db" in the app's data directory, or the
// schema "journal" of the main PostgreSQL server. The handle is opened once
// at start and shared by every handler.
//
//   auto h = journal::OpenStore();            // opened, counted, tables made
//   journal::CreateTables(*h);                // again at every start: adds only

#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"

namespace journal {

inline constexpr std::string_view kAppID = "brimel_journal";

/// The app's logger: its lines, and the failures its handlers answer, carry
/// the app ID as their tag and as their app ID field.
const logging::Logger& Log();

/// Creates or extends the nineteen tables in their creation order (a
/// failure ends the process, as every table creation does).
void CreateTables(const db::DB& h);
/// The indexes the mapper cannot declare: the per-user trade-ID index for
/// non-empty IDs and the per-user sync-account label index. Errors are
/// logged, not returned.
void CreateIndexes(const db::DB& h);

/// Opens the app's store with read and write counters labelled "journal",
/// creates its tables and, when the main database is PostgreSQL, moves the
/// rows of a leftover "journal.db" of the app data directory into it once.
/// Errors: "failed to initialize journal database: %w",
/// "import legacy journal.db: %w".
global::Result<db::DB> OpenStore();

}  // namespace journal
