#include "zelk5/yqv/aitools/aitools.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "plugin_common/utils/parsing.hpp"
#include "services/services.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/global/global.hpp"

namespace zelk5::yqv::aitools {

using ::global::Error;
using ::global::Errorf;
using ::global::Result;
using ::global::Sprintf;
using trigger::Trigger;
using yqv::global::Account;
using yqv::global::Log;

struct State {
  std::mutex mu;
  Hooks hooks;
  FanoutFunc fanout;
};

::global::Installed<State> InstallState() { return ::global::Install<State>(); }

namespace {

constexpr std::string_view kAppID = "zelk5_yqv";
constexpr const char* kEventTriggersUpdated = "zelk5_yqv.triggers-updated";
constexpr const char* kDenied = "user denied the operation";

State& Shared() { return ::global::SlotOf<State>().Get(); }

Hooks CurrentHooks() {
  std::lock_guard lock(Shared().mu);
  return Shared().hooks;
}

FanoutFunc CurrentFanout() {
  std::lock_guard lock(Shared().mu);
  return Shared().fanout;
}

db::DB Store() { return db::MainDB(); }

Error Invalid(const Error& cause) { return Errorf("invalid parameters: %w", cause); }

// The input as an object of the tool's record; keys outside it are ignored.
template <class T>
Error Decode(std::string_view input, T& out) {
  if (input.empty()) return {};
  auto parsed = json::Parse(input);
  if (!parsed.ok()) return Invalid(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return Invalid(Error::New("input must be an object"));
  if (auto err = rec::FromJSONValue(*parsed, out)) return Invalid(err);
  return {};
}

std::string TimeframeText(const Trigger& t) { return Sprintf("%d%s", t.Timeframe.Value, t.Timeframe.Unit.String()); }
const char* StateWord(bool enabled) { return enabled ? "enabled" : "disabled"; }

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string CutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The engine reads "long only" and "short only"; the assistant speaks of
// "long" and "short". Both forms are shown alike and stored in the
// engine's form, so a trigger the assistant restricts really is
// restricted.
std::string StoredDirection(std::string_view dir) {
  if (dir == "long" || dir == "long only") return "long only";
  if (dir == "short" || dir == "short only") return "short only";
  return std::string(dir);
}

std::string FriendlyDir(std::string_view dir) {
  if (dir == "long" || dir == "long only") return "Longs only";
  if (dir == "short" || dir == "short only") return "Shorts only";
  return "Both directions";
}

const char* FriendlyBool(bool b) { return b ? "Yes" : "No"; }

std::string FriendlyRangeType(const std::string& type) {
  if (type == "monthly") return "Monthly";
  if (type == "weekday") return "Weekday";
  if (type == "multi_weekday") return "Multi-weekday";
  if (type == "custom") return "Custom (price levels)";
  return type;
}

// A JSON value in its default text form: numbers shortest, texts bare.
std::string DefaultForm(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return Sprintf("%d", v.get<std::int64_t>());
  if (v.is_number_unsigned()) return Sprintf("%d", v.get<std::uint64_t>());
  if (v.is_number_float()) return ::global::FormatFloatV(v.get<double>());
  return v.dump();
}

// ---- the updatable fields ----

enum class Kind { kDirection, kCount, kDelta, kPositive, kFlag };

struct Updatable {
  const char* label;
  Kind kind;
  json::Value (*current)(const Trigger&);
};

const std::map<std::string, Updatable, std::less<>>& UpdatableFields() {
  static const std::map<std::string, Updatable, std::less<>> kFields = {
      {"allowed_dir", {"Direction", Kind::kDirection, [](const Trigger& t) { return json::Value(t.AllowedDir); }}},
      {"max_flips", {"Max Flips", Kind::kCount, [](const Trigger& t) { return json::Value(t.MaxFlips); }}},
      {"req_breakout_delta",
       {"Min Breakout", Kind::kDelta, [](const Trigger& t) { return json::Value(t.ReqBreakoutDelta); }}},
      {"max_breakout_delta",
       {"Max Breakout", Kind::kDelta, [](const Trigger& t) { return json::Value(t.MaxBreakoutDelta); }}},
      {"tp_multiple", {"TP Multiple", Kind::kPositive, [](const Trigger& t) { return json::Value(t.TpMultiple); }}},
      {"tp_from_close", {"TP from Close", Kind::kFlag, [](const Trigger& t) { return json::Value(t.TpFromClose); }}},
      {"risk_amount", {"Risk Amount", Kind::kPositive, [](const Trigger& t) { return json::Value(t.RiskAmount); }}},
      {"hard_stop_multiple",
       {"Stop Multiple", Kind::kPositive, [](const Trigger& t) { return json::Value(t.HardStopMultiple); }}},
      {"reset_state_on_live",
       {"Reset on Live", Kind::kFlag, [](const Trigger& t) { return json::Value(t.ResetStateOnLive); }}},
      {"scale_out_enabled",
       {"Scale Out", Kind::kFlag, [](const Trigger& t) { return json::Value(t.ScaleOutEnabled); }}},
  };
  return kFields;
}

// The column value of a given field value, or why it does not suit the
// column.
Result<db::Value> ColumnValue(std::string_view key, Kind kind, const json::Value& v) {
  switch (kind) {
    case Kind::kDirection:
      if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "both" || s == "long" || s == "short" || s == "long only" || s == "short only") {
          return db::Value(StoredDirection(s));
        }
      }
      return Errorf("field %q must be \"long\", \"short\" or \"both\"", key);
    case Kind::kCount:
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 1000) {
        return db::Value(v.get<std::int64_t>());
      }
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 1000) {
        return db::Value(static_cast<std::int64_t>(v.get<std::uint64_t>()));
      }
      return Errorf("field %q must be a whole number from 0 to 1000", key);
    case Kind::kDelta:
    case Kind::kPositive: {
      if (!v.is_number()) return Errorf("field %q must be a number", key);
      const double d = v.get<double>();
      if (!std::isfinite(d) || (kind == Kind::kDelta ? d < 0 : d <= 0)) {
        return Errorf(kind == Kind::kDelta ? "field %q must not be negative" : "field %q must be greater than 0", key);
      }
      return db::Value(d);
    }
    case Kind::kFlag:
      if (v.is_boolean()) return db::Value(v.get<bool>());
      if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "true" || s == "1") return db::Value(true);
        if (s == "false" || s == "0") return db::Value(false);
      }
      return Errorf("field %q must be true or false", key);
  }
  return Errorf("field %q is not updatable", key);
}

