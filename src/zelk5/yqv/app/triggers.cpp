// Trigger and preset management: saving a trigger (history purge, the
// market-proxy recording of its market, the strategy restart), listing with
// the running state and the monitor's cached orders, removing, enabling,
// resetting, and the user's named presets of range schedules.

#include "zelk5/yqv/app/triggers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <map>

#include "appcore/market_proxy.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/handler_support.hpp"
#include "zelk5/yqv/app/settings.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace zelk5::yqv::app {

using ::global::Error;
using ::global::Errorf;
using ::global::NewExtError;
using internal::IDBody;
using trigger::Trigger;
using yqv::global::Log;

namespace {

constexpr const char* kRangeTypes = "oneof=weekday monthly custom multi_weekday";

bool IsNotFound(const Error& err) { return err.Is(::global::errs::kNotFound); }

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text with every letter in lower case by the Unicode tables of the
// C.UTF-8 locale (ASCII alone where that locale is missing); bytes that are
// not UTF-8 stay as they are.
std::string FoldCase(std::string_view s) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (utf8 == locale_t(nullptr)) return LowerASCII(s);
  const locale_t previous = ::uselocale(utf8);
  std::string out;
  out.reserve(s.size());
  std::mbstate_t in{}, outst{};
  char buf[MB_LEN_MAX];
  for (std::size_t i = 0; i < s.size();) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &in);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out.push_back(s[i++]);
      in = {};
      continue;
    }
    const std::size_t m = std::wcrtomb(buf, static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(wc), utf8)), &outst);
    if (m == static_cast<std::size_t>(-1)) {
      out.append(s.data() + i, n);
    } else {
      out.append(buf, m);
    }
    i += n;
  }
  ::uselocale(previous);
  return out;
}

bool SameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The nine schedule fields that the trigger body and a preset share, in
// their key order.
template <class R>
void DescribeSchedule(rec::Record<R>& r) {
  r.Field("RangeType", &R::RangeType).Json("rangeType").Rules(std::string("required,") + kRangeTypes);
  r.Field("StartDay", &R::StartDay).Json("startDay");
  r.Field("StartTime", &R::StartTime).Json("startTime");
  r.Field("EndDay", &R::EndDay).Json("endDay");
  r.Field("EndTime", &R::EndTime).Json("endTime");
  r.Field("DayOfMonth", &R::DayOfMonth).Json("dayOfMonth");
  r.Field("CustomRangeTop", &R::CustomRangeTop).Json("customRangeTop");
  r.Field("CustomRangeBottom", &R::CustomRangeBottom).Json("customRangeBottom");
  r.Field("SelectedDays", &R::SelectedDays).Json("selectedDays");
}

// The body of a trigger save; the three flags travel as text.
struct SaveTriggerRequest {
  std::uint64_t ID = 0;
  std::uint64_t AccountID = 0;
  std::string RangeType, StartDay, StartTime, EndDay, EndTime;
  int DayOfMonth = 0;
  double CustomRangeTop = 0, CustomRangeBottom = 0;
  std::vector<std::string> SelectedDays;
  int MaxFlips = 0;
  std::string ResetStateOnLive;
  std::string AllowedDir;
  double ReqBreakoutDelta = 0, MaxBreakoutDelta = 0;
  double TpMultiple = 0;
  std::string TpFromClose;
  double RiskAmount = 0;
  double HardStopMultiple = 0;
  plugin_common::trading::Market Market;
  timeframes::Timeframe Timeframe;
  std::string ScaleOutEnabled;
  trigger::ScaleOutLevels ScaleOutLevels;

  static void Describe(rec::Record<SaveTriggerRequest>& r) {
    using R = SaveTriggerRequest;
    r.Name("zelk5_yqv.SaveTriggerRequest");
    r.Field("ID", &R::ID).Json("id");
    r.Field("AccountID", &R::AccountID).Json("account").Rules("required");
    DescribeSchedule(r);
    r.Field("MaxFlips", &R::MaxFlips).Json("maxFlips").Rules("min=0");
    r.Field("ResetStateOnLive", &R::ResetStateOnLive).Json("resetStateOnLive");
    r.Field("AllowedDir", &R::AllowedDir).Json("allowedDir").Rules("required");
    r.Field("ReqBreakoutDelta", &R::ReqBreakoutDelta).Json("reqBreakoutDelta").Rules("min=0");
    r.Field("MaxBreakoutDelta", &R::MaxBreakoutDelta).Json("maxBreakoutDelta").Rules("min=0");
    r.Field("TpMultiple", &R::TpMultiple).Json("tpMultiple").Rules("required");
    r.Field("TpFromClose", &R::TpFromClose).Json("tpFromClose").Rules("required");
    r.Field("RiskAmount", &R::RiskAmount).Json("riskAmount").Rules("required");
    r.Field("HardStopMultiple", &R::HardStopMultiple).Json("hardStopMultiple").Rules("required");
    r.Field("Market", &R::Market).Json("market").Rules("required");
    r.Field("Timeframe", &R::Timeframe).Json("timeframe").Rules("required");
    r.Field("ScaleOutEnabled", &R::ScaleOutEnabled).Json("scaleOutEnabled");
    r.Field("ScaleOutLevels", &R::ScaleOutLevels).Json("scaleOutLevels");
  }
};

