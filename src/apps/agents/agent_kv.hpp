#pragma once
// The per-user key-value store of plugin and user-script tools (table
// "agent_kv"): one value per user and key, written by one upsert.
//
//   if (auto err = agents::KVSet(h, user, "cursor", "42")) ...
//   auto v = agents::KVGet(h, user, "cursor");   // *v == "42"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"

namespace agents {

/// The longest key (the column's size) and value one write may store, and
/// the most keys one user may hold.
inline constexpr std::size_t kKVMaxKey = 255;
inline constexpr std::size_t kKVMaxValue = std::size_t{4} << 20;
inline constexpr std::int64_t kKVMaxKeysPerUser = 10000;

/// The stored value, or none when the user never set the key.
global::Result<std::optional<std::string>> KVGet(const db::DB& h, std::uint64_t user, std::string_view key);

/// Inserts the row or replaces its value and update time (Unix
/// milliseconds now) in one statement; an empty key is a key. Refuses a key over
/// kKVMaxKey bytes, a value over kKVMaxValue bytes and a new key past
/// kKVMaxKeysPerUser (all wrapping ErrInvalidInput); nothing is stored then.
global::Error KVSet(const db::DB& h, std::uint64_t user, std::string_view key, std::string_view value);

/// Removes every key of the user (the user's deletion); how many went.
global::Result<std::int64_t> KVDeleteUser(const db::DB& h, std::uint64_t user);

}  // namespace agents
