#include "apps/dashboard/dashboard.hpp"

#include <charconv>
#include <chrono>

#include "aijobs/aijobs.hpp"
#include "appcore/maker.hpp"
#include "apps/dashboard/ai_jobs/ai_jobs.hpp"
#include "apps/dashboard/candle_close_alert/candle_close_alert.hpp"
#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/sessionbell/sessionbell.hpp"
#include "apps/dashboard/settings.hpp"
#include "apps/dashboard/staking_payouts/provider/datasrc/provider.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/routes.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "apps/dashboard/staking_payouts/sync.hpp"
#include "apps/dashboard/types/types.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "scheduler/scheduler.hpp"
#include "scriptproxy/scriptproxy.hpp"
#include "services/services.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace dashboard {

using internal::Log;
using types::GridSettings;
using types::Widget;

namespace {

constexpr auto kDay = std::chrono::hours(24);

struct GridSaveBody {
  types::FreeForm Settings;
  static void Describe(rec::Record<GridSaveBody>& r) {
    r.Name("dashboard.GridSaveBody");
    r.Field("Settings", &GridSaveBody::Settings).Json("settings");
  }
};

struct SessionStatusBody {
  std::string Session;
  std::vector<std::string> CustomSession;
  static void Describe(rec::Record<SessionStatusBody>& r) {
    r.Name("dashboard.SessionStatusBody");
    r.Field("Session", &SessionStatusBody::Session).Json("session");
    r.Field("CustomSession", &SessionStatusBody::CustomSession).Json("customSession");
  }
};

struct WidgetIDBody {
  std::uint64_t WidgetID = 0;
  static void Describe(rec::Record<WidgetIDBody>& r) {
    r.Name("dashboard.WidgetIDBody");
    r.Field("WidgetID", &WidgetIDBody::WidgetID).Json("widgetId");
  }
};

// The widget columns a save writes; the owner column is never among them.
constexpr std::string_view kWidgetFields[] = {"Type", "X", "Y", "Width", "Height", "Config"};

db::Owned<Widget> Widgets(web::Ctx& c, std::uint64_t uid) {
  return db::Owned<Widget>(db::MainDB().WithContext(c.Context()), uid, {.missing = "Widget not found"});
}

// Inserts a new widget, or updates the user's own row with that ID; a row
// of another user is never touched and fails the save.
global::Error SaveWidget(const db::DB& h, Widget& w) {
  if (w.ID == 0) return h.Insert(w);
  auto n = db::UpdateFields(h, w, kWidgetFields, "user_id = ?", {w.UserID});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("no widget %d of user %d", w.ID, w.UserID);
  return {};
}

}  // namespace

std::string DashboardApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void DashboardApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

global::Error DashboardApp::Setup(apps::SetupContext& s) {
  // 1. The widgets' outside files through the script proxy.
  scriptproxy::ScriptProxy& proxy = scriptproxy::GetScriptProxy();
  proxy.RegisterProxyHandler(s.api, "/assets/external/tv-advanced-chart.js", std::string(kChartScriptURL),
                             {scriptproxy::WithCacheTTL(7 * kDay), scriptproxy::WithEssential()});
  proxy.RegisterProxyHandler(s.api, "/assets/external/crypto-icons/*p", std::string(kCryptoIconsURL),
                             {scriptproxy::WithCacheTTL(182 * kDay), scriptproxy::WithEssential()});
  // 2. The settings store.
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  // 3. The tables in the main database; the staking records' three tables
  // follow the grid settings here.
  db::DB main = db::MainDB();
  db::EnsureTable<Widget>(&main);
  db::EnsureTable<GridSettings>(&main);
  staking::EnsureTables(main);
  // 4. The settings.
  cfg.EnsureSettings(SettingDefinitions());
  // 5. The staking chain provider "solana".
  staking::ChainProviders().Register("solana", staking::dsprovider::Factory());
  // 6. The staking routes; then the AI job widget's routes.
  if (auto err = staking::RegisterRoutes(s.api)) return err;
  if (auto err = ai_jobs::RegisterRoutes(s.api)) return err;
  // 7. The grid and widget routes.
  if (auto err = RegisterRoutes(s.api)) return err;
  // 8. The background monitors: session bell, candle-close alerts and the
  // staking tracker.
  sessionbell::StartMonitoring(scheduler::Main());
  candle_close_alert::StartMonitoring(scheduler::Main());
  staking::StartMonitoring();
  return {};
}