struct ToggleBody {
  std::uint64_t ID = 0;
  bool Enabled = false;
  static void Describe(rec::Record<ToggleBody>& r) {
    r.Name("zelk5_yqv.toggleBody");
    r.Field("ID", &ToggleBody::ID).Json("id");
    r.Field("Enabled", &ToggleBody::Enabled).Json("enabled");
  }
};

struct SaveTriggerPresetRequest {
  std::string OldName;
  std::string Name;
  TriggerPresetPayload Payload;
  static void Describe(rec::Record<SaveTriggerPresetRequest>& r) {
    using R = SaveTriggerPresetRequest;
    r.Name("zelk5_yqv.SaveTriggerPresetRequest");
    r.Field("OldName", &R::OldName).Json("oldName");
    r.Field("Name", &R::Name).Json("name").Rules("required");
    r.Field("Payload", &R::Payload).Embedded();
  }
};

struct RemoveTriggerPresetRequest {
  std::string Name;
  static void Describe(rec::Record<RemoveTriggerPresetRequest>& r) {
    r.Name("zelk5_yqv.RemoveTriggerPresetRequest");
    r.Field("Name", &RemoveTriggerPresetRequest::Name).Json("name").Rules("required");
  }
};

// The answer of a failed route: logged at error level, then written.
void Fail(web::Ctx& c, int code, std::string_view sentence, Error cause = {}) {
  ::global::ReplyFail(c, Log(), code, sentence, std::move(cause));
}

// The market-proxy app as enabled for the user: "market proxy app is
// disabled" when it is not, "market proxy app not available" when the
// registered object lacks the interface.
::global::Result<apps::MarketProxyApp*> ProxyApp(std::uint64_t user_id) {
  apps::Registry* r = apps::Get();
  if (r == nullptr || !r->IsEnabled(market_proxy::kAppID, user_id)) return Errorf("market proxy app is disabled");
  auto app = r->Find(market_proxy::kAppID);
  auto* proxy = dynamic_cast<apps::MarketProxyApp*>(app.get());
  if (proxy == nullptr) return Errorf("market proxy app not available");
  // The registry keeps its apps for the process's life.
  return proxy;
}

// Reads a body naming one trigger and loads the caller's trigger of that
// ID; none when the request has been answered (unreadable body, ID 0,
// not the caller's).
std::optional<Trigger> ReadOwnedTrigger(web::Ctx& c, const db::DB& db, std::uint64_t uid) {
  IDBody body;
  if (!::global::ReadJSON(c, body)) return std::nullopt;
  if (body.ID == 0) {
    Fail(c, ::global::kCodeInvalidInput, "Invalid trigger ID");
    return std::nullopt;
  }
  auto t = OwnedTrigger(db, uid, body.ID);
  if (!t.ok()) {
    Refused(c, t.error());
    return std::nullopt;
  }
  return std::move(*t);
}

}  // namespace

// ---- the plain pieces ----

::global::Result<Trigger> OwnedTrigger(const db::DB& db, std::uint64_t user_id, std::uint64_t trigger_id) {
  auto t = db.First<Trigger>("id = ? AND user_id = ?", {trigger_id, user_id});
  if (t.ok()) return std::move(*t);
  if (IsNotFound(t.error())) {
    return Error(NewExtError(::global::kCodeNotFound,
                             Errorf("trigger %d not found or not owned by user %d", trigger_id, user_id),
                             "Trigger not found"));
  }
  return Error(NewExtError(::global::kCodeInternal, t.error(), "Failed to load trigger"));
}