// ---- lookups ----

Result<Trigger> UsersTrigger(std::uint64_t user_id, std::uint64_t id) {
  auto t = Store().First<Trigger>("id = ? AND user_id = ?", {id, user_id});
  if (!t.ok()) return Errorf("trigger %d not found", id);
  return std::move(*t);
}

// The account's connection label, or "connection #N".
std::map<std::uint64_t, std::string> ConnectionLabels(std::uint64_t user_id, const std::vector<Account>& accounts) {
  std::map<std::uint64_t, std::string> labels;
  for (const Account& a : accounts) {
    if (a.ConnectionID == 0 || labels.contains(a.ConnectionID)) continue;
    auto rows = datasrc::core::FindConnections(Store(), "id = ? AND user_id = ?", {a.ConnectionID, user_id});
    if (rows.ok() && !rows->empty() && !rows->front().Label.empty()) labels[a.ConnectionID] = rows->front().Label;
  }
  return labels;
}

std::string AccountLabel(std::uint64_t user_id, std::uint64_t account_id) {
  auto account = Store().First<Account>("id = ? AND user_id = ?", {account_id, user_id});
  if (!account.ok()) return Sprintf("#%d", account_id);
  auto labels = ConnectionLabels(user_id, {*account});
  if (auto it = labels.find(account->ConnectionID); it != labels.end()) {
    return Sprintf("%s (#%d)", it->second, account_id);
  }
  if (!account->Email.empty()) return Sprintf("%s (#%d)", account->Email, account_id);
  return Sprintf("#%d", account_id);
}

Result<bool> Ask(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                 const std::string& title, std::vector<aichat::ConfirmField> rows) {
  return aichat::RequestConfirmation(c, user_id, conversation_id, title + " \u2014 allow?", std::move(rows));
}

// ---- inputs ----

struct NoInput {
  static void Describe(rec::Record<NoInput>& r) { r.Name("zelk5_yqv_aitools.noInput"); }
};

struct MarketsInput {
  std::uint64_t AccountID = 0;
  std::string Query;
  static void Describe(rec::Record<MarketsInput>& r) {
    r.Name("zelk5_yqv_aitools.marketsInput");
    r.Field("AccountID", &MarketsInput::AccountID).Json("accountId");
    r.Field("Query", &MarketsInput::Query).Json("query");
  }
};

struct IDInput {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDInput>& r) {
    r.Name("zelk5_yqv_aitools.idInput");
    r.Field("ID", &IDInput::ID).Json("id");
  }
};

struct ToggleInput {
  std::uint64_t ID = 0;
  bool Enabled = false;
  static void Describe(rec::Record<ToggleInput>& r) {
    r.Name("zelk5_yqv_aitools.toggleInput");
    r.Field("ID", &ToggleInput::ID).Json("id");
    r.Field("Enabled", &ToggleInput::Enabled).Json("enabled");
  }
};

struct FieldsInput {
  std::uint64_t ID = 0;
  json::Value Fields;
  static void Describe(rec::Record<FieldsInput>& r) {
    r.Name("zelk5_yqv_aitools.fieldsInput");
    r.Field("ID", &FieldsInput::ID).Json("id");
    r.Field("Fields", &FieldsInput::Fields).Json("fields");
  }
};

struct SaveInput {
  std::uint64_t ID = 0;
  std::uint64_t AccountID = 0;
  plugin_common::trading::Market Market;
  timeframes::Timeframe Timeframe;
  std::string RangeType, StartDay, StartTime, EndDay, EndTime;
  int DayOfMonth = 0;
  std::vector<std::string> SelectedDays;
  double CustomRangeTop = 0, CustomRangeBottom = 0;
  int MaxFlips = 0;
  std::string AllowedDir;
  double ReqBreakoutDelta = 0, MaxBreakoutDelta = 0, TpMultiple = 0;
  bool TpFromClose = false;
  double RiskAmount = 0, HardStopMultiple = 0;
  bool ResetStateOnLive = false, ScaleOutEnabled = false;
  std::vector<trigger::ScaleOutLevel> ScaleOutLevels;

  static void Describe(rec::Record<SaveInput>& r) {
    using S = SaveInput;
    r.Name("zelk5_yqv_aitools.saveInput");
    r.Field("ID", &S::ID).Json("id");
    r.Field("AccountID", &S::AccountID).Json("accountId");
    r.Field("Market", &S::Market).Json("market");
    r.Field("Timeframe", &S::Timeframe).Json("timeframe");
    r.Field("RangeType", &S::RangeType).Json("rangeType");
    r.Field("StartDay", &S::StartDay).Json("startDay");
    r.Field("StartTime", &S::StartTime).Json("startTime");
    r.Field("EndDay", &S::EndDay).Json("endDay");
    r.Field("EndTime", &S::EndTime).Json("endTime");
    r.Field("DayOfMonth", &S::DayOfMonth).Json("dayOfMonth");
    r.Field("SelectedDays", &S::SelectedDays).Json("selectedDays");
    r.Field("CustomRangeTop", &S::CustomRangeTop).Json("customRangeTop");
    r.Field("CustomRangeBottom", &S::CustomRangeBottom).Json("customRangeBottom");
    r.Field("MaxFlips", &S::MaxFlips).Json("maxFlips");
    r.Field("AllowedDir", &S::AllowedDir).Json("allowedDir");
    r.Field("ReqBreakoutDelta", &S::ReqBreakoutDelta).Json("reqBreakoutDelta");
    r.Field("MaxBreakoutDelta", &S::MaxBreakoutDelta).Json("maxBreakoutDelta");
    r.Field("TpMultiple", &S::TpMultiple).Json("tpMultiple");
    r.Field("TpFromClose", &S::TpFromClose).Json("tpFromClose");
    r.Field("RiskAmount", &S::RiskAmount).Json("riskAmount");
    r.Field("HardStopMultiple", &S::HardStopMultiple).Json("hardStopMultiple");
    r.Field("ResetStateOnLive", &S::ResetStateOnLive).Json("resetStateOnLive");
    r.Field("ScaleOutEnabled", &S::ScaleOutEnabled).Json("scaleOutEnabled");
    r.Field("ScaleOutLevels", &S::ScaleOutLevels).Json("scaleOutLevels");
  }
};