global::Error DashboardApp::RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Route<DashboardApp> kRoutes[] = {
      {"POST", "/grid/save", &DashboardApp::SaveGridSettingsHandler},
      {"GET", "/grid/load", &DashboardApp::LoadGridSettingsHandler},
      {"POST", "/widget/save", &DashboardApp::SaveWidgetSettingsHandler},
      {"POST", "/widget/delete", &DashboardApp::DeleteWidgetSettingsHandler},
      {"GET", "/widgets", &DashboardApp::LoadWidgetsSettingsHandler},
      {"GET", "/widget/{id:uint64}", &DashboardApp::LoadWidgetSettingsHandler},
      {"POST", "/session-bell/status", &DashboardApp::GetSessionStatusHandler},
  };
  return web::Mount(api, *this, kRoutes);
}

void DashboardApp::SaveGridSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  GridSaveBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  auto row = h.First<GridSettings>("user_id = ?", {uid});
  GridSettings g{.ID = 0, .UserID = uid};
  if (row.ok()) {
    g = std::move(row).value();
  } else if (!row.error().Is(global::errs::kNotFound)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save grid settings", row.error());
  }
  g.Settings = std::move(body.Settings);
  global::Error err;
  if (g.ID == 0) {
    err = h.Insert(g);
  } else {
    constexpr std::string_view kFields[] = {"Settings"};
    auto n = db::UpdateFields(h, g, kFields, "user_id = ?", {uid});
    if (!n.ok()) err = n.error();
  }
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save grid settings", err);
  global::ReplyOK(c);
}

void DashboardApp::LoadGridSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto row = db::MainDB().WithContext(c.Context()).First<GridSettings>("user_id = ?", {uid});
  if (!row.ok()) return global::ReplyOK(c, json::Value::object());
  global::ReplyOK(c, row->Settings);
}

void DashboardApp::SaveWidgetSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  Widget w;
  if (!global::ReadJSON(c, w)) return;
  w.UserID = uid;
  if (auto err = SaveWidget(db::MainDB().WithContext(c.Context()), w)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save widget", err);
  }
  global::ReplyOK(c, w);
}

void DashboardApp::DeleteWidgetSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::Owned<Widget> widgets = Widgets(c, uid);
  auto w = widgets.Load(body.WidgetID);
  if (!w.ok()) return global::ReplyError(c, Log(), w.error());
  // The linked job goes with its widget; a job that cannot be deleted
  // (already gone, say) does not keep the widget.
  aijobs::Manager* jobs = aijobs::Main();
  if (auto job = types::LinkedJobID(*w); job && jobs != nullptr) {
    if (auto err = jobs->Delete(*job, uid)) Log().Warnf("failed to delete AI job %d: %v", *job, err);
  }
  auto n = widgets.Handle().DeleteWhere<Widget>("id = ? AND user_id = ?", {body.WidgetID, uid});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete widget", n.error());
  global::ReplyOK(c);
}

void DashboardApp::LoadWidgetsSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = db::MainDB().WithContext(c.Context()).Find<Widget>("user_id = ?", {uid});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load widgets", rows.error());
  global::ReplyOK(c, *rows);
}

void DashboardApp::LoadWidgetSettingsHandler(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  const std::string_view p = c.Param("id");
  std::uint64_t id = 0;
  if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), id);
      p.empty() || ec != std::errc() || end != p.data() + p.size()) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid widget ID");
  }
  auto w = Widgets(c, uid).Load(id);
  if (!w.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Couln't find the requested widget",
                             global::Errorf("failed to find widget %d: %w", id, w.error()));
  }
  global::ReplyOK(c, *w);
}

void DashboardApp::GetSessionStatusHandler(web::Ctx& c) {
  SessionStatusBody body;
  global::Error err = rec::FromJSON(c.Body(), body);
  if (!err && body.CustomSession.size() > sessionbell::kMaxCustomSessionEntries) {
    err = global::Errorf("%d custom sessions, at most %d", body.CustomSession.size(),
                         sessionbell::kMaxCustomSessionEntries);
  }
  if (err) {
    Log().Errorf("failed to read the session status request: %v", err);
    c.Status(400);
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Invalid request data")));
    return;
  }
  const global::Time now = global::Time::Now();
  if (body.Session == "nyse") {
    auto st = sessionbell::GetNYSEStatusAndCountdown(now);
    if (!st.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to compute the session status", st.error());
    }
    return global::ReplyOK(c, *st);
  }
  if (body.Session == "custom") {
    if (body.CustomSession.empty()) {
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Custom session data is required");
    }
    return global::ReplyOK(c, sessionbell::GetCustomSessionStatusAndCountdown(now, body.CustomSession));
  }
  c.SendJSON(global::FailNullBody(0));
}

void DashboardApp::KeepState(services::Services& services) { services.Keep(staking::InstallState()); }

}  // namespace dashboard