::global::Result<bool> PurgeRangesAndSignals(const db::DB& db, std::uint64_t user_id, std::uint64_t trigger_id) {
  auto signals = db.DeleteWhere<yqv::global::Signal>("user_id = ? AND trigger_id = ?", {user_id, trigger_id});
  if (!signals.ok()) return Errorf("delete signals: %w", signals.error());
  auto ranges = db.DeleteWhere<yqv::global::Range>("user_id = ? AND trigger_id = ?", {user_id, trigger_id});
  if (!ranges.ok()) return Errorf("delete ranges: %w", ranges.error());
  return *signals > 0 || *ranges > 0;
}

bool PurgeDue(const Trigger& a, const Trigger& b) {
  const bool range_changed = a.RangeType != b.RangeType || a.StartDay != b.StartDay || a.StartTime != b.StartTime ||
                             a.EndDay != b.EndDay || a.EndTime != b.EndTime || a.DayOfMonth != b.DayOfMonth ||
                             a.CustomRangeTop != b.CustomRangeTop || a.CustomRangeBottom != b.CustomRangeBottom ||
                             !SameMultiset(a.SelectedDays, b.SelectedDays);
  const bool asset_changed =
      !a.Market.AssetType.empty() && !b.Market.AssetType.empty() && a.Market.AssetType != b.Market.AssetType;
  return range_changed || a.MaxFlips != b.MaxFlips || a.AllowedDir != b.AllowedDir ||
         a.ReqBreakoutDelta != b.ReqBreakoutDelta || a.MaxBreakoutDelta != b.MaxBreakoutDelta ||
         a.Timeframe.Value != b.Timeframe.Value || a.Timeframe.Unit != b.Timeframe.Unit ||
         a.Market.Symbol != b.Market.Symbol || asset_changed;
}

void TriggerPresetPayload::Describe(rec::Record<TriggerPresetPayload>& r) {
  using P = TriggerPresetPayload;
  r.Name("zelk5_yqv.triggerPresetPayload");
  r.Field("Timeframe", &P::Timeframe).Json("timeframe").Rules("required");
  DescribeSchedule(r);
  r.Field("MaxFlips", &P::MaxFlips).Json("maxFlips").Rules("min=0");
  r.Field("ResetStateOnLive", &P::ResetStateOnLive).Json("resetStateOnLive");
}

json::Value EncodeTriggerPresetPayload(const TriggerPresetPayload& p) { return rec::ToValue(p); }

::global::Result<TriggerPresetPayload> DecodeTriggerPresetPayload(const json::Value& stored) {
  const std::string text = stored.dump();
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return Errorf("failed to marshal trigger preset payload: %w", parsed.error());
  if (!parsed->is_object()) {
    return Errorf("failed to unmarshal trigger preset payload: %w",
                  Errorf("json: cannot unmarshal %s into a preset", parsed->type_name()));
  }
  TriggerPresetPayload p;
  if (auto err = rec::FromJSON(text, p)) return Errorf("failed to unmarshal trigger preset payload: %w", err);
  return p;
}

json::Value TriggerPreset::ToJSON() const {
  json::Value v = json::Value{{"name", Name}};
  const json::Value payload = EncodeTriggerPresetPayload(Payload);
  for (const auto& [k, x] : payload.items()) v[k] = x;
  return v;
}

std::string FormatPresetTimeRange(const TriggerPresetPayload& p) {
  if (p.RangeType == "monthly") return ::global::Sprintf("monthly day=%d %s-%s", p.DayOfMonth, p.StartTime, p.EndTime);
  if (p.RangeType == "multi_weekday") {
    std::string days;
    for (const auto& d : p.SelectedDays) days += (days.empty() ? "" : ",") + d;
    return ::global::Sprintf("multi_weekday [%s] %s-%s", days, p.StartTime, p.EndTime);
  }
  if (p.RangeType == "custom") {
    char buf[96];
    std::snprintf(buf, sizeof buf, "custom top=%g bottom=%g", p.CustomRangeTop, p.CustomRangeBottom);
    return buf;
  }
  if (p.EndDay.empty() || p.EndDay == p.StartDay) return ::global::Sprintf("weekday %s %s-%s", p.StartDay, p.StartTime, p.EndTime);
  return ::global::Sprintf("weekday %s %s - %s %s", p.StartDay, p.StartTime, p.EndDay, p.EndTime);
}

std::string NormalizePresetName(std::string_view name) { return Trim(name); }

// ---- the app's operations ----

manager::StratManager& YqvApp::Manager() const { return o_.manager ? *o_.manager : manager::GetStratManager(); }