// ---- the tools ----

Result<std::string> ListTriggers(std::uint64_t user_id) {
  auto rows = Store().Find<Trigger>("user_id = ?", {user_id}, {.order = "id ASC"});
  if (!rows.ok()) return Errorf("query triggers: %w", rows.error());
  if (rows->empty()) return std::string("No triggers configured.");
  std::string out;
  for (const Trigger& t : *rows) {
    out += Sprintf("--- Trigger %d ---\n", t.ID);
    out += Sprintf("  market:           %s\n", t.Market.Symbol);
    out += Sprintf("  status:           %s\n", StateWord(t.Enabled));
    out += Sprintf("  accountId:        %d\n", t.AccountID);
    out += Sprintf("  timeframe:        %s\n", TimeframeText(t));
    out += Sprintf("  rangeType:        %s\n", t.RangeType);
    out += Sprintf("  timeRange:        %s\n", t.FormatTimeRange());
    if (t.RangeType == "multi_weekday" && !t.SelectedDays.empty()) {
      out += Sprintf("  selectedDays:     %s\n", Joined(t.SelectedDays, ", "));
    }
    if (t.RangeType == "custom") {
      out += Sprintf("  customRangeTop:   %g\n", t.CustomRangeTop);
      out += Sprintf("  customRangeBottom:%g\n", t.CustomRangeBottom);
    }
    out += Sprintf("  allowedDir:       %s\n", t.AllowedDir);
    out += Sprintf("  maxFlips:         %d\n", t.MaxFlips);
    out += Sprintf("  reqBreakoutDelta: %g%% of range height\n", t.ReqBreakoutDelta);
    out += Sprintf("  maxBreakoutDelta: %g%% of range height\n", t.MaxBreakoutDelta);
    out += Sprintf("  riskAmount:       %.2f\n", t.RiskAmount);
    out += Sprintf("  tpMultiple:       %.4f\n", t.TpMultiple);
    out += Sprintf("  tpFromClose:      %v\n", t.TpFromClose);
    out += Sprintf("  hardStopMultiple: %.4f\n", t.HardStopMultiple);
    out += Sprintf("  resetStateOnLive: %v\n", t.ResetStateOnLive);
    out += Sprintf("  scaleOutEnabled:  %v\n", t.ScaleOutEnabled);
    if (t.ScaleOutEnabled && !t.ScaleOutLevels.empty()) {
      out += "  scaleOutLevels:\n";
      for (std::size_t i = 0; i < t.ScaleOutLevels.size(); ++i) {
        out += Sprintf("    [%d] progress=%.0f%%  amount=%.0f%%\n", i + 1, t.ScaleOutLevels[i].Progress * 100,
                       t.ScaleOutLevels[i].Amount * 100);
      }
    }
    out += "\n";
  }
  return CutTrailingNewlines(std::move(out));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

Result<std::string> ListMarkets(const context::Context& c, std::uint64_t user_id, std::string_view input) {
  MarketsInput in;
  if (auto err = Decode(input, in)) return err;
  if (in.AccountID == 0) return Error::New("accountId is required");
  const Hooks hooks = CurrentHooks();
  if (!hooks.list_markets) return Error::New("market lookup not available");
  auto markets = hooks.list_markets(c, user_id, in.AccountID);
  if (!markets.ok()) return markets.error();
  const std::string filter = Lower(std::string(plugin_common::utils::TrimSpace(in.Query)));
  constexpr std::size_t kMaxLines = 30;
  std::vector<std::string> lines;
  for (const auto& m : *markets) {
    if (lines.size() == kMaxLines) break;
    if (!filter.empty() && Lower(m.Symbol).find(filter) == std::string::npos &&
        Lower(m.Base).find(filter) == std::string::npos && Lower(m.Label).find(filter) == std::string::npos) {
      continue;
    }
    lines.push_back(Sprintf("  %-30s  %s  (%s)", m.Symbol, std::string(m.AssetType), m.Label));
  }
  if (lines.empty()) {
    if (!in.Query.empty()) return Sprintf("No markets found matching %q on account %d.", in.Query, in.AccountID);
    return Sprintf("No markets available on account %d.", in.AccountID);
  }
  std::string out = !in.Query.empty() ? Sprintf("Markets matching %q on account %d:\n", in.Query, in.AccountID)
                                      : Sprintf("Markets on account %d (first 30):\n", in.AccountID);
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<std::string> SaveTrigger(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                std::string_view input) {
  SaveInput in;
  if (auto err = Decode(input, in)) return err;
  if (in.AllowedDir.empty()) in.AllowedDir = "both";
  if (in.MaxFlips == 0) in.MaxFlips = 1;
  if (in.TpMultiple == 0 || in.RiskAmount == 0 || in.HardStopMultiple == 0) {
    ApplyTriggerDefaults(user_id, in.TpMultiple, in.RiskAmount, in.HardStopMultiple);
  }
  const Hooks hooks = CurrentHooks();
  if (!hooks.save_trigger) return Error::New("save function not initialised (app not running?)");
  // Only the caller's own trigger and account are offered for approval.
  if (in.ID != 0) {
    if (auto owned = UsersTrigger(user_id, in.ID); !owned.ok()) return owned.error();
  }
  if (!Store().First<Account>("id = ? AND user_id = ?", {in.AccountID, user_id}).ok()) {
    return Errorf("account %d not found", in.AccountID);
  }

  Trigger t;
  t.ID = in.ID;
  t.UserID = user_id;
  t.AccountID = in.AccountID;
  t.Market = in.Market;
  t.Timeframe = in.Timeframe;
  t.RangeType = in.RangeType;
  t.StartDay = in.StartDay;
  t.StartTime = in.StartTime;
  t.EndDay = in.EndDay;
  t.EndTime = in.EndTime;
  t.DayOfMonth = in.DayOfMonth;
  t.SelectedDays = in.SelectedDays;
  t.CustomRangeTop = in.CustomRangeTop;
  t.CustomRangeBottom = in.CustomRangeBottom;
  t.MaxFlips = in.MaxFlips;
  t.AllowedDir = StoredDirection(in.AllowedDir);
  t.ReqBreakoutDelta = in.ReqBreakoutDelta;
  t.MaxBreakoutDelta = in.MaxBreakoutDelta;
  t.TpMultiple = in.TpMultiple;
  t.TpFromClose = in.TpFromClose;
  t.RiskAmount = in.RiskAmount;
  t.HardStopMultiple = in.HardStopMultiple;
  t.ResetStateOnLive = in.ResetStateOnLive;
  t.ScaleOutEnabled = in.ScaleOutEnabled;
  t.ScaleOutLevels = in.ScaleOutLevels;
  t.Enabled = true;

  const std::string title = in.ID != 0 ? Sprintf("Update trigger %d", in.ID) : std::string("Create trigger");
  auto approved =
      Ask(c, user_id, conversation_id, title, BuildTriggerConfirmFields(title, t, AccountLabel(user_id, in.AccountID)));
  if (!approved.ok()) return approved.error();
  if (!*approved) return Error::New(kDenied);
  if (auto err = hooks.save_trigger(c, user_id, t)) return Errorf("save failed: %w", err);
  if (in.ID != 0) return Sprintf("Trigger %d updated and active \u2014 YQV has applied the changes.", in.ID);
  return Sprintf("Trigger created (id=%d). It is enabled and active \u2014 YQV has picked it up and is preparing the "
                 "strategy.",
                 t.ID);
}

Result<std::string> UpdateTriggerFields(const context::Context& c, std::uint64_t user_id,
                                        std::uint64_t conversation_id, std::string_view input) {
  FieldsInput in;
  if (auto err = Decode(input, in)) return err;
  if (in.ID == 0) return Error::New("id is required");
  if (!in.Fields.is_object() || in.Fields.empty()) return Error::New("fields must contain at least one entry");
  const auto& fields = UpdatableFields();
  for (const auto& [key, value] : in.Fields.items()) {
    if (!fields.contains(key)) {
      return Errorf("field %q is not updatable via this tool (use save_yqv_trigger for structural changes)", key);
    }
  }
  // Every value must suit its column before anything is shown.
  std::vector<std::pair<std::string, db::Value>> columns;
  for (const auto& [key, value] : in.Fields.items()) {
    auto column = ColumnValue(key, fields.find(key)->second.kind, value);
    if (!column.ok()) return Invalid(column.error());
    columns.emplace_back(key, std::move(*column));
  }
  auto t = UsersTrigger(user_id, in.ID);
  if (!t.ok()) return t.error();

  std::vector<aichat::ConfirmField> rows = {{.Label = "Trigger", .Value = Sprintf("#%d", t->ID)},
                                            {.Label = "Market", .Value = t->Market.Symbol}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : in.Fields.items()) {
    const Updatable& f = fields.find(key)->second;
    rows.push_back({.Label = f.label,
                    .Value = FriendlyFieldValue(key, f.current(*t)) + " \u2192 " + FriendlyFieldValue(key, value)});
    keys.push_back(key);
  }
  auto approved = Ask(c, user_id, conversation_id, Sprintf("Update trigger %d", t->ID), std::move(rows));
  if (!approved.ok()) return approved.error();
  if (!*approved) return Error::New(kDenied);

  // The column names come from the fixed set above, never from the input.
  std::string sets;
  db::Args args;
  for (auto& [key, value] : columns) {
    sets += key + " = ?, ";
    args.push_back(std::move(value));
  }
  args.push_back(::global::Time::Now());
  args.push_back(t->ID);
  args.push_back(user_id);
  auto n = Store().Exec(Sprintf("UPDATE %s SET %supdated_at = ? WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
                                trigger::kTableName, sets),
                        args);
  if (!n.ok()) return Errorf("database update failed: %w", n.error());
  if (*n == 0) return Errorf("database update failed: %w", Errorf("trigger %d not found", t->ID));

  const Hooks hooks = CurrentHooks();
  if (hooks.restart_strategy) {
    if (auto err = hooks.restart_strategy(t->ID)) {
      Log().Errorf("Failed to restart strategy for trigger %d after update_yqv_trigger_fields: %v", t->ID, err);
    }
  }
  if (auto fresh = UsersTrigger(user_id, t->ID); fresh.ok()) {
    const json::Value record = rec::ToValue(*fresh);
    (void)ws::UserMsg{.UserIDs = {user_id}, .Event = kEventTriggersUpdated, .Data = record}.Send();
    if (FanoutFunc fanout = CurrentFanout()) {
      fanout(user_id, kEventTriggersUpdated, json::Value{{"triggerId", t->ID}, {"trigger", record}});
    }
  }
  return Sprintf("Trigger %d updated: %s.", t->ID, Joined(keys, ", "));
}

Result<std::string> ToggleTrigger(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                  std::string_view input) {
  ToggleInput in;
  if (auto err = Decode(input, in)) return err;
  if (in.ID == 0) return Error::New("trigger id is required");
  const Hooks hooks = CurrentHooks();
  if (!hooks.set_trigger_enabled) return Error::New("toggle function not initialised (app not running?)");
  auto t = UsersTrigger(user_id, in.ID);
  if (!t.ok()) return t.error();
  if (t->Enabled == in.Enabled) {
    return Sprintf("Trigger %d (%s) is already %s.", t->ID, t->Market.Symbol, StateWord(t->Enabled));
  }
  std::vector<aichat::ConfirmField> rows = {{.Label = "trigger id", .Value = Sprintf("%d", t->ID)},
                                            {.Label = "market", .Value = t->Market.Symbol},
                                            {.Label = "current state", .Value = StateWord(t->Enabled)},
                                            {.Label = "new state", .Value = StateWord(in.Enabled)}};
  auto approved = Ask(c, user_id, conversation_id, Sprintf("%s trigger %d", in.Enabled ? "Enable" : "Disable", t->ID),
                      std::move(rows));
  if (!approved.ok()) return approved.error();
  if (!*approved) return Error::New(kDenied);
  if (auto err = hooks.set_trigger_enabled(user_id, t->ID, in.Enabled)) return Errorf("toggle failed: %w", err);
  return Sprintf("Trigger %d (%s) is now %s.", t->ID, t->Market.Symbol, StateWord(in.Enabled));
}

Result<std::string> RemoveTrigger(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                                  std::string_view input) {
  IDInput in;
  if (auto err = Decode(input, in)) return err;
  if (in.ID == 0) return Error::New("trigger id is required");
  const Hooks hooks = CurrentHooks();
  if (!hooks.remove_trigger) return Error::New("remove function not initialised (app not running?)");
  auto t = UsersTrigger(user_id, in.ID);
  if (!t.ok()) return t.error();
  std::vector<aichat::ConfirmField> rows = {
      {.Label = "trigger id", .Value = Sprintf("%d", t->ID)},
      {.Label = "market", .Value = t->Market.Symbol},
      {.Label = "timeframe", .Value = TimeframeText(*t)},
      {.Label = "range", .Value = t->FormatTimeRange()},
      {.Label = "status", .Value = StateWord(t->Enabled)},
      {.Label = "warning", .Value = "This action is PERMANENT and cannot be undone."}};
  auto approved =
      Ask(c, user_id, conversation_id, Sprintf("Delete trigger %d (%s)", t->ID, t->Market.Symbol), std::move(rows));
  if (!approved.ok()) return approved.error();
  if (!*approved) return Error::New(kDenied);
  if (auto err = hooks.remove_trigger(user_id, t->ID)) return Errorf("remove failed: %w", err);
  return Sprintf("Trigger %d (%s) deleted.", t->ID, t->Market.Symbol);
}

double MostCommon(const std::vector<Trigger>& triggers, double Trigger::*field) {
  std::map<double, int> counts;
  for (const Trigger& t : triggers) {
    if (t.*field != 0) ++counts[t.*field];
  }
  double best = 0;
  int best_count = 0;
  for (const auto& [value, count] : counts) {
    if (count > best_count) best = value, best_count = count;
  }
  return best;
}

// ---- the model-facing texts ----

constexpr std::string_view kStaticContext =
    "You assist the user with the ZELK5 YQV semi-automatic trading execution system.\n\n"
    "Domain vocabulary:\n"
    "- trigger: a configured trading set-up that watches one market of one account during a defined time window "
    "(the range), detects a breakout and executes a trade.\n"
    "- range: the high/low window built during that time window; a breakout above or below it generates a signal.\n"
    "- signal: a detected breakout that may lead to a trade.\n"
    "- flip: a change of direction within one range period, limited by maxFlips.\n"
    "- allowedDir: \"long\" (breakout above), \"short\" (breakout below) or \"both\".\n"
    "- tpMultiple: the take-profit distance as a multiple of the range height.\n"
    "- tpFromClose: measure the take profit from the breakout candle's close instead of the range boundary.\n"
    "- riskAmount: a fixed position size in the account currency (100 means risking 100 per trade).\n"
    "- hardStopMultiple: the hard stop distance as a multiple of the range height.\n"
    "- reqBreakoutDelta: the minimum move beyond the range border, in percent of the border price, for a signal "
    "(0 disables).\n"
    "- maxBreakoutDelta: the maximum move beyond the border; signals beyond it are rejected (0 disables).\n"
    "- scaleOutLevels: partial closes; at a progress (0 to 1 of the move from entry to take profit) close an amount "
    "(0 to 1 of the initial position).\n"
    "- rangeType: \"weekday\", \"multi_weekday\", \"monthly\" or \"custom\" (static price boundaries).\n\n"
    "Range types and required fields:\n"
    "- weekday: startDay, startTime, endDay, endTime (day names \"monday\" to \"sunday\").\n"
    "- multi_weekday: selectedDays, startTime, endTime.\n"
    "- monthly: dayOfMonth (1 to 31), startTime, endTime.\n"
    "- custom: customRangeTop and customRangeBottom.\n\n"
    "Rules:\n"
    "- Never guess trigger IDs; call list_yqv_triggers first.\n"
    "- Before creating a trigger call list_yqv_markets; when the symbol is not found, show the closest matches and "
    "ask instead of going on.\n"
    "- Do not describe a configuration in text and ask for confirmation before calling the save or update tool: the "
    "tools show their own confirmation with buttons.\n"
    "- Do not speculate about outcomes or profitability.\n"
    "- Keep decimal fields reasonable (tpMultiple typically 0.5 to 3.0, hardStopMultiple typically 0.5 to 2.0).\n\n"
    "Defaults \u2014 apply these automatically unless the user says otherwise:\n"
    "- allowedDir \"both\"; no scale-out.\n"
    "- riskAmount, tpMultiple and hardStopMultiple: the most common value among the user's existing triggers, else "
    "100, 2.0 and 1.0.\n"
    "- maxFlips 1; resetStateOnLive false; tpFromClose false; reqBreakoutDelta and maxBreakoutDelta 0.\n\n"
    "Minimum info needed to create a trigger:\n"
    "- the market symbol;\n"
    "- the account (use it without asking when the user has exactly one, else let the user pick, shown by its "
    "connection label rather than its ID);\n"
    "- the timeframe;\n"
    "- the range type with its time fields.\n"
    "Every other field takes its default and is not asked for unless the user volunteers it.\n\n"
    "Presets:\n"
    "- When the context contains \"Saved trigger presets\", the user may ask for a preset by name. Applying one "
    "fills the timeframe and all range fields from it; market and account are still confirmed as above.\n"
    "- Offer the preset names when the user seems unsure about the range set-up.";

constexpr const char* kSaveDescription =
    "Creates (id omitted or 0) or updates (id given) a YQV trigger.\n"
    "Workflow: call list_yqv_triggers for IDs, assemble the full configuration, then call this tool at once without "
    "summarising the configuration in text first: the tool shows the confirmation with buttons.\n"
    "On confirmation the full pipeline runs: database upsert, historical purge when range parameters changed, "
    "market-proxy set-up, strategy restart and notification of connected clients.\n\n"
    "Fields:\n"
    "- id: trigger to update; omit or 0 to create.\n"
    "- accountId (required): YQV account ID.\n"
    "- market.symbol (required), e.g. \"PERP_BTC_USDC\".\n"
    "- timeframe (required): {value: int, unit: \"m\"|\"h\"|\"D\"|\"W\"}.\n"
    "- rangeType (required).\n"
    "- allowedDir: default \"both\".\n"
    "- maxFlips: default 1.\n"
    "- reqBreakoutDelta, maxBreakoutDelta: percent of the border price; 0 disables.\n"
    "- tpMultiple, riskAmount, hardStopMultiple: default inferred from existing triggers, else 2.0, 100 and 1.0.\n"
    "- tpFromClose, resetStateOnLive, scaleOutEnabled: default false.\n"
    "- scaleOutLevels: [{progress 0-1, amount 0-1}].\n\n"
    "Fields per range type:\n"
    "- weekday: startDay, startTime, endDay, endTime (e.g. \"monday\", \"08:00\").\n"
    "- multi_weekday: selectedDays, startTime, endTime.\n"
    "- monthly: dayOfMonth 1-31, startTime, endTime.\n"
    "- custom: customRangeTop, customRangeBottom (price levels).";

constexpr const char* kSaveSchema = R"({"type":"object","properties":{
"id":{"type":"integer","description":"Trigger ID to update. Omit or 0 to create a new trigger."},
"accountId":{"type":"integer","description":"YQV account ID."},
"market":{"type":"object","properties":{"symbol":{"type":"string"},"category":{"type":"string"},"exchange":{"type":"string"}},"required":["symbol"]},
"timeframe":{"type":"object","properties":{"value":{"type":"integer"},"unit":{"type":"string","enum":["m","h","D","W"]}},"required":["value","unit"]},
"rangeType":{"type":"string","enum":["weekday","multi_weekday","monthly","custom"]},
"startDay":{"type":"string"},"startTime":{"type":"string"},"endDay":{"type":"string"},"endTime":{"type":"string"},
"dayOfMonth":{"type":"integer","minimum":1,"maximum":31},
"selectedDays":{"type":"array","items":{"type":"string"}},
"customRangeTop":{"type":"number"},"customRangeBottom":{"type":"number"},
"maxFlips":{"type":"integer","minimum":0},
"allowedDir":{"type":"string","enum":["long","short","both"],"description":"Default: both"},
"reqBreakoutDelta":{"type":"number","minimum":0},"maxBreakoutDelta":{"type":"number","minimum":0},
"tpMultiple":{"type":"number","minimum":0.01,"description":"Default: infer from existing triggers, else 2.0"},
"riskAmount":{"type":"number","minimum":0.01,"description":"Default: infer from existing triggers, else 100"},
"hardStopMultiple":{"type":"number","minimum":0.01,"description":"Default: infer from existing triggers, else 1.0"},
"tpFromClose":{"type":"boolean"},"resetStateOnLive":{"type":"boolean"},"scaleOutEnabled":{"type":"boolean"},
"scaleOutLevels":{"type":"array","items":{"type":"object","properties":{"progress":{"type":"number","minimum":0,"maximum":1},"amount":{"type":"number","minimum":0,"maximum":1}},"required":["progress","amount"]}}
},"required":["accountId","market","timeframe","rangeType"]})";

