#pragma once
// A migrated agents store on a fresh SQLite file for the benchmarks of this
// directory, opened as the program opens its stores: the same pragmas and
// the same pool (16 connections open and kept idle).

#include <filesystem>
#include <memory>
#include <string>

#include "apps/agents/store.hpp"
#include "db/store.hpp"

namespace agentsbench {

/// `path` removed first; none when the file cannot be opened or migrated.
inline std::unique_ptr<agents::Store> OpenSQLiteStore(const std::string& path) {
  std::filesystem::remove(path);
  auto h = db::LoadDB(db::GetDialect("sqlite", path));
  if (!h.ok()) return nullptr;
  auto st = std::make_unique<agents::Store>(*h);
  if (st->Migrate()) return nullptr;
  return st;
}

}  // namespace agentsbench
