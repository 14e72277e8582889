#pragma once
// The error of a write that a full disk (or quota) refused.
//
//   if (err.Is(db::kStorageFull)) ...  // "SQLite store /srv/t.db: INSERT INTO users refused: database or disk is full"

#include "global/error.hpp"

namespace db {

/// Wrapped by the error of every statement a store refused for want of
/// space; nothing of the write was kept. The error names the store and the
/// statement.
extern const global::Error kStorageFull;

}  // namespace db
