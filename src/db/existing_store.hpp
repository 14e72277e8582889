#pragma once
// Opening an app's store only where it already is, for probes that must
// leave an installation as they found it (see OpenAppStore in store.hpp).

#include <optional>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"

namespace db {

/// The store of one app as OpenAppStore opens it, but only when it is
/// already there, and creating nothing (no directory, file or schema): on
/// PostgreSQL when the schema `store_name` exists on the main server, else
/// when the SQLite file `file_name` exists in AppDataDir(app_id); none
/// otherwise. Errors: "look up postgres %s schema: %w", "open %s db: %w".
global::Result<std::optional<DB>> OpenExistingAppStore(std::string_view app_id, std::string_view store_name,
                                                       std::string_view file_name);

}  // namespace db
