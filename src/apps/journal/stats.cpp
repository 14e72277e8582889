// Statistics scripts: the runtime a script of the category "journal-stats"
// runs in, the run route with its time limit and result check, the restore
// of a seeded body, and the seeding of the ten scripts.

#include "apps/journal/stats.hpp"

#include <charconv>
#include <chrono>

#include "apps/journal/journal.hpp"
#include "apps/journal/settings.hpp"
#include "apps/journal/types/records.hpp"
#include "apps/journal/views.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "userscripts/run_gate.hpp"

namespace journal {
namespace {

using userscripts::Value;

// How long a run may take before it is stopped and answered as timed out.
constexpr auto kRunLimit = std::chrono::seconds(10);
constexpr std::string_view kKinds[] = {"metric", "series", "breakdown", "table", "heatmap", "calendar"};

// The five functions, bound to the run's user, and the object that names
// them as members.
constexpr std::string_view kPreamble =
    "var journal = { getPositions: __journal_getPositions, getPositionStats: __journal_getPositionStats, "
    "getStrategies: __journal_getStrategies, getSetups: __journal_getSetups, "
    "getExecutionVariableDefs: __journal_getExecutionVariableDefs };";

struct RunBody {
  json::Value Config;
  json::Value Filter;
  std::uint64_t SavedViewID = 0;
  static void Describe(rec::Record<RunBody>& r) {
    r.Name("journal.runScriptBody");
    r.Field("Config", &RunBody::Config).Json("config");
    r.Field("Filter", &RunBody::Filter).Json("filter");
    r.Field("SavedViewID", &RunBody::SavedViewID).Json("savedViewId");
  }
};

template <class T>
global::Result<Value> AsScriptValue(const global::Result<std::vector<T>>& rows) {
  if (!rows.ok()) return rows.error();
  auto doc = json::Parse(rec::ToJSON(*rows));
  if (!doc.ok()) return doc.error();
  return Value::FromJSON(std::move(*doc));
}

double Float(const types::Decimal& d) {
  const std::string s = d.String();
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

bool ParseID(web::Ctx& c, std::uint64_t& id) {
  std::string_view v = c.Param("id");
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec == std::errc() && p == v.data() + v.size()) return true;
  c.SendJSON(global::FailBody(global::kCodeInvalidInput, json::Value()));
  return false;
}

// The body as the body of a function, so its top-level return ends it.
std::string Wrapped(std::string_view body) { return "(function () {\n" + std::string(body) + "\n})()"; }

}  // namespace

void StatAction::Describe(rec::Record<StatAction>& r) {
  r.Name("types.StatAction");
  r.Field("Label", &StatAction::Label).Json("label");
  r.Field("Target", &StatAction::Target).Json("target");
  r.Field("Params", &StatAction::Params).Json("params").OmitEmpty();
}

void DashboardStatResult::Describe(rec::Record<DashboardStatResult>& r) {
  r.Name("types.DashboardStatResult");
  r.Field("Kind", &DashboardStatResult::Kind).Json("kind");
  r.Field("Title", &DashboardStatResult::Title).Json("title");
  r.Field("Subtitle", &DashboardStatResult::Subtitle).Json("subtitle").OmitEmpty();
  r.Field("ValueFormat", &DashboardStatResult::ValueFormat).Json("valueFormat").OmitEmpty();
  r.Field("Data", &DashboardStatResult::Data).Json("data");
  r.Field("Actions", &DashboardStatResult::Actions).Json("actions").OmitEmpty();
  r.Field("Warnings", &DashboardStatResult::Warnings).Json("warnings").OmitEmpty();
}

void PositionStats::Describe(rec::Record<PositionStats>& r) {
  r.Name("journal.positionStats");
  r.Field("Count", &PositionStats::Count).Json("count");
  r.Field("Wins", &PositionStats::Wins).Json("wins");
  r.Field("Losses", &PositionStats::Losses).Json("losses");
  r.Field("WinRate", &PositionStats::WinRate).Json("winRate");
  r.Field("TotalPnl", &PositionStats::TotalPnl).Json("totalPnl");
  r.Field("AvgWinR", &PositionStats::AvgWinR).Json("avgWinR");
  r.Field("AvgLossR", &PositionStats::AvgLossR).Json("avgLossR");
  r.Field("Expectancy", &PositionStats::Expectancy).Json("expectancy");
  r.Field("AvgR", &PositionStats::AvgR).Json("avgR");
}

PositionStats ComputePositionStats(const std::vector<std::pair<double, double>>& rows) {
  PositionStats s;
  double r_sum = 0, win_r = 0, loss_r = 0;
  for (const auto& [p, r] : rows) {
    ++s.Count;
    s.TotalPnl += p;
    if (p > 0) ++s.Wins;
    if (p < 0) ++s.Losses;
    if (r != 0) {
      r_sum += r;
      (r > 0 ? win_r : loss_r) += r;
    }
  }
  s.AvgWinR = s.Wins > 0 ? win_r / static_cast<double>(s.Wins) : win_r;
  s.AvgLossR = s.Losses > 0 ? loss_r / static_cast<double>(s.Losses) : loss_r;
  if (s.Count > 0) {
    const double n = static_cast<double>(s.Count);
    s.WinRate = static_cast<double>(s.Wins) / n * 100;
    s.Expectancy = s.AvgWinR * (static_cast<double>(s.Wins) / n) + s.AvgLossR * (static_cast<double>(s.Losses) / n);
    s.AvgR = r_sum / n;
  }
  return s;
}

global::Result<DashboardStatResult> ValidateStatResult(const Value& v) {
  if (v.IsNone() || (v.Is<json::Value>() && v.As<json::Value>().is_null())) {
    return global::Error::New("script returned nil — must return a DashboardStatResult object");
  }
  const std::string text = userscripts::ToJSONText(v);
  DashboardStatResult out;
  if (auto err = rec::FromJSON(text, out)) {
    return global::Errorf("script return value does not match DashboardStatResult: %w", err);
  }
  if (out.Kind.empty()) return global::Error::New("missing required field: kind (metric|series|breakdown|table|heatmap|calendar)");
  if (out.Title.empty()) return global::Error::New("missing required field: title");
  if (std::find(std::begin(kKinds), std::end(kKinds), out.Kind) == std::end(kKinds)) {
    return global::Errorf("invalid kind %q — must be metric, series, breakdown, table, heatmap, or calendar", out.Kind);
  }
  return out;
}

userscripts::RuntimeConfig StatsRuntime(db::DB store) {
  auto setup = [store](userscripts::ExecutionContext& ctx, std::uint64_t uid,
                       const userscripts::Variables& vars) -> global::Error {
    using types::Position;
    const db::Args user{uid};
    auto positions = [store, uid] {
      return store.Find<Position>("user_id = ? AND excluded_from_stats = ?", {uid, false},
                                  {.order = "opened_at DESC, id DESC"});
    };
    const std::pair<std::string, userscripts::HostFunction> fns[] = {
        {"__journal_getPositions", [positions](const std::vector<Value>&) { return AsScriptValue(positions()); }},
        {"__journal_getPositionStats",
         [store, uid](const std::vector<Value>&) -> global::Result<Value> {
           auto rows = store.Find<Position>("user_id = ? AND status = ? AND excluded_from_stats = ?",
                                            {uid, std::string(types::kStatusClosed), false});
           if (!rows.ok()) return rows.error();
           std::vector<std::pair<double, double>> pairs;
           for (const auto& p : *rows) pairs.emplace_back(Float(p.RealizedPnLBase), Float(p.RMultiple));
           auto doc = json::Parse(rec::ToJSON(ComputePositionStats(pairs)));
           if (!doc.ok()) return doc.error();
           return Value::FromJSON(std::move(*doc));
         }},
        {"__journal_getStrategies",
         [store, uid](const std::vector<Value>&) {
           return AsScriptValue(store.Find<types::Strategy>("user_id = ?", {uid}, {.order = "name ASC"}));
         }},
        {"__journal_getSetups",
         [store, uid](const std::vector<Value>&) {
           return AsScriptValue(store.Find<types::Setup>("user_id = ?", {uid}, {.order = "created DESC, id DESC"}));
         }},
        {"__journal_getExecutionVariableDefs",
         [store, uid](const std::vector<Value>&) {
           return AsScriptValue(store.Find<types::ExecutionVariableDefinition>(
               "user_id = ?", {uid}, {.order = "sort_order ASC, label ASC"}));
         }},
    };
    for (const auto& [name, fn] : fns) {
      if (auto err = ctx.SetFunction(name, fn)) return err;
    }
    if (auto err = ctx.Eval(kPreamble)) return err;
    for (const char* name : {"config", "filter"}) {
      auto it = vars.find(name);
      if (auto err = ctx.SetGlobal(name, it != vars.end() ? it->second : Value::FromJSON(json::Value::object()))) {
        return err;
      }
    }
    return {};
  };
  return {.AppID = std::string(kAppID),
          .Category = std::string(kStatsCategory),
          .Language = userscripts::PreferredJSLanguage(),
          .Setup = setup};
}

void SeedStatScripts(const userscripts::AppScriptManager& scripts, std::uint64_t user_id) {
  db::DB main = db::MainDB();
  const std::string language = userscripts::PreferredJSLanguage();
  for (const auto& [title, body] : SeededStatScripts()) {
    auto n = main.Count<userscripts::Script>("app_id = ? AND user_id = ? AND name = ? AND category = ?",
                                             {std::string(kAppID), user_id, title, std::string(kStatsCategory)});
    if (n.ok() && *n > 0) continue;
    userscripts::Script s{.Category = std::string(kStatsCategory),
                          .Name = title,
                          .Language = language,
                          .Body = body,
                          .Seeded = true,
                          .SeededName = title};
    auto made = n.ok() ? scripts.Create(main, user_id, s) : global::Result<userscripts::Script>(n.error());
    if (!made.ok()) Log().Errorf("failed to seed stat script %q for user %d: %v", title, user_id, made.error());
  }
}

void JournalApp::RunStatScript(web::Ctx& c) {
  std::uint64_t id = 0;
  if (!ParseID(c, id)) return;
  RunBody body;
  // A run without options may send no body at all.
  if (!c.Body().empty() && !global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (body.Filter.is_null() && body.SavedViewID != 0) {
    auto view = db::Owned<types::SavedView>(store_, uid, {.missing = "Saved view not found"}).Load(body.SavedViewID);
    if (!view.ok()) {
      global::ReplyWith(global::NewExtError(global::kCodeNotFound, view.error(), "Saved view not found"), c);
      return;
    }
    auto filters = json::Parse(view->Filters.empty() ? "{}" : view->Filters);
    body.Filter = filters.ok() ? std::move(*filters) : json::Value::object();
  }
  auto script = scripts_->Get(db::MainDB(), uid, id);
  if (!script.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Script execution failed",
                      global::Errorf("script not found: %w", script.error()));
    return;
  }
  userscripts::Variables vars;
  vars["config"] = Value::FromJSON(body.Config.is_null() ? json::Value::object() : body.Config);
  vars["filter"] = Value::FromJSON(body.Filter.is_null() ? json::Value::object() : body.Filter);
  // The run takes this request's thread; the limit's timer (and the client
  // going away) interrupts the engine, so an overrunning script is stopped,
  // not left running.
  auto out = scripts_->ExecuteBodyWithContext(c.Context(), std::string(kStatsCategory), Wrapped(script->Body), uid,
                                              vars, kRunLimit);
  if (!out.ok()) {
    if (out.error().Is(userscripts::kErrTooManyWaiting)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Too many scripts are waiting to run, try again later",
                        out.error());
    } else if (out.error().Is(userscripts::kErrPastDeadline)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "script execution timed out", out.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Script execution failed", out.error());
    }
    return;
  }
  auto result = ValidateStatResult(*out);
  if (!result.ok()) {
    const std::string text = "Script must return a valid DashboardStatResult: " + result.error().Text();
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, result.error(), text), c);
    return;
  }
  global::ReplyOK(c, *result);
}

