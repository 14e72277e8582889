#pragma once
// The log-structured session store: every session value as one entry of a
// LevelDB database kept in a directory. Chosen at start instead of the
// SQLite store with `--session-db-type leveldb`.

#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "session/store.hpp"

namespace session {

/// The `--session-db-type` value that selects this store.
inline constexpr std::string_view kLogStoreType = "leveldb";

/// Opens (creating it and its parents with mode 0755) the store in
/// `directory_path`. Fails with "directoryPath is empty", the directory's
/// error, or LevelDB's open error (logged first). Times come from `clock`,
/// which must outlive the store.
global::Result<StorePtr> OpenLogStoreDB(std::string directory_path, const clk::Clock& clock = clk::Default());

}  // namespace session
