#pragma once
// YqvApp: the strategy app's object. It holds the operations behind the
// account, timeframe and market routes and the lookups that trigger saving
// and the candle routes share: the user's market-proxy connection, the
// exchange's full record of a trigger's market, whether a connection is
// one of the user's exchange connections and whether a timeframe is still
// in use. Every operation acts for the user it is given and touches only
// that user's rows; a refusal is an ExtError with its code and sentence,
// its cause going to the strategy system's log.
//
// It is also the app the edition hook registers: `Setup` opens the tables,
// declares the settings, mounts the routes under /api/zelk5_yqv, schedules
// the hourly log task and starts the strategy of every enabled trigger
// through the process's strategy manager (which stops them all on
// shut-down).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "appcore/app.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "context/context.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "plugin_common/datasrc/exchange/account/orders.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "plugin_common/trading/market.hpp"
#include "timeframes/timeframe.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"
#include "zelk5/yqv/app/extapi.hpp"
#include "zelk5/yqv/app/stream.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::manager {
class StratManager;
}

namespace zelk5::yqv::app {

/// Pushed with the trigger record after a trigger was saved, enabled or
/// disabled; without payload after one was removed.
inline constexpr const char* kEventTriggersUpdated = "zelk5_yqv.triggers-updated";
inline constexpr const char* kEventTriggersRemoved = "zelk5_yqv.triggers-removed";

/// Pushed without payload to the owner after an account was saved or removed.
inline constexpr const char* kEventAccountsUpdates = "zelk5_yqv.accounts-updates";

/// The per-user setting holding the saved trigger presets.
inline constexpr const char* kKeyTriggerPresets = "triggerPresets";

/// The categories of the connections a strategy account may name.
inline const std::vector<std::string> kAccountCategories = {"cex", "dex"};

/// The hourly scheduler task the app keeps ("Clear old YQV logs").
inline constexpr const char* kClearLogsTaskID = "clear-old-yqv-logs";

class YqvApp : public apps::App, public apps::UiScriptsContributor {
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
    /// The live candle subscriptions; none: the app's own over the market
    /// proxy, pushing through `events`.
    std::shared_ptr<StreamManager> streams;
    /// The open external sockets per user; none: the app's own. Give the
    /// same hub to the event sinks' hook so their events reach the sockets.
    std::shared_ptr<ExtHub> hub;
    /// The strategy manager that saves and toggles restart, start and stop;
    /// the process's when null.
    manager::StratManager* manager = nullptr;
  };
  /// The registry's app is made with empty options (the main database, no
  /// event sink, the presets setting).
  explicit YqvApp(Options o);

