#pragma once
// YqvApp: the strategy app's object. It holds the operations behind the
// account, timeframe and market routes and the lookups that trigger saving
// and the candle routes share: the user's market-proxy connection, the
// exchange's full record of a trigger's market, whether a connection is
// one of the user's exchange connections and whether a timeframe is still
// in use. Every operation acts for the user it is given and touches only
// that user's rows; a refusal is an ExtError with its code and sentence,
// its cause going to the strategy system's log.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "plugin_common/trading/market.hpp"
#include "timeframes/timeframe.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"

namespace zelk5::yqv::app {

/// Pushed without payload to the owner after an account was saved or removed.
inline constexpr const char* kEventAccountsUpdates = "zelk5_yqv.accounts-updates";

/// The per-user setting holding the saved trigger presets.
inline constexpr const char* kKeyTriggerPresets = "triggerPresets";

/// The categories of the connections a strategy account may name.
inline const std::vector<std::string> kAccountCategories = {"cex", "dex"};

class YqvApp {
 public:
  struct Options {
    /// The main database when empty.
    db::DB db;
    /// Where the accounts event goes (the owner's browsers and the external
    /// push); none sends nothing.
    std::shared_ptr<strat::EventSink> events;
    /// The user's saved trigger presets (name -> preset object with a
    /// "timeframe" record); the app setting "triggerPresets" when empty.
    std::function<json::Value(std::uint64_t user_id)> presets;
  };
  explicit YqvApp(Options o);

  /// Every account of the user, in the store's order.
  ::global::Result<std::vector<yqv::global::Account>> ListAccounts(std::uint64_t user_id) const;
  /// Inserts (no ID) or replaces (the user's own ID) the account; the owner
  /// is always `user_id`, and the connection must be one of the user's
  /// "cex" or "dex" connections (1009 "Unknown connection").
  ::global::Error SaveAccount(std::uint64_t user_id, yqv::global::Account a) const;
  /// Deletes the user's account; triggers naming it keep their rows.
  ::global::Error RemoveAccount(std::uint64_t user_id, std::uint64_t id) const;
  /// The answer of "getMarkets" on the account's connection, as the data
  /// source gave it.
  ::global::Result<json::Value> ListAccountMarkets(const context::Context& c, std::uint64_t user_id,
                                                  std::uint64_t account_id) const;

  /// The user's timeframes ordered by unit, then value.
  ::global::Result<std::vector<timeframes::Timeframe>> ListTimeframes(std::uint64_t user_id) const;
  /// Stores the timeframe (a unit of "m", "h", "D", "W", "M", "Y"; an ID
  /// must be one of the user's rows) and answers the user's list.
  ::global::Result<std::vector<timeframes::Timeframe>> SaveTimeframe(std::uint64_t user_id,
                                                                    timeframes::Timeframe tf) const;
  /// Deletes the user's timeframe unless a trigger uses it, and answers the
  /// user's list.
  ::global::Result<std::vector<timeframes::Timeframe>> RemoveTimeframe(std::uint64_t user_id,
                                                                      std::uint64_t id) const;

  /// The ID of the user's built-in market-proxy connection, 0 when none.
  ::global::Result<std::uint64_t> GetMarketProxyConnID(std::uint64_t user_id) const;
  /// Replaces `m` by the connection's full record of it: the listed market
  /// of the same symbol, and of the same asset type and address where `m`
  /// names them. None or several candidates fail.
  ::global::Error FetchTradingMarket(const context::Context& c, std::uint64_t connection_id,
                                     plugin_common::trading::Market& m) const;
  /// Whether the connection is one of the user's "cex" or "dex" connections.
  ::global::Result<bool> KnownYQVConnection(std::uint64_t user_id, std::uint64_t connection_id) const;
  /// Whether one of the user's triggers (removed ones aside) or saved
  /// trigger presets (those that do not read as one are skipped) has a
  /// timeframe of the same value and unit.
  ::global::Result<bool> TimeframeInUse(std::uint64_t user_id, const timeframes::Timeframe& tf) const;

 private:
  db::DB DB() const;
  void PushAccountsUpdated(std::uint64_t user_id) const;

  Options o_;
};

}  // namespace zelk5::yqv::app
