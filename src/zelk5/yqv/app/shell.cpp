// The strategy app as the registry sees it: its identity, its set-up in
// order, its settings per user and its route table.

#include "appcore/market_proxy.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "datasrc/query.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/aitools/aitools.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/handler_support.hpp"
#include "zelk5/yqv/app/settings.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace zelk5::yqv::app {

using ::global::Errorf;
using yqv::global::Log;

using internal::IDBody;

std::string YqvApp::ID() const { return std::string(yqv::global::kAppID); }
std::string YqvApp::ApiPrefix() const { return std::string(yqv::global::kAppID); }

std::vector<apps::AppNavEntry> YqvApp::AppNav(std::uint64_t) const {
  return {{.Label = "Home", .Path = "/home", .Icon = "home", .Default = true},
          {.Label = "Triggers", .Path = "/triggers", .Icon = "view-list-outline"},
          {.Label = "Settings", .Path = "/settings", .Icon = "settings"}};
}

// A robot head with an antenna and two chevron eyes.
std::string YqvApp::Icon() const {
  return R"svg(<path fill="var(--ukv-icon-color)" d="M12 2a1.5 1.5 0 0 1 .75 2.8V6H17a3 3 0 0 1 3 3v8)svg"
         R"svg(a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3V9a3 3 0 0 1 3-3h4.25V4.8A1.5 1.5 0 0 1 12 2M7 8a1 1 0 0 0-1 1)svg"
         R"svg(v8a1 1 0 0 0 1 1h10a1 1 0 0 0 1-1V9a1 1 0 0 0-1-1zm1.3 2.3 2.4 1.7-2.4 1.7-.6-.8 1.3-.9-1.3-.9z)svg"
         R"svg(m7.4 0 .6.8-1.3.9 1.3.9-.6.8-2.4-1.7zM9 15h6v1.5H9zM1 10h2v5H1zm20 0h2v5h-2z"/>)svg";
}

std::vector<apps::UiScript> YqvApp::UiScripts() const { return {{.Script = "/assets/zelk5/yqv/yqv-ui-script.js"}}; }

void YqvApp::SetupSettings(std::uint64_t user_id) const {
  conf::Config& cfg = conf::Instance(yqv::global::kAppID);
  cfg.EnsureSettings(SettingDefinitions());
  if (user_id == 0) return;
  if (auto err = cfg.Set(user_id, kTriggerPresets, DefaultTriggerPresets())) {
    Log().Errorf("Failed to write the default trigger presets of user %d: %v", user_id, err);
  }
}

void YqvApp::ChangedToEnabled(std::uint64_t user_id) {
  if (apps::Registry* r = apps::Get(); r != nullptr && !r->IsEnabled(market_proxy::kAppID, user_id)) {
    if (auto err = r->Enable(market_proxy::kAppID, user_id)) {
      Log().Errorf("Failed to enable the market proxy for user %d: %v", user_id, err);
    }
  }
  SetupSettings(user_id);
}

::global::Error YqvApp::Setup(apps::SetupContext& s) {
  // 1. The logger: the strategy system's, whose lines carry the app ID.
  // 2. The tables: accounts, ranges, trades, signals, triggers.
  yqv::global::EnsureTables(DB());
  // 3. The subscriptions: stopping every strategy and candle stream on
  // shut-down, and the candle streams of a browser device that went away.
  events::Default().Subscribe<events::Shutdown>([streams = o_.streams](const events::Shutdown&) {
    manager::GetStratManager().StopAllStrategies();
    streams->Stop();
  });
  events::Default().Subscribe<events::UserDisconnected>(
      [streams = o_.streams](const events::UserDisconnected& e) { streams->CleanupDeviceStreams(e.DeviceID); });
  ws::RegisterEvents({kEventOHLCVUpdate});
  // 4. The settings store, declared for no user. The notifications of the
  // strategies read the same store.
  SetupSettings(0);
  // 5. The hooks of the AI tools.
  InstallAIToolHooks();
  // 6. The browser routes, then the hourly log task.
  if (auto err = RegisterRoutes(s.api)) return err;
  ScheduleLogTask();
  // 8 (before the strategies start). The live push: the strategies and the
  // monitor send through the app's sink, which reaches the external sockets.
  if (o_.events) manager::GetStratManager().SetEvents(o_.events);
  // 7. Every enabled trigger's strategy.
  if (auto err = manager::GetStratManager().LoadAndStartEnabledStrategies()) {
    Log().Errorf("Failed to load enabled strategies: %v", err);
  }
  // 8. The live push of the AI tools' field updates.
  aitools::SetFanoutEvent([hub = o_.hub](std::uint64_t user_id, std::string_view event, const json::Value& payload) {
    hub->FanoutEvent(user_id, event, payload);
  });
  // 9. The bot commands.
  RegisterTelegramCommands();
  // 10, 11. The external endpoints and the external socket.
  if (auto err = RegisterExtAPI()) return Errorf("register extapi: %w", err);
  if (auto err = RegisterExtAPIWS()) return Errorf("register extapi ws: %w", err);
  return {};
}

