#pragma once
// The plugin key-value store: one value per user, plugin, namespace and key
// in the taxes store's table "taxes_plugin_kv". Values are bytes, kept in a
// binary column on both databases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace taxes {

/// The namespace of saved FIFO states.
inline constexpr std::string_view kFifoNamespace = "fifo";

struct PluginKV {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string PluginID;
  std::string Namespace;
  std::string Key;
  std::string Value;  // bytes
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<PluginKV>& r);
};

/// Where one value lives.
struct KVAddress {
  std::uint64_t user_id = 0;
  std::string plugin_id;
  std::string ns;
  std::string key;
};

/// Creates the row of `at` with `value`, or replaces the value of the row
/// that exists; returns the row's id.
global::Result<std::uint64_t> KVPut(const db::DB& h, const KVAddress& at, std::string_view value);
/// The value of `at`; none when there is no row.
global::Result<std::optional<std::string>> KVGet(const db::DB& h, const KVAddress& at);
/// Removes the row of `at`; no row is no error.
global::Error KVDelete(const db::DB& h, const KVAddress& at);
/// The keys of the user's and plugin's rows in `at.ns`; with `at.key` not
/// empty, only keys LIKE that text followed by "%" (its "%" and "_" match
/// as in LIKE). In the store's order.
global::Result<std::vector<std::string>> KVList(const db::DB& h, const KVAddress& at);

}  // namespace taxes
