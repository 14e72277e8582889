#pragma once
// The market proxy's configuration record (table "market_proxy_config" of
// the main database), a proxy's running state and its backfill progress.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "markets/markets.hpp"

namespace market_proxy {

/// A proxy's running state: one of the four constants below ("STOPPED"
/// also stands for a configuration without a running proxy).
using ProxyState = std::string;
inline constexpr std::string_view kStateBackfilling = "BACKFILLING";
inline constexpr std::string_view kStateReady = "READY";
inline constexpr std::string_view kStateError = "ERROR";
inline constexpr std::string_view kStateStopped = "STOPPED";

/// How far a proxy's candles reach towards now.
struct ProxyProgress {
  double Percent = 0;
  global::Time TargetStart;
  global::Time Oldest;
  global::Time Newest;
  std::int64_t CandleCount = 0;
  static void Describe(rec::Record<ProxyProgress>& r);
};

/// One proxy configuration. `Symbol` is unique across all users: it names
/// the proxy in the engine, its candles in the store and the market that
/// consumers see.
struct Config {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Symbol;
  std::uint64_t ConnectionID = 0;
  /// The user market record; its embedded instrument is what the source is
  /// asked about.
  markets::Market Market;
  global::Time StartDate;
  bool RetentionEnabled = false;
  std::int64_t MaxAgeDays = 0;
  global::Time CreatedAt;
  bool Enabled = false;
  /// Filled from the engine when read; not stored.
  ProxyState State;
  static void Describe(rec::Record<Config>& r);
};

}  // namespace market_proxy