void YqvApp::InstallAIToolHooks() {
  aitools::SetHooks({
      .save_trigger = [this](const context::Context& c, std::uint64_t user_id,
                             trigger::Trigger& t) { return SaveTrigger(c, user_id, t); },
      .set_trigger_enabled =
          [this](std::uint64_t user_id, std::uint64_t trigger_id, bool enabled) -> ::global::Error {
        auto t = SetTriggerEnabled(user_id, trigger_id, enabled);
        return t.ok() ? ::global::Error{} : t.error();
      },
      .remove_trigger = [this](std::uint64_t user_id, std::uint64_t trigger_id) {
        return RemoveTrigger(user_id, trigger_id);
      },
      .restart_strategy = [this](std::uint64_t trigger_id) { return Manager().RestartStrategy(trigger_id); },
      .presets_context = [this](std::uint64_t user_id) { return PresetsContext(user_id); },
      .list_markets = [this](const context::Context& c, std::uint64_t user_id, std::uint64_t account_id) {
        return AccountMarketList(c, user_id, account_id);
      },
  });
}

std::span<const web::Route<YqvApp>> YqvApp::Routes() {
  static constexpr web::Route<YqvApp> kRoutes[] = {
      {"GET", "/connections", &YqvApp::ConnectionsHandler},
      {"GET", "/accounts/list", &YqvApp::ListAccountsHandler},
      {"POST", "/accounts/save", &YqvApp::SaveAccountHandler},
      {"POST", "/accounts/remove", &YqvApp::RemoveAccountHandler},
      {"POST", "/triggers/save", &YqvApp::SaveTriggerHandler},
      {"GET", "/triggers/list", &YqvApp::GetTriggersHandler},
      {"GET", "/trigger-presets/list", &YqvApp::ListTriggerPresetsHandler},
      {"POST", "/trigger-presets/save", &YqvApp::SaveTriggerPresetHandler},
      {"POST", "/trigger-presets/remove", &YqvApp::RemoveTriggerPresetHandler},
      {"POST", "/triggers/remove", &YqvApp::RemoveTriggerHandler},
      {"POST", "/triggers/toggle", &YqvApp::ToggleTriggerHandler},
      {"POST", "/triggers/reset-data", &YqvApp::ResetTriggerDataHandler},
      {"POST", "/triggers/reset-flips", &YqvApp::ResetTriggerFlipsHandler},
      {"POST", "/triggers/manual-signal", &YqvApp::ManualSignalHandler},
      {"POST", "/triggers/close-position", &YqvApp::ClosePositionHandler},
      {"POST", "/triggers/cancel-order", &YqvApp::CancelOrderHandler},
      {"POST", "/triggers/move-order", &YqvApp::MoveOrderHandler},
      {"POST", "/triggers/active-range", &YqvApp::GetActiveRangeHandler},
      {"POST", "/triggers/ranges", &YqvApp::GetRangesHandler},
      {"POST", "/triggers/signals", &YqvApp::GetSignalsHandler},
      {"POST", "/triggers/orders", &YqvApp::GetTradeOrdersHandler},
      {"POST", "/ohlcv", &YqvApp::GetOHLCVHandler},
      {"POST", "/ohlcv/subscribe", &YqvApp::SubscribeOHLCVHandler},
      {"POST", "/ohlcv/unsubscribe", &YqvApp::UnsubscribeOHLCVHandler},
      {"GET", "/ohlcv/status", &YqvApp::StreamStatusHandler},
      {"POST", "/proxy/state", &YqvApp::ProxyStateHandler},
  };
  return kRoutes;
}

