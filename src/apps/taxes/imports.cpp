// Import configurations and their routes, the import job that fills the
// records from a data-source connection's history or from an import plugin,
// and the hourly check that starts the imports whose interval has run out.

#include <algorithm>
#include <map>
#include <set>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/jobs.hpp"
#include "apps/taxes/recipes.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "codec/uuid.hpp"
#include "db/owned.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "global/debouncer.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::Log;
namespace ptypes = pluginmgr::types;
using types::Decimal;
using types::ImportConfig;

// One import pages at most this far: a source that keeps answering
// "more" would otherwise hold the job for ever.
constexpr int kMaxHistoryPages = 10'000;
constexpr std::int64_t kDayMs = 86'400'000;

struct CreateConfigBody {
  std::optional<std::uint64_t> ConnectionID;
  std::optional<std::string> PluginID;
  std::string Account;
  std::string AccountType;
  std::string Address;
  int IntervalDays = 0;
  std::map<std::string, std::string> Configuration;
  static void Describe(rec::Record<CreateConfigBody>& r) {
    r.Field("ConnectionID", &CreateConfigBody::ConnectionID).Json("connectionId");
    r.Field("PluginID", &CreateConfigBody::PluginID).Json("pluginId");
    r.Field("Account", &CreateConfigBody::Account).Json("account");
    r.Field("AccountType", &CreateConfigBody::AccountType).Json("accountType");
    r.Field("Address", &CreateConfigBody::Address).Json("address");
    r.Field("IntervalDays", &CreateConfigBody::IntervalDays).Json("intervalDays");
    r.Field("Configuration", &CreateConfigBody::Configuration).Json("configuration");
  }
};

struct UpdateConfigBody {
  std::uint64_t ID = 0;
  std::string Account;
  std::string AccountType;
  std::string Address;
  int IntervalDays = 0;
  bool Enabled = false;
  std::map<std::string, std::string> Configuration;
  bool RenameInRecords = false;
  static void Describe(rec::Record<UpdateConfigBody>& r) {
    r.Field("ID", &UpdateConfigBody::ID).Json("id").Rules("required");
    r.Field("Account", &UpdateConfigBody::Account).Json("account");
    r.Field("AccountType", &UpdateConfigBody::AccountType).Json("accountType");
    r.Field("Address", &UpdateConfigBody::Address).Json("address");
    r.Field("IntervalDays", &UpdateConfigBody::IntervalDays).Json("intervalDays");
    r.Field("Enabled", &UpdateConfigBody::Enabled).Json("enabled");
    r.Field("Configuration", &UpdateConfigBody::Configuration).Json("configuration");
    r.Field("RenameInRecords", &UpdateConfigBody::RenameInRecords).Json("renameInRecords");
  }
};

struct ConfigIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<ConfigIDBody>& r) { r.Field("ID", &ConfigIDBody::ID).Json("id"); }
};

struct ResetSyncBody {
  std::uint64_t ConfigID = 0;
  std::string Date;
  static void Describe(rec::Record<ResetSyncBody>& r) {
    r.Field("ConfigID", &ResetSyncBody::ConfigID).Json("configId").Rules("required");
    r.Field("Date", &ResetSyncBody::Date).Json("date").Rules("required");
  }
};

struct StartImportBody {
  std::uint64_t ConfigID = 0;
  std::optional<std::string> From;
  std::optional<std::string> To;
  static void Describe(rec::Record<StartImportBody>& r) {
    r.Field("ConfigID", &StartImportBody::ConfigID).Json("configId").Rules("required");
    r.Field("From", &StartImportBody::From).Json("from");
    r.Field("To", &StartImportBody::To).Json("to");
  }
};

struct MessageReply {
  std::string Message;
  static void Describe(rec::Record<MessageReply>& r) { r.Field("Message", &MessageReply::Message).Json("message"); }
};

bool IsPluginImport(const ImportConfig& ic) { return ic.PluginID && !ic.PluginID->empty(); }