aichat::ScopeTool Tool(std::string name, std::string label, std::string ui, std::string description,
                       std::string schema, aichat::ExecuteFunc execute) {
  return {.Name = std::move(name),
          .Label = std::move(label),
          .UIDescription = std::move(ui),
          .Description = std::move(description),
          .InputSchema = std::move(schema),
          .Execute = std::move(execute),
          .Scopes = {std::string(kScopeKey)},
          .AppID = std::string(kAppID)};
}

}  // namespace

void SetHooks(Hooks hooks) {
  std::lock_guard lock(Shared().mu);
  Shared().hooks = std::move(hooks);
}

void SetFanoutEvent(FanoutFunc fanout) {
  std::lock_guard lock(Shared().mu);
  Shared().fanout = std::move(fanout);
}

std::string_view StaticContext() { return kStaticContext; }

Result<std::string> BuildDynamicContext(std::uint64_t user_id) {
  auto triggers = Store().Find<Trigger>("user_id = ?", {user_id});
  if (!triggers.ok()) return Errorf("query triggers: %w", triggers.error());
  auto accounts = Store().Find<Account>("user_id = ?", {user_id});
  if (!accounts.ok()) return Errorf("query accounts: %w", accounts.error());
  if (triggers->empty() && accounts->empty()) return std::string("No YQV triggers or accounts configured yet.");
  const auto labels = ConnectionLabels(user_id, *accounts);
  std::string out;
  if (!accounts->empty()) {
    out += "YQV accounts:\n";
    for (const Account& a : *accounts) {
      auto it = labels.find(a.ConnectionID);
      const std::string name = it != labels.end() ? it->second : Sprintf("connection #%d", a.ConnectionID);
      out += Sprintf("  id=%-4d  %-30s  currency=%s\n", a.ID, name, a.AccountCurrency);
    }
  }
  if (!triggers->empty()) {
    const auto enabled = std::count_if(triggers->begin(), triggers->end(), [](const Trigger& t) { return t.Enabled; });
    out += "\n";
    out += Sprintf("YQV triggers: %d total (%d enabled, %d disabled)\n", triggers->size(), enabled,
                   static_cast<std::int64_t>(triggers->size()) - enabled);
    for (const Trigger& t : *triggers) {
      const std::string scale =
          t.ScaleOutEnabled ? Sprintf("%d levels", t.ScaleOutLevels.size()) : std::string("off");
      out += Sprintf("  id=%-4d  %-24s  %s  tf=%-6s  dir=%-6s  risk=%-8g  tp=%.2fx  stop=%.2fx  scaleOut=%s  "
                     "range=%q\n",
                     t.ID, t.Market.Symbol, StateWord(t.Enabled), TimeframeText(t), t.AllowedDir, t.RiskAmount,
                     t.TpMultiple, t.HardStopMultiple, scale, t.FormatTimeRange());
    }
  }
  const Hooks hooks = CurrentHooks();
  if (hooks.presets_context) {
    if (std::string presets = hooks.presets_context(user_id); !presets.empty()) out += "\n" + presets + "\n";
  }
  return CutTrailingNewlines(std::move(out));
}

