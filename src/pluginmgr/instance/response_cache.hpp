#pragma once
// Answers a plugin marked as cacheable (`cacheForSeconds`), kept in a
// key-value cache under a key made from the identity number, the command
// name and its parameters.
//
// Keys: "plugin:<id>:cmd:<name>" and, when there are parameters,
// ":" and their deterministic encoding: maps with their keys in byte
// order, lists in order, texts unquoted, floats in their shortest form
// with an exponent from 1e+06 on (a float 2000000 is "2e+06", an integer
// 2000000 stays "2000000"):
//
//   plugin:7:cmd:getOHLCV:{limit:500,symbol:BTCUSDT,timeframe:1h}
//
// Inside texts the encoding's delimiters { } [ ] , : and the backslash are
// escaped with a backslash, and a text that would read as another value (a
// number, true, false, null) starts with a backslash, so two different
// parameter sets never share an entry.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/json.hpp"
#include "kvcache/cache.hpp"
#include "pluginmgr/types/command.hpp"

namespace pluginmgr::instance {

/// Appends the deterministic encoding of `v` to `out`.
void AppendDeterministic(std::string& out, const json::Value& v);

class CacheWrapper {
 public:
  /// `cache` is shared and not owned; `id` is the identity number.
  CacheWrapper(kvcache::Cache& cache, std::uint64_t id) : cache_(cache), id_(id) {}

  std::string GenerateCacheKey(const types::Command& c) const;
  /// The stored answer; false on any failure (absent, expired, unreadable).
  bool Get(const types::Command& c, types::Response& out) const;
  /// Stores with the lifetime; a failure is logged, never returned.
  void Set(const types::Command& c, const types::Response& r, clk::Duration lifetime) const;
  /// Every entry of this identity ("plugin:<id>:").
  global::Error ClearAll() const;
  /// Every entry whose command name begins with `name`.
  global::Error ClearCommand(std::string_view name) const;
  /// The one entry of `c`.
  global::Error Invalidate(const types::Command& c) const;
  std::uint64_t ID() const { return id_; }

 private:
  kvcache::Cache& cache_;
  std::uint64_t id_;
};

/// Whether a response may be stored: result true, no error, a positive
/// CacheFor, and data that is not a stream ("_stream": true, "channel" or
/// "cancel" in a map).
bool IsCacheable(const types::Response& r);

}  // namespace pluginmgr::instance