void SendToUser(std::uint64_t uid, std::string_view event, web::Ctx* c = nullptr) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = c, .Event = std::string(event)}.Send();
}

// The envelope around JSON that is already text (the masked forms).
void ReplyRawOK(web::Ctx& c, const std::string& data) {
  c.SendJSON("{\"result\":true,\"data\":" + data + ",\"code\":0}");
}

// Decimal text from a peer: a number or a text, anything else zero.
Decimal LenientDecimal(const json::Value& record, std::string_view key) {
  const json::Value v = json::ValueOr(record, key, json::Value());
  std::string text = v.is_string() ? v.get<std::string>() : v.is_number() ? json::Dump(v) : std::string();
  auto d = Decimal::Parse(text);
  return d.ok() ? *d : Decimal();
}

std::int32_t IntField(const json::Value& record, std::string_view key) {
  const double v = json::ValueOr(record, key, 0.0);
  if (!(v >= INT32_MIN && v <= INT32_MAX)) return 0;
  return static_cast<std::int32_t>(v);
}

std::int64_t Millis(const json::Value& record) {
  const double v = json::ValueOr(record, "timestamp", 0.0);
  if (!(v >= -9.2e15 && v <= 9.2e15)) return 0;
  return static_cast<std::int64_t>(v);
}

bool SameWord(std::string a, std::string_view b) {
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return a == b;
}

// A refusal the caller caused, not logged.
void NotFound(web::Ctx& c, const char* sentence) {
  global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::Error::New(sentence), sentence), c);
}

std::string Seconds(const global::Time& t) { return t.Format(global::kRFC3339); }

// What a trade and a transfer take alike from a history record.
template <class T>
T NewImported(std::uint64_t uid, const std::string& account, const global::Time& start, const json::Value& r) {
  T t;
  t.UserID = uid;
  t.TxID = json::StringOr(r, "txId");
  t.Ts = global::Time::FromUnixMilli(Millis(r)).UTC();
  const std::string own = json::StringOr(r, "account");
  t.Account = own.empty() ? account : own;
  t.ImportedAt = start;
  t.Status = std::string(types::kStatusImported);
  return t;
}

}  // namespace

types::Trade MapTradeRecord(std::uint64_t uid, const std::string& account, const global::Time& start,
                            const json::Value& r) {
  auto t = NewImported<types::Trade>(uid, account, start, r);
  t.Ticker = json::StringOr(r, "symbol");
  t.Asset = json::StringOr(r, "base");
  t.Quote = json::StringOr(r, "quote");
  t.Price = LenientDecimal(r, "price");
  t.Amount = LenientDecimal(r, "amount");
  if (!t.Price.IsZero() && !t.Amount.IsZero()) {
    auto value = t.Price.Mul(t.Amount);
    if (value.ok()) t.Value = *value;
  }
  t.Action = SameWord(json::StringOr(r, "side"), "sell") ? types::TradeAction::kSell : types::TradeAction::kBuy;
  t.OrderType = SameWord(json::StringOr(r, "orderType"), "maker") ? types::OrderType::kMaker : types::OrderType::kTaker;
  t.OrderID = json::StringOr(r, "orderId");
  t.Fee.Currency = json::StringOr(r, "feeCurrency");
  t.Fee.Amount = LenientDecimal(r, "fee");
  t.Fee.Decimals = IntField(r, "feePrecision");
  t.AssetDecimals = IntField(r, "quantityPrecision");
  t.QuoteDecimals = IntField(r, "pricePrecision");
  t.Props.IsMarginTrade = json::ValueOr(r, "isMarginTrade", false);
  t.Props.IsDerivative = json::ValueOr(r, "isDerivative", false);
  t.Props.IsPhysical = json::ValueOr(r, "isPhysical", false);
  return t;
}