std::vector<aichat::ConfirmField> BuildTriggerConfirmFields(std::string_view title, const Trigger& t,
                                                            std::string_view account_label) {
  std::vector<aichat::ConfirmField> rows = {
      {.Label = "Action", .Value = std::string(title)},
      {.Label = "Market", .Value = t.Market.Symbol},
      {.Label = "Account", .Value = std::string(account_label)},
      {.Label = "Timeframe", .Value = TimeframeText(t)},
      {.Label = "Schedule", .Value = t.FormatTimeRange()},
      {.Label = "Range Type", .Value = FriendlyRangeType(t.RangeType)},
  };
  const std::string window = t.StartTime + " \u2013 " + t.EndTime;
  if (t.RangeType == "custom") {
    rows.push_back({.Label = "Range Top", .Value = Sprintf("%g", t.CustomRangeTop)});
    rows.push_back({.Label = "Range Bottom", .Value = Sprintf("%g", t.CustomRangeBottom)});
  } else if (t.RangeType == "monthly") {
    rows.push_back({.Label = "Day of Month", .Value = Sprintf("%d", t.DayOfMonth)});
    rows.push_back({.Label = "Time", .Value = window});
  } else if (t.RangeType == "weekday") {
    rows.push_back({.Label = "Start", .Value = t.StartDay + " " + t.StartTime});
    rows.push_back({.Label = "End", .Value = t.EndDay + " " + t.EndTime});
  } else if (t.RangeType == "multi_weekday") {
    rows.push_back({.Label = "Days", .Value = Joined(t.SelectedDays, ", ")});
    rows.push_back({.Label = "Time", .Value = window});
  }
  rows.push_back({.Label = "Direction", .Value = FriendlyDir(t.AllowedDir)});
  rows.push_back({.Label = "Max Flips", .Value = Sprintf("%d", t.MaxFlips)});
  rows.push_back({.Label = "Min Breakout", .Value = Sprintf("%g%%", t.ReqBreakoutDelta)});
  rows.push_back({.Label = "Max Breakout", .Value = Sprintf("%g%%", t.MaxBreakoutDelta)});
  rows.push_back({.Label = "Risk Amount", .Value = Sprintf("%g", t.RiskAmount)});
  rows.push_back({.Label = "TP Multiple", .Value = Sprintf("%g", t.TpMultiple)});
  rows.push_back({.Label = "TP from Close", .Value = FriendlyBool(t.TpFromClose)});
  rows.push_back({.Label = "Stop Multiple", .Value = Sprintf("%g", t.HardStopMultiple)});
  rows.push_back({.Label = "Reset on Live", .Value = FriendlyBool(t.ResetStateOnLive)});
  rows.push_back({.Label = "Scale Out", .Value = FriendlyBool(t.ScaleOutEnabled)});
  if (t.ScaleOutEnabled && !t.ScaleOutLevels.empty()) {
    std::vector<std::string> levels;
    for (std::size_t i = 0; i < t.ScaleOutLevels.size(); ++i) {
      levels.push_back(Sprintf("[%d] at %.0f%% progress \u2192 close %.0f%%", i + 1,
                               t.ScaleOutLevels[i].Progress * 100, t.ScaleOutLevels[i].Amount * 100));
    }
    rows.push_back({.Label = "Scale Out Levels", .Value = Joined(levels, "\n")});
  }
  return rows;
}