void YqvApp::Push(std::uint64_t user_id, const char* event, const json::Value& payload) const {
  // The sink reaches the owner's browsers and, once installed, the live
  // push of the external API.
  if (o_.events) o_.events->Send(user_id, event, payload);
}

json::Value YqvApp::Presets(std::uint64_t user_id) const {
  json::Value v = o_.presets ? o_.presets(user_id) : conf::Instance(yqv::global::kAppID).Get(user_id, kTriggerPresets);
  return v.is_object() ? v : json::Value::object();
}

const Error kErrTooManyTriggers = Error::New("too many triggers");

Error YqvApp::SaveTrigger(const context::Context& c, std::uint64_t user_id, Trigger& t) {
  t.UserID = user_id;
  bool purge = false;
  if (t.ID != 0) {
    auto stored = OwnedTrigger(DB(), user_id, t.ID);
    if (!stored.ok()) return stored.error();
    purge = PurgeDue(*stored, t);
    t.CreatedAt = stored->CreatedAt;
  }
  // The account is the user's before anything is stored: a trigger never
  // names another user's account.
  auto account = DB().First<yqv::global::Account>("id = ? AND user_id = ?", {t.AccountID, user_id});
  if (!account.ok()) return Errorf("account %d not found: %w", t.AccountID, account.error());
  // The user's own timeframe row of that length, when there is one; else
  // the body's length alone, naming no row.
  if (auto own = DB().First<timeframes::Timeframe>("user_id = ? AND value = ? AND unit = ?",
                                                   {user_id, t.Timeframe.Value, t.Timeframe.Unit.String()});
      own.ok()) {
    t.Timeframe = *own;
  } else {
    t.Timeframe.ID = 0;
    t.Timeframe.UserID = user_id;
  }
  const ::global::Time now = ::global::Time::Now();
  t.UpdatedAt = now;
  Error stored;
  if (t.ID == 0) {
    // The count and the insert go together, so concurrent saves of one
    // user cannot pass the bound between them.
    std::lock_guard lk(trigger_inserts_mu_);
    auto kept = DB().Find<Trigger>("user_id = ?", {user_id});
    if (!kept.ok()) return Errorf("count triggers: %w", kept.error());
    if (kept->size() >= kMaxTriggersPerUser) {
      return Errorf("%w: user %d keeps %d (at most %d)", kErrTooManyTriggers, user_id, kept->size(),
                    kMaxTriggersPerUser);
    }
    trigger::ApplyInsertDefaults(t);
    t.CreatedAt = now;
    stored = DB().Insert(t);
  } else if (auto n = DB().Update(t); !n.ok()) {
    stored = n.error();
  }
  if (stored) return Errorf("save trigger: %w", stored);

  if (purge) {
    auto purged = PurgeRangesAndSignals(DB(), user_id, t.ID);
    if (!purged.ok()) {
      Log().Errorf("Failed to purge historical data for trigger %d: %v", t.ID, purged.error());
    } else if (*purged) {
      Log().Infof("Purged historical ranges & signals for trigger %d", t.ID);
    }
  }

  auto proxy_conn = GetMarketProxyConnID(user_id);
  if (!proxy_conn.ok()) return Errorf("lookup market proxy connection: %w", proxy_conn.error());
  if (*proxy_conn == 0) return Errorf("no market proxy datasource connection found for this user");
  plugin_common::trading::Market fetched = t.Market;
  if (auto err = FetchTradingMarket(c, account->ConnectionID, fetched)) {
    return Errorf("fetch market %s: %w", t.Market.Symbol, err);
  }
  if (!(fetched == t.Market)) {
    t.Market = std::move(fetched);
    if (auto n = DB().Update(t); !n.ok()) return Errorf("save enriched market: %w", n.error());
  }

  const std::int64_t days = conf::Instance(yqv::global::kAppID).GetInt(user_id, kOhlcvHistoryLength.name, 10);
  market_proxy::Config cfg;
  cfg.Symbol = helpers::YqvProxySymbol(t.AccountID, t.Market);
  cfg.ConnectionID = account->ConnectionID;
  cfg.Market.Instrument = t.Market;
  cfg.StartDate = ::global::Time::Now().UTC().Add(std::chrono::hours(-24 * days));
  cfg.RetentionEnabled = true;
  cfg.MaxAgeDays = days;
  cfg.CreatedAt = ::global::Time::Now().UTC();
  cfg.Enabled = true;
  auto proxy = ProxyApp(user_id);
  if (!proxy.ok()) return proxy.error();
  // A recording of the key that runs already (another trigger of the same
  // account and market) is left as it is: writing it again restarts its
  // proxy, and the strategies warming up or live on it would fail.
  const auto [proxy_state, recorded] = (*proxy)->ProxyConfigState(user_id, cfg.Symbol);
  const bool running = recorded && proxy_state != market_proxy::kStateStopped && proxy_state != market_proxy::kStateError;
  if (!running) {
    if (auto err = (*proxy)->UpsertProxyConfig(user_id, cfg)) return Errorf("upsert market proxy config: %w", err);
  }
  const std::string symbol = Trim(t.Market.Symbol);
  // A market without an asset type records under the legacy name itself:
  // that recording is the one just written and stays.
  if (const std::string legacy = helpers::LegacyYqvProxySymbol(symbol); !symbol.empty() && legacy != cfg.Symbol) {
    if (auto err = (*proxy)->DeleteProxyConfig(user_id, legacy)) {
      Log().Warnf("legacy proxy cleanup for %s: %v", t.Market.Symbol, err);
    }
  }

  if (auto err = Manager().RestartStrategy(t.ID)) {
    Log().Errorf("Failed to restart strategy for trigger %d: %v", t.ID, err);
  }
  json::Value record = rec::ToValue(t);
  Push(user_id, kEventTriggersUpdated, record);
  return {};
}