types::Transfer MapTransferRecord(std::uint64_t uid, const std::string& account, const global::Time& start,
                                  const json::Value& r) {
  auto t = NewImported<types::Transfer>(uid, account, start, r);
  t.Asset = json::StringOr(r, "asset");
  t.AssetDecimals = IntField(r, "assetPrecision");
  t.Amount = LenientDecimal(r, "amount");
  t.Action = SameWord(json::StringOr(r, "action"), "withdrawal") ? types::TransferAction::kWithdrawal
                                                                 : types::TransferAction::kDeposit;
  t.Source = json::StringOr(r, "source");
  t.Destination = json::StringOr(r, "destination");
  t.Fee = LenientDecimal(r, "fee");
  t.FeeDecimals = IntField(r, "feePrecision");
  t.FeeCurrency = json::StringOr(r, "feeCurrency");
  return t;
}

std::vector<types::ConfigField> TaxesApp::PluginConfigFields(const std::string& plugin_id) {
  if (!pm_ || plugin_id.empty()) return {};
  auto plugin = pm_->GetPluginInstanceWithRecipe(context::Background(), plugin_id,
                                                 ptypes::NewRecipeContext("meta_config").WithMetaCall(true));
  if (!plugin.ok()) return {};
  std::vector<types::ConfigField> fields;
  if ((*plugin)->FunctionExists("get_configuration_fields")) {
    auto out = (*plugin)->Call("get_configuration_fields", "");
    if (!out.error && out.exit_code == 0 && rec::FromJSON(out.output, fields)) fields.clear();
  }
  (*plugin)->Close(context::Background());
  return fields;
}

std::optional<ptypes::PluginInfo> TaxesApp::ImportPluginInfo(const std::string& plugin_id) {
  if (!pm_) return std::nullopt;
  auto info = pm_->GetPluginInfo(plugin_id);
  // Only the app's own import plugins: another app's plugin would run
  // with this app's host functions.
  if (!info.ok() || info->AppID != kAppID || info->Category != kImportCategory) return std::nullopt;
  return *info;
}

std::string TaxesApp::MaskedJSON(ImportConfig ic) {
  if (IsPluginImport(ic) && ic.GetConfigFields().empty()) ic.SetConfigFields(PluginConfigFields(*ic.PluginID));
  return ic.MarshalJSON();
}

void TaxesApp::ListImportConfigs(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto configs = store_.WithContext(c.Context())
                     .Find<ImportConfig>("user_id = ?", {uid}, {.order = "created ASC, id ASC"});
  if (!configs.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list import configs", configs.error());
  }
  std::map<std::uint64_t, types::ConnectionRef> refs;
  if (auto conns = datasrc::ConnectionsQuery{.UserID = uid}.Execute(); conns.ok()) {
    for (const auto& conn : *conns) refs[conn.ID] = {.ID = conn.ID, .Label = conn.Label, .Service = conn.Service};
  }
  std::string out = "[";
  for (ImportConfig& ic : *configs) {
    if (ic.ConnectionID) {
      if (auto it = refs.find(*ic.ConnectionID); it != refs.end()) ic.Connection = it->second;
    }
    if (IsPluginImport(ic)) {
      if (auto info = ImportPluginInfo(*ic.PluginID)) {
        ic.Plugin = types::PluginRef{.ID = *ic.PluginID, .Name = info->Name};
        ic.SetConfigFields(PluginConfigFields(*ic.PluginID));
        ImportConfig opened = ic;
        if (!opened.DecryptConfiguration()) ic = std::move(opened);
      }
    }
    if (out.size() > 1) out += ",";
    out += ic.MarshalJSON();
  }
  out += "]";
  ReplyRawOK(c, out);
}