std::span<const web::Route<YqvApp>> YqvApp::ExternalOnlyRoutes() {
  static constexpr web::Route<YqvApp> kRoutes[] = {
      {"POST", "/accounts/markets", &YqvApp::ListAccountMarketsHandler},
      {"GET", "/timeframes", &YqvApp::ListTimeframesHandler},
      {"POST", "/timeframes/save", &YqvApp::SaveTimeframeHandler},
      {"POST", "/timeframes/delete", &YqvApp::RemoveTimeframeHandler},
  };
  return kRoutes;
}

::global::Error YqvApp::RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, *this, Routes()); }

void YqvApp::ScheduleLogTask() const {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Errorf("Failed to schedule %s: no scheduler", kClearLogsTaskID);
    return;
  }
  // A task stored by an earlier start answers kTaskExists, which counts as
  // success: it keeps its stored pattern.
  auto err = scheduler::CreateTaskRetrying([&] {
    return s->CreateRepeatingTask(kClearLogsTaskID, "Clear old YQV logs", "0 * * * *", {scheduler::WithLocking(true)});
  });
  if (err) Log().Errorf("Failed to schedule %s: %v", kClearLogsTaskID, err);
}

void YqvApp::ConnectionsHandler(web::Ctx& c) {
  auto rows = datasrc::ConnectionsQuery{.UserID = ::externalapi::CallerUserID(c), .Categories = kAccountCategories}.Execute();
  if (!rows.ok()) return ::global::ReplyError(c, Log(), rows.error(), "Failed to fetch connections");
  ::global::ReplyOK(c, *rows);
}

void YqvApp::ListAccountsHandler(web::Ctx& c) {
  auto rows = ListAccounts(::externalapi::CallerUserID(c));
  if (!rows.ok()) return Answer(c, rows.error());
  ::global::ReplyOK(c, *rows);
}

void YqvApp::SaveAccountHandler(web::Ctx& c) {
  yqv::global::Account a;
  if (!::global::ReadJSON(c, a)) return;
  if (auto err = SaveAccount(::externalapi::CallerUserID(c), std::move(a))) return Answer(c, err);
  ::global::ReplyOK(c);
}

void YqvApp::RemoveAccountHandler(web::Ctx& c) {
  IDBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (auto err = RemoveAccount(::externalapi::CallerUserID(c), body.ID)) return Answer(c, err);
  ::global::ReplyOK(c);
}

namespace {

struct AccountIDBody {
  std::uint64_t AccountID = 0;
  static void Describe(rec::Record<AccountIDBody>& r) {
    r.Name("zelk5_yqv.accountIDBody");
    r.Field("AccountID", &AccountIDBody::AccountID).Json("accountId");
  }
};

struct RequiredIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<RequiredIDBody>& r) {
    r.Name("zelk5_yqv.requiredIDBody");
    r.Field("ID", &RequiredIDBody::ID).Json("id").Rules("required");
  }
};

}  // namespace

void YqvApp::ListAccountMarketsHandler(web::Ctx& c) {
  AccountIDBody body;
  if (!::global::ReadJSON(c, body)) return;
  auto markets = ListAccountMarkets(c.Context(), ::externalapi::CallerUserID(c), body.AccountID);
  if (!markets.ok()) return Answer(c, markets.error());
  ::global::ReplyOK(c, *markets);
}

void YqvApp::ListTimeframesHandler(web::Ctx& c) {
  auto rows = ListTimeframes(::externalapi::CallerUserID(c));
  if (!rows.ok()) return Answer(c, rows.error());
  ::global::ReplyOK(c, rec::ToValue(*rows));
}

void YqvApp::SaveTimeframeHandler(web::Ctx& c) {
  timeframes::Timeframe tf;
  if (!::global::ReadJSON(c, tf)) return;
  auto rows = SaveTimeframe(::externalapi::CallerUserID(c), std::move(tf));
  if (!rows.ok()) return Answer(c, rows.error());
  ::global::ReplyOK(c, rec::ToValue(*rows));
}

void YqvApp::RemoveTimeframeHandler(web::Ctx& c) {
  RequiredIDBody body;
  if (!::global::ReadJSON(c, body)) return;
  auto rows = RemoveTimeframe(::externalapi::CallerUserID(c), body.ID);
  if (!rows.ok()) return Answer(c, rows.error());
  ::global::ReplyOK(c, rec::ToValue(*rows));
}

}  // namespace zelk5::yqv::app