Error YqvApp::RemoveTrigger(std::uint64_t user_id, std::uint64_t trigger_id) {
  auto t = DB().First<Trigger>("id = ? AND user_id = ?", {trigger_id, user_id});
  if (!t.ok()) return Errorf("trigger not found: %w", t.error());
  auto n = DB().DeleteWhere<Trigger>("id = ? AND user_id = ?", {trigger_id, user_id});
  if (!n.ok()) return Errorf("delete trigger: %w", n.error());
  if (*n == 0) return Errorf("trigger not found");
  if (Manager().IsRunning(trigger_id)) {
    if (auto err = Manager().StopStrategy(trigger_id)) {
      Log().Errorf("Failed to stop strategy for trigger %d: %v", trigger_id, err);
    }
  }
  const std::string symbol = Trim(t->Market.Symbol);
  if (!symbol.empty()) {
    if (auto proxy = ProxyApp(user_id); proxy.ok()) {
      // A count that cannot be taken keeps the recording (and its candles).
      auto left = DB().Find<Trigger>("user_id = ?", {user_id});
      if (left.ok()) {
        bool same_account = false, any = false;
        for (const Trigger& o : *left) {
          if (Trim(o.Market.Symbol) != symbol) continue;
          any = true;
          if (o.AccountID == t->AccountID && o.Market.AssetType == t->Market.AssetType) same_account = true;
        }
        if (!same_account) (void)(*proxy)->DeleteProxyConfig(user_id, helpers::YqvProxySymbol(t->AccountID, t->Market));
        if (!any) (void)(*proxy)->DeleteProxyConfig(user_id, helpers::LegacyYqvProxySymbol(symbol));
      } else {
        Log().Errorf("Failed to count the triggers on %s: %v", symbol, left.error());
      }
    }
  }
  Push(user_id, kEventTriggersRemoved, json::Value());
  return {};
}

::global::Result<Trigger> YqvApp::SetTriggerEnabled(std::uint64_t user_id, std::uint64_t trigger_id, bool enabled) {
  std::lock_guard serial(enable_locks_[trigger_id % kEnableLocks]);
  auto n = DB().Exec(::global::Sprintf("UPDATE %s SET enabled = ?, updated_at = ? WHERE id = ? AND user_id = ? AND "
                             "deleted_at IS NULL",
                             trigger::kTableName),
                     {enabled, ::global::Time::Now(), trigger_id, user_id});
  if (!n.ok()) return n.error();
  if (*n == 0) return ::global::errs::kNotFound;
  Error err = enabled ? Manager().StartStrategy(trigger_id)
                      : (Manager().IsRunning(trigger_id) ? Manager().StopStrategy(trigger_id) : Error{});
  if (err) return err;
  auto t = DB().First<Trigger>("id = ? AND user_id = ?", {trigger_id, user_id});
  if (!t.ok()) return t.error();
  Push(user_id, kEventTriggersUpdated, rec::ToValue(*t));
  return std::move(*t);
}

::global::Result<Trigger> YqvApp::ToggleTriggerEnabled(std::uint64_t user_id, std::uint64_t trigger_id) {
  auto t = DB().First<Trigger>("id = ? AND user_id = ?", {trigger_id, user_id});
  if (!t.ok()) return t.error();
  return SetTriggerEnabled(user_id, trigger_id, !t->Enabled);
}