void TaxesApp::CreateImportConfig(web::Ctx& c) {
  CreateConfigBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const bool by_connection = body.ConnectionID && *body.ConnectionID != 0;
  const bool by_plugin = body.PluginID && !body.PluginID->empty();
  if (!by_connection && !by_plugin) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Either connectionId or pluginId must be provided");
  }
  ImportConfig ic{.UserID = uid,
                  .ConnectionID = by_connection ? body.ConnectionID : std::nullopt,
                  .PluginID = by_plugin ? body.PluginID : std::nullopt,
                  .Configuration = std::move(body.Configuration),
                  .Account = body.Account,
                  .AccountType = body.AccountType,
                  .Address = body.Address,
                  .LastFetchedTs = 0,
                  .Enabled = true,
                  .IntervalDays = std::max(0, body.IntervalDays)};
  if (by_connection) {
    auto conns = datasrc::ConnectionsQuery{.UserID = uid}.Execute();
    if (!conns.ok()) return global::ReplyError(c, Log(), conns.error());
    auto it = std::find_if(conns->begin(), conns->end(),
                           [&](const datasrc::core::Connection& conn) { return conn.ID == *body.ConnectionID; });
    if (it == conns->end()) return NotFound(c, "Connection not found");
    if (ic.Account.empty()) ic.Account = it->Label;
  } else {
    auto info = ImportPluginInfo(*body.PluginID);
    if (!info) return NotFound(c, "Plugin not found");
    if (ic.Account.empty()) ic.Account = info->Name;
  }
  // A plugin's declared secrets are sealed whichever way the import runs.
  if (by_plugin) ic.SetConfigFields(PluginConfigFields(*body.PluginID));
  if (auto err = types::InsertImportConfig(store_.WithContext(c.Context()), ic)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create import config", err);
  }
  SendToUser(uid, kImportConfigsUpdated, &c);
  ReplyRawOK(c, ic.MarshalJSON());
}

std::optional<ImportConfig> TaxesApp::FindImportConfig(web::Ctx& c, std::uint64_t id) {
  auto ic = db::Owned<ImportConfig>(store_.WithContext(c.Context()), session::GetUserID(c),
                                    {.missing = "Import config not found"})
                .Load(id);
  if (!ic.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Import config not found", ic.error());
    return std::nullopt;
  }
  return *ic;
}

void TaxesApp::UpdateImportConfig(web::Ctx& c) {
  UpdateConfigBody body;
  if (!global::ReadJSON(c, body)) return;
  auto found = FindImportConfig(c, body.ID);
  if (!found) return;
  ImportConfig& ic = *found;
  const std::uint64_t uid = ic.UserID;
  if (IsPluginImport(ic)) {
    ic.SetConfigFields(PluginConfigFields(*ic.PluginID));
    (void)ic.DecryptConfiguration();
    std::set<std::string> masked;
    for (const types::ConfigField& f : ic.GetConfigFields()) {
      if (f.Mask) masked.insert(f.Name);
    }
    std::map<std::string, std::string> next;
    for (auto& [key, value] : body.Configuration) {
      auto stored = ic.Configuration.find(key);
      const bool keep = masked.count(key) > 0 && value == types::kMaskedValue && stored != ic.Configuration.end();
      next[key] = keep ? stored->second : value;
    }
    ic.Configuration = std::move(next);
  }
  const std::string old_account = ic.Account;
  ic.Account = body.Account;
  ic.AccountType = body.AccountType;
  ic.Address = body.Address;
  ic.IntervalDays = std::max(0, body.IntervalDays);
  ic.Enabled = body.Enabled;
  db::DB h = store_.WithContext(c.Context());
  if (auto n = types::UpdateImportConfig(h, ic); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update import config", n.error());
  }
  bool renamed = false;
  if (body.RenameInRecords && !old_account.empty() && old_account != ic.Account) {
    for (const char* sql : {"UPDATE taxes_trade SET account = ? WHERE user_id = ? AND account = ?",
                            "UPDATE taxes_transfer SET account = ? WHERE user_id = ? AND account = ?",
                            "UPDATE taxes_transfer SET source = ? WHERE user_id = ? AND source = ?",
                            "UPDATE taxes_transfer SET destination = ? WHERE user_id = ? AND destination = ?"}) {
      auto n = h.Exec(sql, {ic.Account, uid, old_account});
      if (!n.ok()) Log().Errorf("Failed to rename account in records: %v", n.error());
      else if (*n > 0) renamed = true;
    }
  }
  SendToUser(uid, kImportConfigsUpdated, &c);
  ReplyRawOK(c, "{\"config\":" + ic.MarshalJSON() + ",\"renamed\":" + (renamed ? "true" : "false") + "}");
}