void ApplyTriggerDefaults(std::uint64_t user_id, double& tp_multiple, double& risk_amount,
                          double& hard_stop_multiple) {
  // A failed load counts as no triggers.
  auto loaded = Store().Find<Trigger>("user_id = ?", {user_id});
  const std::vector<Trigger> triggers = loaded.ok() ? std::move(*loaded) : std::vector<Trigger>{};
  auto fill = [&](double& value, double Trigger::*field, double fallback) {
    if (value != 0) return;
    const double common = MostCommon(triggers, field);
    value = common != 0 ? common : fallback;
  };
  fill(tp_multiple, &Trigger::TpMultiple, 2.0);
  fill(risk_amount, &Trigger::RiskAmount, 100);
  fill(hard_stop_multiple, &Trigger::HardStopMultiple, 1.0);
}

std::string FriendlyFieldValue(std::string_view key, const json::Value& value) {
  if (key == "tp_from_close" || key == "reset_state_on_live" || key == "scale_out_enabled") {
    if (value.is_boolean()) return FriendlyBool(value.get<bool>());
    if (value.is_string()) {
      const std::string s = value.get<std::string>();
      return FriendlyBool(s == "true" || s == "1");
    }
    return DefaultForm(value);
  }
  if (key == "allowed_dir") return FriendlyDir(value.is_string() ? value.get<std::string>() : std::string());
  if (key == "req_breakout_delta" || key == "max_breakout_delta") return DefaultForm(value) + "%";
  return DefaultForm(value);
}