  // ---- the app contract ----
  std::string ID() const override;
  std::string ApiPrefix() const override;
  /// Home, Triggers and Settings for every user; Home is the default.
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override { return "zelk5"; }
  std::string CatalogSlug() const override { return ""; }
  /// The user's strategies keep running.
  void ChangedToDisabled(std::uint64_t) override {}
  /// Enables the market proxy for the user where it is off (the strategies
  /// read their candles through it), then declares the settings and resets
  /// the user's trigger presets to the defaults.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{};
  }
  std::string Description() const override { return "The semi-automatic ZELK5 YQV execution system."; }
  std::string Icon() const override;
  std::string Name() const override { return "Trading"; }
  /// Tables, the shut-down subscription, settings, routes, the hourly log
  /// task, then every enabled trigger's strategy; the slots of the bot
  /// commands and the external API are marked in order.
  ::global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }
  std::vector<apps::UiScript> UiScripts() const override;

  /// Declares the fourteen settings; for a user (not 0) also writes the
  /// default trigger presets, replacing the user's own.
  void SetupSettings(std::uint64_t user_id) const;

  // ---- route handlers (the acting user is the session's) ----
  /// The trigger routes: save, list, remove, toggle, reset-data and
  /// reset-flips; the preset routes: list, save and remove.
  void SaveTriggerHandler(web::Ctx& c);
  void GetTriggersHandler(web::Ctx& c);
  void RemoveTriggerHandler(web::Ctx& c);
  void ToggleTriggerHandler(web::Ctx& c);
  void ResetTriggerDataHandler(web::Ctx& c);
  void ResetTriggerFlipsHandler(web::Ctx& c);
  void ListTriggerPresetsHandler(web::Ctx& c);
  void SaveTriggerPresetHandler(web::Ctx& c);
  void RemoveTriggerPresetHandler(web::Ctx& c);

  /// GET /connections: the user's "cex" and "dex" connections.
  void ConnectionsHandler(web::Ctx& c);
  /// GET /accounts/list, POST /accounts/save (the account), POST
  /// /accounts/remove ({"id"}): the operations above for the acting user.
  void ListAccountsHandler(web::Ctx& c);
  void SaveAccountHandler(web::Ctx& c);
  void RemoveAccountHandler(web::Ctx& c);
  /// POST /ohlcv/subscribe, POST /ohlcv/unsubscribe, GET /ohlcv/status:
  /// the live candle subscriptions of the acting user and device.
  void SubscribeOHLCVHandler(web::Ctx& c);
  void UnsubscribeOHLCVHandler(web::Ctx& c);
  void StreamStatusHandler(web::Ctx& c);
  /// The read routes: POST /triggers/active-range, /triggers/ranges,
  /// /triggers/signals, /triggers/orders, /ohlcv and /proxy/state. They
  /// change no stored data.
  void GetActiveRangeHandler(web::Ctx& c);
  void GetRangesHandler(web::Ctx& c);
  void GetSignalsHandler(web::Ctx& c);
  void GetTradeOrdersHandler(web::Ctx& c);
  void GetOHLCVHandler(web::Ctx& c);
  void ProxyStateHandler(web::Ctx& c);
  /// POST /triggers/cancel-order ({"triggerID", "orderID"}) and POST
  /// /triggers/move-order (also "price"): one order of the trigger that the
  /// account monitor last saw open, through the running strategy.
  void CancelOrderHandler(web::Ctx& c);
  /// POST /triggers/close-position ({"id"}): the running strategy closes
  /// the reported position.
  void ClosePositionHandler(web::Ctx& c);
  /// POST /triggers/manual-signal ({"id", "direction"}: "buy" or "sell"):
  /// the running strategy trades a signal at its latest close.
  void ManualSignalHandler(web::Ctx& c);
  void MoveOrderHandler(web::Ctx& c);
  /// The operations offered on the external API only: POST
  /// /accounts/markets ({"accountId"}), GET /timeframes, POST
  /// /timeframes/save (the timeframe) and POST /timeframes/delete ({"id"}).
  void ListAccountMarketsHandler(web::Ctx& c);
  void ListTimeframesHandler(web::Ctx& c);
  void SaveTimeframeHandler(web::Ctx& c);
  void RemoveTimeframeHandler(web::Ctx& c);
  /// The bot commands, for the binding's terminal user: the triggers, the
  /// triggers whose cached report holds a position, toggle buttons (the
  /// stored flag flips at the press) and, after a confirmation, the close
  /// of one trigger's position through its running strategy.
  telegram_bot::core::ModeResponse CmdListTriggers(const telegram_bot::commands::RunContext& c);
  telegram_bot::core::ModeResponse CmdListPositions(const telegram_bot::commands::RunContext& c);
  telegram_bot::core::ModeResponse CmdToggleTrigger(const telegram_bot::commands::RunContext& c);
  telegram_bot::core::ModeResponse CmdClosePosition(const telegram_bot::commands::RunContext& c);
  telegram_bot::core::ModeResponse BuildToggleTriggerResponse(std::uint64_t user_id);
  /// The user's triggers (removed ones aside), ascending by ID.
  ::global::Result<std::vector<trigger::Trigger>> LoadUserTriggers(std::uint64_t user_id) const;
  /// The app's live candle subscriptions.
  StreamManager& Streams() const { return *o_.streams; }
  /// The app's open external sockets.
  ExtHub& Hub() const { return *o_.hub; }
  /// The browser route table, in mounting order; a row without a handler
  /// keeps its place for the handler still to come.
  static std::span<const web::Route<YqvApp>> Routes();
  /// The routes offered to API-key callers besides the browser routes.
  static std::span<const web::Route<YqvApp>> ExternalOnlyRoutes();
  /// The live-push socket's connect (refused without the gateway or an
  /// owner of the key; the hello frame, the socket's user and device, the
  /// hub) and disconnect (out of the hub; the key's candle streams end with
  /// its last socket).
  ::global::Error ExtSocketConnect(externalapi::WSConnection& c);
  void ExtSocketDisconnect(externalapi::WSConnection& c);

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

  /// The markets of the user's account, for the assistant's lookup:
  /// "account %d not found", "failed to fetch markets: %s" or "unmarshal
  /// markets: %w" when they cannot be had.
  ::global::Result<std::vector<plugin_common::trading::Market>> AccountMarketList(const context::Context& c,
                                                                                 std::uint64_t user_id,
                                                                                 std::uint64_t account_id) const;

  /// Stores the user's trigger (a new one when its ID is 0; an ID must be
  /// one of the user's rows), purging its ranges and signals when what
  /// they were computed from changed, then records its market in the
  /// user's market proxy and restarts its strategy. `t` takes the stored
  /// ID, the user's own timeframe row and the venue's full market. A
  /// failure after the row was stored keeps the row.
  ::global::Error SaveTrigger(const context::Context& c, std::uint64_t user_id, trigger::Trigger& t);
  /// Soft-deletes the user's trigger, stops its strategy and drops the
  /// proxy recordings no other trigger of the user needs.
  ::global::Error RemoveTrigger(std::uint64_t user_id, std::uint64_t trigger_id);
  /// Stores the flag and starts or stops the strategy with it (a failure
  /// there keeps the flag); the reloaded trigger. The database's not-found
  /// when the user has no such trigger. Calls for one trigger run one at a
  /// time, so the strategy ends as the last stored flag says.
  ::global::Result<trigger::Trigger> SetTriggerEnabled(std::uint64_t user_id, std::uint64_t trigger_id, bool enabled);
  /// SetTriggerEnabled with the opposite of the stored flag.
  ::global::Result<trigger::Trigger> ToggleTriggerEnabled(std::uint64_t user_id, std::uint64_t trigger_id);
  /// The user's presets as a text block for the assistant; empty when none.
  std::string PresetsContext(std::uint64_t user_id) const;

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
  ::global::Error RegisterRoutes(web::RouteGroup& api);
  /// The external endpoints (each browser route that has its handler) and
  /// the live-push socket "/ws" on the gateway.
  ::global::Error RegisterExtAPI();
  ::global::Error RegisterExtAPIWS();
  /// The four bot commands, into the bot's command registry.
  void RegisterTelegramCommands();
  /// The trigger operations and lookups the AI tools reach.
  void InstallAIToolHooks();

  void ScheduleLogTask() const;
  void PushAccountsUpdated(std::uint64_t user_id) const;
  void Push(std::uint64_t user_id, const char* event, const json::Value& payload) const;
  manager::StratManager& Manager() const;
  json::Value Presets(std::uint64_t user_id) const;
  /// Whether the trigger ID is not 0 and names one of the acting user's
  /// triggers; false when the request has been answered.
  bool CallersTrigger(web::Ctx& c, std::uint64_t trigger_id);
  /// The order of that ID among the trigger's cached open orders, the
  /// trigger being the acting user's; none when the request has been
  /// answered (not the user's trigger, no cache, no entry, no such order).
  std::optional<plugin_common::exchange::account::Order> CachedOpenOrder(web::Ctx& c, std::uint64_t trigger_id,
                                                                       const std::string& order_id);
  /// The exchange data source of a connection, made on first use and kept.
  std::shared_ptr<datasrc::helpers::exchange::ExchangeDataSrc> DataSourceOf(std::uint64_t user_id,
                                                                          std::uint64_t connection_id);
  /// The summary {"symbol", "base", "quote", "assetType", "label"} of the
  /// data source's first market of that symbol (and asset type and address
  /// where given); none when it lists none or its list fails.
  std::optional<json::Value> MarketInfo(const datasrc::helpers::exchange::ExchangeDataSrc& ds,
                                        const std::string& symbol, const std::string& asset_type,
                                        const std::string& address) const;

  Options o_;
  // A preset change reads, changes and writes back the user's whole
  // setting: changes run one at a time.
  std::mutex presets_mu_;
  // A new trigger counts the user's triggers before its insert: inserts run
  // one at a time.
  std::mutex trigger_inserts_mu_;
  // The flag's write and the strategy's start or stop of one trigger go
  // together: concurrent toggles of a trigger take the same lock (one of a
  // fixed set, by trigger ID), so no earlier toggle's start can follow a
  // later toggle's stop.
  static constexpr std::size_t kEnableLocks = 64;
  std::array<std::mutex, kEnableLocks> enable_locks_;
  // The candle route's data sources per connection: looked up under the
  // read lock, added under the write lock.
  std::shared_mutex sources_mu_;
  std::map<std::uint64_t, std::shared_ptr<datasrc::helpers::exchange::ExchangeDataSrc>> sources_;
};

}  // namespace zelk5::yqv::app