void TaxesApp::DeleteImportConfig(web::Ctx& c) {
  ConfigIDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto found = FindImportConfig(c, body.ID);
  if (!found) return;
  // The records it imported stay.
  auto n = store_.WithContext(c.Context()).DeleteWhere<ImportConfig>("id = ? AND user_id = ?", {found->ID, found->UserID});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete import config", n.error());
  SendToUser(found->UserID, kImportConfigsUpdated, &c);
  global::ReplyOK(c);
}

void TaxesApp::ResetSyncDate(web::Ctx& c) {
  ResetSyncBody body;
  if (!global::ReadJSON(c, body)) return;
  auto date = global::ParseRFC3339(body.Date);
  if (!date.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid date format", date.error());
  auto found = FindImportConfig(c, body.ConfigID);
  if (!found) return;
  found->LastFetchedTs = date->UnixMilli();
  found->Updated = global::Time::Now();
  auto n = store_.WithContext(c.Context())
               .Exec("UPDATE taxes_import_config SET last_fetched_ts = ?, updated = ? WHERE id = ?",
                     {found->LastFetchedTs, found->Updated, found->ID});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reset sync date", n.error());
  SendToUser(found->UserID, kImportConfigsUpdated, &c);
  ReplyRawOK(c, MaskedJSON(*found));
}

void TaxesApp::ListImportableConnections(web::Ctx& c) {
  auto conns = datasrc::ConnectionsQuery{
      .UserID = session::GetUserID(c),
      .Features = datasrc::FeaturesFilter{.AnyOf = {"getTradeHistory", "getTransferHistory"}}}
                   .Execute();
  if (!conns.ok()) return global::ReplyError(c, Log(), conns.error());
  global::ReplyOK(c, *conns);
}

void TaxesApp::ListImportPlugins(web::Ctx& c) {
  auto plugins = pm_->ListPlugins({std::string(kImportCategory)}, {}, {std::string(kAppID)});
  if (!plugins.ok()) return global::ReplyError(c, Log(), plugins.error(), "Failed to fetch plugins");
  json::Value out = json::Value::array();
  for (const ptypes::PluginInfo& p : *plugins) {
    auto entry = json::Parse(rec::ToJSON(p));
    auto fields = json::Parse(rec::ToJSON(PluginConfigFields(p.PluginID)));
    if (!entry.ok() || !fields.ok()) continue;
    (*entry)["configFields"] = std::move(*fields);
    out.push_back(std::move(*entry));
  }
  ReplyRawOK(c, json::Dump(out));
}

void TaxesApp::StartImport(web::Ctx& c) {
  StartImportBody body;
  if (!global::ReadJSON(c, body)) return;
  std::optional<global::Time> from, to;
  for (auto [text, out] : {std::pair{&body.From, &from}, std::pair{&body.To, &to}}) {
    if (!*text || (*text)->empty()) continue;
    auto t = global::ParseRFC3339(**text);
    if (!t.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid time format", t.error());
    *out = *t;
  }
  auto found = FindImportConfig(c, body.ConfigID);
  if (!found) return;
  const std::uint64_t uid = found->UserID;
  if (!StartImportJob(uid, from, to, *found, "Import job failed for config %d: %v")) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start import",
                             global::Error::New("import queue full"));
  }
  global::ReplyOK(c, MessageReply{.Message = "import started"});
}

bool TaxesApp::StartImportJob(std::uint64_t uid, std::optional<global::Time> from, std::optional<global::Time> to,
                              ImportConfig ic, const char* failure) {
  return import_pool_->Submit([this, uid, from, to, ic = std::move(ic), failure] {
    if (auto err = RunImportJob(uid, from, to, ic)) Log().Errorf(failure, ic.ID, err);
  });
}