aichat::ScopeDescriptor Scope() {
  return {.Key = std::string(kScopeKey),
          .Label = "YQV",
          .AppID = std::string(kAppID),
          .StaticContext = std::string(kStaticContext),
          .DynamicContext = [](const context::Context&, std::uint64_t user_id) { return BuildDynamicContext(user_id); }};
}

std::vector<aichat::ScopeTool> Tools() {
  std::vector<aichat::ScopeTool> tools;
  tools.push_back(Tool(
      "list_yqv_triggers", "List YQV Triggers",
      "Returns all configured YQV triggers for the current user, including their IDs, markets, timeframes, range "
      "settings, and execution parameters.",
      "Returns all YQV triggers of the current user.\n"
      "Use it to find trigger IDs before updating, toggling or removing a trigger, to inspect the settings before "
      "proposing changes, and for an overview of active and inactive triggers.\n"
      "The answer holds every field needed to understand or reproduce a trigger.",
      R"({"type":"object","properties":{}})",
      [](const context::Context&, std::uint64_t user_id, std::uint64_t, std::string_view input) -> Result<std::string> {
        NoInput in;
        (void)Decode(input, in);  // the input is not used
        return ListTriggers(user_id);
      }));
  tools.push_back(Tool(
      "list_yqv_markets", "List Available Markets",
      "Searches for available markets on the exchange connected to a YQV account.",
      "Fetches the markets of the exchange connected to a YQV account.\n"
      "Use it before creating a trigger, to verify that a symbol exists and to find the exact symbol for an informal "
      "name (e.g. \"ETH perp\", \"BTC/USDC\", \"solana futures\").\n"
      "The query matches symbol, base and label without regard to case and should be short (e.g. \"ETH\", \"BTC\", "
      "\"SOL\").\n"
      "Up to 30 markets come back with symbol, label and asset type.",
      R"({"type":"object","properties":{"accountId":{"type":"integer","description":"YQV account ID to fetch markets for."},"query":{"type":"string","description":"Filter string matched against symbol, base, and label. Leave empty to list all markets (capped at 30)."}},"required":["accountId"]})",
      [](const context::Context& c, std::uint64_t user_id, std::uint64_t, std::string_view input) {
        return ListMarkets(c, user_id, input);
      }));
  tools.push_back(Tool("save_yqv_trigger", "Save YQV Trigger",
                       "Creates a new YQV trigger or updates an existing one. Always shows a full configuration "
                       "preview and asks for your confirmation before writing.",
                       kSaveDescription, kSaveSchema, &SaveTrigger));
  tools.push_back(Tool(
      "update_yqv_trigger_fields", "Update Trigger Fields",
      "Updates specific execution fields of an existing YQV trigger without requiring the full configuration. Shows "
      "a before/after preview and asks for confirmation.",
      "A partial update of one or a few fields of a trigger without re-specifying the whole configuration: for "
      "changes such as allowedDir from \"both\" to \"long\", adjusting riskAmount, tpMultiple or hardStopMultiple, "
      "or switching tpFromClose, resetStateOnLive or scaleOutEnabled.\n"
      "Structural changes (market symbol, timeframe, account, range schedule) belong to save_yqv_trigger.\n\n"
      "Updatable fields:\n"
      "- allowed_dir: \"long\" | \"short\" | \"both\"\n"
      "- max_flips: integer >= 0\n"
      "- req_breakout_delta, max_breakout_delta: percent beyond the range border; 0 disables\n"
      "- tp_multiple, risk_amount, hard_stop_multiple: numbers > 0\n"
      "- tp_from_close, reset_state_on_live, scale_out_enabled: booleans\n\n"
      "The strategy is restarted after a confirmed update.",
      R"({"type":"object","properties":{"id":{"type":"integer","description":"ID of the trigger to update."},"fields":{"type":"object","description":"Map of column name to new value. Only updatable fields are accepted.","minProperties":1}},"required":["id","fields"]})",
      &UpdateTriggerFields));
  tools.push_back(Tool(
      "toggle_yqv_trigger", "Toggle YQV Trigger",
      "Enables or disables a YQV trigger. Shows a confirmation prompt before applying the change.",
      "Enables or disables one YQV trigger by ID; its running strategy is started or stopped accordingly.\n"
      "Call list_yqv_triggers first to confirm the ID and the current state.",
      R"({"type":"object","properties":{"id":{"type":"integer","description":"ID of the trigger to toggle."},"enabled":{"type":"boolean","description":"true to enable, false to disable."}},"required":["id","enabled"]})",
      &ToggleTrigger));
  tools.push_back(Tool(
      "remove_yqv_trigger", "Remove YQV Trigger",
      "Permanently deletes a YQV trigger and its associated strategy state. Shows a confirmation prompt before "
      "deletion.",
      "Deletes a YQV trigger by ID for good: its running strategy is stopped and its market-proxy configuration "
      "removed when no other trigger uses the same market.\n"
      "This cannot be undone: confirm the ID and the market with the user first.",
      R"({"type":"object","properties":{"id":{"type":"integer","description":"ID of the trigger to delete."}},"required":["id"]})",
      &RemoveTrigger));
  return tools;
}

void Register() {
  aichat::RegisterScope(Scope());
  for (auto& t : Tools()) aichat::RegisterTool(std::move(t));
}

server::Part ServerPart() {
  // Registered before any app's set-up; the app's Setup fills the hooks.
  return {.name = "strategy AI tools",
          .state = [](services::Services& services) { services.Keep(InstallState()); },
          .init = server::Hook(&Register)};
}

}  // namespace zelk5::yqv::aitools