std::string YqvApp::PresetsContext(std::uint64_t user_id) const {
  const json::Value presets = Presets(user_id);
  if (presets.empty()) return "";
  std::string out = "Saved trigger presets (user can ask to apply one by name):\n";
  for (const auto& [name, value] : presets.items()) {
    auto p = DecodeTriggerPresetPayload(value);
    if (!p.ok()) continue;
    out += ::global::Sprintf("  %q  tf=%d%s  %s  maxFlips=%d\n", name, p->Timeframe.Value, p->Timeframe.Unit.String(),
                   FormatPresetTimeRange(*p), p->MaxFlips);
  }
  return out;
}

// ---- the routes ----

void YqvApp::SaveTriggerHandler(web::Ctx& c) {
  SaveTriggerRequest req;
  if (!::global::ReadJSON(c, req)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  Trigger t;
  t.ID = req.ID;
  t.UserID = uid;
  t.AccountID = req.AccountID;
  t.RangeType = req.RangeType;
  t.StartDay = req.StartDay;
  t.StartTime = req.StartTime;
  t.EndDay = req.EndDay;
  t.EndTime = req.EndTime;
  t.DayOfMonth = req.DayOfMonth;
  t.CustomRangeTop = req.CustomRangeTop;
  t.CustomRangeBottom = req.CustomRangeBottom;
  t.SelectedDays = req.SelectedDays;
  t.MaxFlips = req.MaxFlips;
  t.ResetStateOnLive = req.ResetStateOnLive == "true";
  t.AllowedDir = req.AllowedDir;
  t.ReqBreakoutDelta = req.ReqBreakoutDelta;
  t.MaxBreakoutDelta = req.MaxBreakoutDelta;
  t.TpMultiple = req.TpMultiple;
  t.TpFromClose = req.TpFromClose == "true";
  t.RiskAmount = req.RiskAmount;
  t.HardStopMultiple = req.HardStopMultiple;
  t.Market = req.Market;
  t.Timeframe = req.Timeframe;
  t.ScaleOutEnabled = req.ScaleOutEnabled == "true";
  t.ScaleOutLevels = req.ScaleOutLevels;
  t.Enabled = true;
  if (auto err = SaveTrigger(c.Context(), uid, t)) {
    if (err.Is(kErrTooManyTriggers)) {
      return Fail(c, ::global::kCodeInvalidInput,
                  ::global::Sprintf("At most %d triggers can be kept", kMaxTriggersPerUser), err);
    }
    if (req.ID != 0) {
      if (auto owned = OwnedTrigger(DB(), uid, req.ID); !owned.ok()) return Refused(c, owned.error());
    }
    return Fail(c, ::global::kCodeInternal, "Failed to save trigger", err);
  }
  ::global::ReplyOK(c, rec::ToValue(t));
}

void YqvApp::GetTriggersHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  auto rows = DB().Find<Trigger>("user_id = ?", {uid});
  if (!rows.ok()) return Fail(c, ::global::kCodeInternal, "Failed to fetch triggers", rows.error());
  json::Value out = json::Value::array();
  for (Trigger& t : *rows) {
    auto [state, err] = Manager().GetRunningState(t.ID);
    t.ExecutionState = err ? "na" : state;
    json::Value v = rec::ToValue(t);
    if (auto e = Manager().CachedOrders(t.ID); e.ok()) {
      if (e->Orders && !e->Orders->empty()) v["orders"] = rec::ToValue(*e->Orders);
      if (!e->FetchedAt.IsZero()) v["ordersFetchedAt"] = rec::ToValue(e->FetchedAt);
      if (e->Position) v["position"] = rec::ToValue(*e->Position);
      if (!e->PositionFetchedAt.IsZero()) v["positionFetchedAt"] = rec::ToValue(e->PositionFetchedAt);
    }
    out.push_back(std::move(v));
  }
  ::global::ReplyOK(c, out);
}