void JournalApp::RestoreStatScript(web::Ctx& c) {
  std::uint64_t id = 0;
  if (!ParseID(c, id)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB main = db::MainDB();
  auto script = scripts_->Get(main, uid, id);
  if (!script.ok() || script->Category != kStatsCategory) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, script.ok() ? global::Error::New("not a statistics script")
                                                            : script.error(), ""),
                      c);
    return;
  }
  if (!script->Seeded) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Error::New("not seeded"), "only seeded scripts can be restored"), c);
    return;
  }
  conf::Config* cfg = cfg_.load();
  json::Value seeded = cfg ? cfg->GetKeyVal(uid, kSeededScripts, SeededScriptsJSON()) : SeededScriptsJSON();
  auto it = seeded.is_object() ? seeded.find(script->SeededName) : seeded.end();
  if (!seeded.is_object() || it == seeded.end()) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::Errorf("no seeded body for %q", script->SeededName),
                                          "original body not found for this script"),
                      c);
    return;
  }
  if (!it->is_string()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "invalid stored original body type", {});
    return;
  }
  script->Body = it->get<std::string>();
  script->UpdatedAt = global::Time::Now();
  if (auto r = main.Exec("UPDATE user_scripts SET body = ?, updated_at = ? WHERE id = ? AND app_id = ? AND user_id = ?",
                         {script->Body, script->UpdatedAt, id, std::string(kAppID), uid});
      !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to restore script body", r.error());
    return;
  }
  global::ReplyOK(c, *script);
}

json::Value SeededScriptsJSON() {
  json::Value out = json::Value::object();
  for (const auto& [title, body] : SeededStatScripts()) out[title] = body;
  return out;
}

}  // namespace journal