global::Result<ImportCounts> TaxesApp::ImportHistory(const context::Context& ctx, HistoryKind kind, std::uint64_t uid,
                                                     global::Debouncer& updates, const std::string& job,
                                                     const global::Time& start, const std::optional<global::Time>& from,
                                                     const std::optional<global::Time>& to, const ImportConfig& ic) {
  const bool trades = kind == HistoryKind::kTrades;
  const char* command = trades ? "getTradeHistory" : "getTransferHistory";
  const char* noun = trades ? "trade" : "transfer";
  ImportCounts counts;
  std::string cursor;
  std::set<std::string> cursors;
  const std::uint64_t connection = ic.ConnectionID.value_or(0);
  for (int page = 0; !ctx.Err(); ++page) {
    if (page >= kMaxHistoryPages) return global::Errorf("%s history longer than %d pages", noun, kMaxHistoryPages);
    json::Value params = {{"sort", "asc"}};
    if (from) params["startTime"] = Seconds(from->UTC());
    else if (ic.LastFetchedTs > 0) {
      params["startTime"] = Seconds(global::Time::FromUnixMilli(ic.LastFetchedTs).In(global::Location::Local()));
    }
    if (to) params["endTime"] = Seconds(to->UTC());
    if (!cursor.empty()) params["cursor"] = cursor;
    auto m = datasrc::Manager();
    // The connection's owner is checked before anything is asked of it.
    datasrc::Response r = m ? m->RequestFor(ctx, uid, connection, {.Name = command, .Params = std::move(params)})
                            : ptypes::FailureResponse("datasrc not initialized");
    if (!r.Result) {
      if (r.Error.empty()) break;
      return global::Errorf("datasrc error: %s", r.Error);
    }
    const json::Value& data = r.Data;
    const json::Value records = json::ValueOr(data, "records", json::Value());
    if (!data.is_object() || !(records.is_array() || records.is_null())) {
      return global::Errorf("failed to parse %s response: %w", noun, global::Error::New("not a page of records"));
    }
    if (records.is_array()) {
      for (const json::Value& rec : records) {
        counts.newest = std::max(counts.newest, Millis(rec));
        const std::string tx = json::StringOr(rec, "txId");
        if (!tx.empty()) {
          auto known = trades ? store_.Count<types::Trade>("user_id = ? AND tx_id = ?", {uid, tx})
                              : store_.Count<types::Transfer>("user_id = ? AND tx_id = ?", {uid, tx});
          if (known.ok() && *known > 0) {
            ++counts.skipped;
            continue;
          }
        }
        global::Error err;
        if (trades) {
          types::Trade t = MapTradeRecord(uid, ic.Account, start, rec);
          err = types::InsertTrade(store_, t);
        } else {
          types::Transfer t = MapTransferRecord(uid, ic.Account, start, rec);
          err = types::InsertTransfer(store_, t);
        }
        if (err) {
          Log().Errorf(trades ? "Failed to save imported trade (txId=%s): %v" : "Failed to save imported transfer (txId=%s): %v",
                       tx, err);
          ++counts.errors;
          continue;
        }
        updates.Trigger();
        ++counts.imported;
      }
    }
    (void)bgjobs::Update(job)
        .Description(global::Sprintf(trades ? "Importing trades: %d imported, %d skipped, %d errors"
                                            : "Importing transfers: %d imported, %d skipped, %d errors",
                                     counts.imported, counts.skipped, counts.errors))
        .Apply();
    const std::string next = json::StringOr(data, "nextCursor");
    if (!json::ValueOr(data, "hasMore", false) || next.empty()) break;
    // A cursor handed out twice would page for ever.
    if (!cursors.insert(next).second) return global::Errorf("%s history cursor %q repeated", noun, next);
    cursor = next;
  }
  return counts;
}