void YqvApp::RemoveTriggerHandler(web::Ctx& c) {
  IDBody body;
  if (!::global::ReadJSON(c, body)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  if (body.ID == 0) return Fail(c, ::global::kCodeInvalidInput, "Invalid trigger ID");
  auto t = DB().First<Trigger>("id = ? AND user_id = ?", {body.ID, uid});
  if (!t.ok()) return Fail(c, ::global::kCodeNotFound, "Trigger not found", t.error());
  auto n = DB().DeleteWhere<Trigger>("id = ? AND user_id = ?", {body.ID, uid});
  if (!n.ok()) return Fail(c, ::global::kCodeInternal, "Failed to delete trigger", n.error());
  if (*n == 0) return Fail(c, ::global::kCodeNotFound, "Trigger not found");
  if (Manager().IsRunning(body.ID)) {
    if (auto err = Manager().StopStrategy(body.ID)) {
      Log().Errorf("Failed to stop strategy for trigger %d: %v", body.ID, err);
    }
  }
  if (const std::string symbol = Trim(t->Market.Symbol); !symbol.empty()) {
    auto left = DB().Find<Trigger>("user_id = ?", {uid});
    // A count that cannot be taken keeps the recording (and its candles).
    const bool none_left = left.ok() && std::none_of(left->begin(), left->end(), [&](const Trigger& o) {
                             return Trim(o.Market.Symbol) == symbol;
                           });
    if (none_left) {
      if (auto proxy = ProxyApp(uid); proxy.ok()) {
        (void)(*proxy)->DeleteProxyConfig(uid, helpers::LegacyYqvProxySymbol(symbol));
      }
    }
  }
  Log().Infof("Removed trigger %d for user %d", body.ID, uid);
  Push(uid, kEventTriggersRemoved, json::Value());
  ::global::ReplyOK(c, json::Value{{"deleted", body.ID}});
}

void YqvApp::ToggleTriggerHandler(web::Ctx& c) {
  ToggleBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (body.ID == 0) return Fail(c, ::global::kCodeInvalidInput, "Invalid trigger ID");
  auto t = SetTriggerEnabled(::externalapi::CallerUserID(c), body.ID, body.Enabled);
  if (!t.ok() && IsNotFound(t.error())) return Fail(c, ::global::kCodeNotFound, "Trigger not found", t.error());
  if (!t.ok()) return Fail(c, ::global::kCodeInternal, "Failed to update trigger status", t.error());
  ::global::ReplyOK(c, json::Value{{"id", body.ID}, {"enabled", t->Enabled},
                                   {"status", t->Enabled ? "enabled" : "disabled"}});
}

void YqvApp::ResetTriggerDataHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  auto t = ReadOwnedTrigger(c, DB(), uid);
  if (!t) return;
  const IDBody body{.ID = t->ID};
  // Which step failed, for the sentence; none when the transaction did not
  // begin, all three when the commit failed.
  const char* failed = "Failed to start transaction";
  auto err = DB().Transaction([&](const db::DB& tx) -> Error {
    const std::pair<const char*, std::function<::global::Result<std::int64_t>()>> steps[] = {
        {"Failed to delete signals",
         [&] { return tx.DeleteWhere<yqv::global::Signal>("user_id = ? AND trigger_id = ?", {uid, body.ID}); }},
        {"Failed to delete trades",
         [&] { return tx.DeleteWhere<yqv::global::Trade>("user_id = ? AND trigger_id = ?", {uid, body.ID}); }},
        {"Failed to delete ranges",
         [&] { return tx.DeleteWhere<yqv::global::Range>("user_id = ? AND trigger_id = ?", {uid, body.ID}); }},
    };
    for (const auto& [sentence, run] : steps) {
      failed = sentence;
      if (auto n = run(); !n.ok()) return n.error();
    }
    failed = "Failed to commit reset";
    return {};
  });
  if (err) return Fail(c, ::global::kCodeInternal, failed, err);
  if (t->Enabled) {
    if (auto rerr = Manager().RestartStrategy(body.ID)) {
      return Fail(c, ::global::kCodeInternal, "Failed to restart strategy", rerr);
    }
  }
  ::global::ReplyOK(c, json::Value{{"id", body.ID}, {"restarted", t->Enabled}});
}

void YqvApp::ResetTriggerFlipsHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  auto t = ReadOwnedTrigger(c, DB(), uid);
  if (!t) return;
  const IDBody body{.ID = t->ID};
  if (auto err = Manager().ResetStrategyFlips(body.ID)) {
    return Fail(c, ::global::kCodeNotFound, "No running strategy found for trigger", err);
  }
  ::global::ReplyOK(c, json::Value{{"id", body.ID}});
}

