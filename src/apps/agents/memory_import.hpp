#pragma once
// The one-time copy of the first-generation memory (the table
// "agentmem_articles" of the main database) into the memory store.
//
//   if (auto err = agents::ImportV1Memory(ctx, db::MainDB(), *memory)) ...

#include <optional>
#include <string>
#include <vector>

#include "apps/agents/memory/store.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace agents {

/// A list column of the old table: NULL, empty or anything but a JSON
/// array of texts gives no list.
std::optional<std::vector<std::string>> JSONStringList(const db::Value& v);

/// Unless the global "memory.v1Imported" is "done": copies every row of the
/// old table with a slug (a row whose write fails is logged and left out),
/// places every article of the store in the tree, then sets the marker,
/// also when the old table does not exist. Only a failed read of the old
/// table is returned, and the marker then stays unset.
global::Error ImportV1Memory(const context::Context& c, const db::DB& main, MemoryStore& store);

}  // namespace agents