global::Error TaxesApp::RunPluginImport(const context::Context& ctx, std::uint64_t uid,
                                        const std::optional<global::Time>& from, const std::optional<global::Time>& to,
                                        const std::string& job, global::Debouncer& updates, const ImportConfig& ic) {
  (void)bgjobs::Update(job).Description("Running plugin import...").Apply();
  // Only this app's import plugins run with its host functions, whatever
  // id a configuration that names a connection too was given.
  if (!ImportPluginInfo(*ic.PluginID)) {
    return global::Errorf("failed to load plugin: %w", global::Error::New("plugin " + *ic.PluginID + " not found"));
  }
  json::Value init = json::Value::object();
  for (const auto& [key, value] : ic.Configuration) init[key] = value;
  auto rctx = ptypes::NewRecipeContext("import_generation")
                  .WithDependency(std::string(kDepUserID), uid)
                  .WithDependency(std::string(kDepJobID), job);
  std::vector<pluginmgr::instance::PluginInstanceOption> options;
  options.push_back(pluginmgr::instance::WithInitData(json::Dump(init)));
  auto plugin = pm_->GetPluginInstanceWrappedWithRecipe(ctx, *ic.PluginID, rctx, std::move(options));
  if (!plugin.ok()) return global::Errorf("failed to load plugin: %w", plugin.error());
  json::Value params = {{"from", from ? Seconds(from->UTC()) : std::string()},
                        {"to", to ? Seconds(to->UTC()) : std::string()},
                        {"lastFetchedTs", ic.LastFetchedTs},
                        {"account", ic.Account}};
  ptypes::Response answer = (*plugin)->HandleCommand(ctx, {.Name = "startImport", .Params = std::move(params)});
  (void)(*plugin)->Shutdown();
  if (!answer.Result) return global::Errorf("plugin execution failed: %s", answer.Error);
  updates.Flush();
  return {};
}

global::Error TaxesApp::RunImportJob(std::uint64_t uid, std::optional<global::Time> from,
                                     std::optional<global::Time> to, ImportConfig ic) {
  const global::Time start = global::Time::Now();
  global::Debouncer updates =
      global::NewDebouncer(std::chrono::milliseconds(500), [uid] { SendToUser(uid, kRecordsUpdated); });
  const bool plugin = IsPluginImport(ic);
  if (plugin) {
    ic.SetConfigFields(PluginConfigFields(*ic.PluginID));
    if (auto err = ic.DecryptConfiguration()) return global::Errorf("failed to decrypt configuration: %w", err);
  }
  const std::string label =
      !ic.Account.empty() ? ic.Account : global::Sprintf("connection %d", ic.ConnectionID.value_or(0));
  std::string job;
  internal::CancellableJob run;
  if (auto id = codec::NewUUIDv4(); id.ok()) {
    job = *id;
    auto started = internal::StartCancellableJob(
        bgjobs::New(job, global::Sprintf("Import: %s", label)).Icon("import").Description("Starting...").Progress(-1));
    if (started.ok()) run = *started;
    else Log().Warnf("bgjobs: failed to create import job %s: %v", job, started.error());
  }
  if (!run.cancel) {
    auto made = context::WithCancel(context::Background());
    run = {.ctx = std::move(made.first), .cancel = std::move(made.second)};
  }
  struct End {
    global::Debouncer& d;
    context::CancelFn& cancel;
    ~End() {
      d.Flush();
      cancel();
    }
  } end{updates, run.cancel};
  const context::Context& ctx = run.ctx;
  auto fail = [&](const global::Error& err, bool attention) {
    (void)bgjobs::Update(job)
        .Fail("Import failed: %s", err.Text())
        .Actions({})
        .NeedsAttention(attention)
        .CleanupDelay(std::chrono::seconds(180))
        .Apply();
  };

  if (plugin) {
    if (auto err = RunPluginImport(ctx, uid, from, to, job, updates, ic)) {
      fail(err, true);
      return err;
    }
    (void)bgjobs::Update(job).Complete("Import Finished").Actions({}).CleanupDelay(std::chrono::seconds(60)).Apply();
    const global::Time now = global::Time::Now();
    (void)store_.Exec("UPDATE taxes_import_config SET last_fetched_ts = ?, updated = ? WHERE id = ?",
                      {now.UnixMilli(), now, ic.ID});
    SendToUser(uid, kImportConfigsUpdated);
    return {};
  }

  // One history phase; none when the job ends with it, failed (`failed`
  // says why) or cancelled.
  global::Error failed;
  auto phase = [&](HistoryKind kind, const char* description, bool attention,
                   const char* wrap) -> std::optional<ImportCounts> {
    (void)bgjobs::Update(job).Description(description).Apply();
    auto counts = ImportHistory(ctx, kind, uid, updates, job, start, from, to, ic);
    if (!counts.ok()) {
      fail(counts.error(), attention);
      failed = global::Errorf(wrap, counts.error());
      return std::nullopt;
    }
    if (ctx.Err()) {
      (void)internal::MarkCancelled(job);
      return std::nullopt;
    }
    return *counts;
  };
  auto trades = phase(HistoryKind::kTrades, "Importing trades...", false, "trade import: %w");
  if (!trades) return failed;
  auto transfers = phase(HistoryKind::kTransfers, "Importing transfers...", true, "transfer import: %w");
  if (!transfers) return failed;
  if (!from && !to) {
    const std::int64_t newest = std::max({ic.LastFetchedTs, trades->newest, transfers->newest});
    if (newest > ic.LastFetchedTs) {
      if (auto n = store_.Exec("UPDATE taxes_import_config SET last_fetched_ts = ? WHERE id = ?", {newest, ic.ID});
          !n.ok()) {
        Log().Errorf("Failed to store the sync date of import config %d: %v", ic.ID, n.error());
      }
    }
  }
  (void)bgjobs::Update(job)
      .Complete("Imported %d trades, %d transfers (%d skipped)", trades->imported, transfers->imported,
                trades->skipped + transfers->skipped)
      .Actions({})
      .Apply();
  updates.Flush();
  if (trades->imported + transfers->imported > 0) {
    // New records may name currencies without a route: find routes, then
    // value what is still unconverted.
    (void)suggest_pool_->Submit([this, uid] {
      RunMissingRouteCheck(uid);
      if (auto err = RunConversionJob(uid, {}, false)) Log().Errorf("Auto-conversion job failed: %v", err);
    });
  }
  return {};
}