void YqvApp::ListTriggerPresetsHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  std::vector<TriggerPreset> list;
  const json::Value presets = Presets(uid);
  for (const auto& [name, value] : presets.items()) {
    auto p = DecodeTriggerPresetPayload(value);
    if (!p.ok()) {
      Log().Warnf("Skipping invalid preset '%s' for user %d: %v", name, uid, p.error());
      continue;
    }
    list.push_back({.Name = name, .Payload = std::move(*p)});
  }
  std::sort(list.begin(), list.end(), [](const TriggerPreset& a, const TriggerPreset& b) {
    const std::string la = FoldCase(a.Name), lb = FoldCase(b.Name);
    return la != lb ? la < lb : a.Name < b.Name;
  });
  json::Value out = json::Value::array();
  for (const auto& p : list) out.push_back(p.ToJSON());
  ::global::ReplyOK(c, out);
}

void YqvApp::SaveTriggerPresetHandler(web::Ctx& c) {
  SaveTriggerPresetRequest req;
  if (!::global::ReadJSON(c, req)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  const std::string name = NormalizePresetName(req.Name);
  if (name.empty()) return Fail(c, ::global::kCodeInvalidInput, "Preset name is required");
  if (name.size() > kMaxPresetName) {
    return Fail(c, ::global::kCodeInvalidInput, ::global::Sprintf("Preset name is longer than %d bytes", kMaxPresetName));
  }
  const TriggerPresetPayload& p = req.Payload;
  const char* refusal = nullptr;
  if (p.RangeType == "monthly") {
    if (p.DayOfMonth < 1 || p.DayOfMonth > 31) {
      refusal = "Day of month must be between 1 and 31";
    } else if (p.StartTime.empty() || p.EndTime.empty()) {
      refusal = "Start and end time are required for monthly range";
    }
  } else if (p.RangeType == "weekday") {
    if (p.StartDay.empty() || p.StartTime.empty() || p.EndDay.empty() || p.EndTime.empty()) {
      refusal = "Start/end day and time are required for weekday range";
    }
  } else if (p.RangeType == "multi_weekday") {
    if (p.SelectedDays.empty()) {
      refusal = "At least one day must be selected";
    } else if (p.StartTime.empty() || p.EndTime.empty()) {
      refusal = "Start and end time are required for multi weekday range";
    }
  } else if (p.RangeType == "custom" && !(p.CustomRangeTop > p.CustomRangeBottom)) {
    refusal = "Range top must be greater than range bottom";
  }
  if (refusal != nullptr) return Fail(c, ::global::kCodeInvalidInput, refusal);
  const std::string old_name = NormalizePresetName(req.OldName);

  std::lock_guard lk(presets_mu_);
  json::Value presets = Presets(uid);
  if (!old_name.empty() && !presets.contains(old_name)) return Fail(c, ::global::kCodeNotFound, "Preset not found");
  const std::string folded = FoldCase(name);
  const bool renaming = !old_name.empty();
  bool taken = false;
  if (renaming && FoldCase(old_name) != folded) {
    taken = presets.contains(name);
  } else if (!renaming) {
    for (const auto& [key, value] : presets.items()) {
      if (FoldCase(key) == folded) taken = true;
    }
  }
  if (taken) return Fail(c, ::global::kCodeAlreadyExists, "Preset name already exists");
  if (!renaming && presets.size() >= kMaxPresetsPerUser) {
    return Fail(c, ::global::kCodeInvalidInput, ::global::Sprintf("At most %d presets can be kept", kMaxPresetsPerUser));
  }
  if (renaming && old_name != name) presets.erase(old_name);
  presets[name] = EncodeTriggerPresetPayload(p);
  if (auto err = conf::Instance(yqv::global::kAppID).Set(uid, kTriggerPresets, presets)) {
    return Fail(c, ::global::kCodeInternal, "Failed to save preset", err);
  }
  ::global::ReplyOK(c, TriggerPreset{.Name = name, .Payload = p}.ToJSON());
}

void YqvApp::RemoveTriggerPresetHandler(web::Ctx& c) {
  RemoveTriggerPresetRequest req;
  if (!::global::ReadJSON(c, req)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  const std::string name = NormalizePresetName(req.Name);
  if (name.empty()) return Fail(c, ::global::kCodeInvalidInput, "Preset name is required");
  std::lock_guard lk(presets_mu_);
  json::Value presets = Presets(uid);
  if (!presets.contains(name)) return Fail(c, ::global::kCodeNotFound, "Preset not found");
  presets.erase(name);
  if (auto err = conf::Instance(yqv::global::kAppID).Set(uid, kTriggerPresets, presets)) {
    return Fail(c, ::global::kCodeInternal, "Failed to remove preset", err);
  }
  ::global::ReplyOK(c, json::Value{{"deleted", name}});
}

}  // namespace zelk5::yqv::app