global::Error TaxesApp::CheckOverdueImports() {
  auto configs = store_.Find<ImportConfig>("interval_days > 0 AND enabled = ?", {true});
  if (!configs.ok()) return global::Errorf("query overdue configs: %w", configs.error());
  const std::int64_t now = global::Time::Now().UnixMilli();
  for (ImportConfig& ic : *configs) {
    if (now < ic.LastFetchedTs + static_cast<std::int64_t>(ic.IntervalDays) * kDayMs) continue;
    Log().Infof("Import config %d (%s) is overdue — triggering import", ic.ID, ic.Account);
    const std::uint64_t uid = ic.UserID;
    if (!StartImportJob(uid, std::nullopt, std::nullopt, std::move(ic), "Scheduled import failed for config %d: %v")) {
      Log().Errorf("Scheduled import not started: the import queue is full");
    }
  }
  return {};
}

void TaxesApp::StartImportChecker() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Errorf("Failed to register import checker callback: %v", global::Error::New("no scheduler"));
    return;
  }
  if (auto err = s->RegisterCallback(std::string(kImportCheckerTask),
                                     [this](const context::Context&, const std::string&, const scheduler::TaskData&) {
                                       return CheckOverdueImports();
                                     })) {
    Log().Errorf("Failed to register import checker callback: %v", err);
    return;
  }
  auto err = s->CreateRepeatingTaskWithInterval(std::string(kImportCheckerTask), "Taxes: Check Overdue Imports",
                                                std::chrono::hours(1),
                                                {scheduler::WithLocking(true), scheduler::WithImmediate(true)});
  if (err && !err.Is(scheduler::kTaskExists)) Log().Errorf("Failed to create import checker task: %v", err);
}

}  // namespace taxes
