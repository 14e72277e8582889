#include "zelk5/yqv/app/app.hpp"

#include <algorithm>

#include "conf/config.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "timeframes/timeframes.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::app {
namespace {

using ::global::Error;
using ::global::Errorf;
using ::global::NewExtError;
using yqv::global::Account;
using yqv::global::Log;

// The refusal, with its cause written to the strategy system's log.
Error Refuse(int code, const Error& cause, std::string_view sentence) {
  return NewExtError(code, cause, sentence).LogTo(Log());
}

bool IsNotFound(const Error& err) { return err.Is(::global::errs::kNotFound); }

// The markets of a "getMarkets" answer.
::global::Result<std::vector<plugin_common::trading::Market>> DecodeMarkets(const json::Value& data) {
  if (!data.is_array()) return Errorf("unmarshal markets: %w", Errorf("the markets are not a list"));
  std::vector<plugin_common::trading::Market> out;
  for (const auto& item : data) {
    plugin_common::trading::Market listed;
    if (auto err = ::global::MapToStruct(item, listed)) return Errorf("unmarshal markets: %w", err);
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace

YqvApp::YqvApp(Options o) : o_(std::move(o)) {
  if (!o_.streams) o_.streams = std::make_shared<StreamManager>(StreamManager::Options{.events = o_.events});
  if (!o_.hub) o_.hub = std::make_shared<ExtHub>();
}

db::DB YqvApp::DB() const { return o_.db ? o_.db : db::MainDB(); }

void YqvApp::PushAccountsUpdated(std::uint64_t user_id) const {
  if (o_.events) o_.events->Send(user_id, kEventAccountsUpdates, json::Value());
}

::global::Result<std::vector<Account>> YqvApp::ListAccounts(std::uint64_t user_id) const {
  auto rows = DB().Find<Account>("user_id = ?", {user_id});
  if (!rows.ok()) return Refuse(::global::kCodeInternal, rows.error(), "Failed to list accounts");
  return std::move(*rows);
}

Error YqvApp::SaveAccount(std::uint64_t user_id, Account a) const {
  a.UserID = user_id;
  if (a.ID != 0) {
    auto found = DB().First<Account>("id = ? AND user_id = ?", {a.ID, user_id});
    if (!found.ok() && IsNotFound(found.error())) {
      return Refuse(::global::kCodeNotFound,
                    Errorf("account %d not found or not owned by user %d", a.ID, user_id), "Account not found");
    }
    if (!found.ok()) return Refuse(::global::kCodeInternal, found.error(), "Failed to load account");
  }
  auto known = KnownYQVConnection(user_id, a.ConnectionID);
  if (!known.ok()) return Refuse(::global::kCodeInternal, known.error(), "Failed to lookup connections");
  if (!*known) {
    return Refuse(::global::kCodeInvalidInput,
                  Errorf("connection %d is not one of user %d's YQV connections", a.ConnectionID, user_id),
                  "Unknown connection");
  }
  Error err;
  if (a.ID == 0) {
    err = DB().Insert(a);
  } else if (auto n = DB().Update(a); !n.ok()) {
    err = n.error();
  }
  if (err) return Refuse(::global::kCodeInternal, err, "Failed to save account in database");
  PushAccountsUpdated(user_id);
  return {};
}

Error YqvApp::RemoveAccount(std::uint64_t user_id, std::uint64_t id) const {
  auto found = DB().First<Account>("id = ? AND user_id = ?", {id, user_id});
  if (!found.ok()) {
    return Refuse(::global::kCodeNotFound, Errorf("account with ID %v not found", id), "Failed to find account");
  }
  auto n = DB().DeleteWhere<Account>("id = ? AND user_id = ?", {id, user_id});
  if (!n.ok()) return Refuse(::global::kCodeInternal, n.error(), "Failed to remove account from database");
  PushAccountsUpdated(user_id);
  return {};
}

::global::Result<json::Value> YqvApp::ListAccountMarkets(const context::Context& c, std::uint64_t user_id,
                                                        std::uint64_t account_id) const {
  if (account_id == 0) {
    return Refuse(::global::kCodeInvalidInput, Errorf("missing accountId"), "Invalid account ID");
  }
  auto account = DB().First<Account>("id = ? AND user_id = ?", {account_id, user_id});
  if (!account.ok()) {
    return Refuse(::global::kCodeNotFound,
                  Errorf("account %d not found or not owned by user %d", account_id, user_id),
                  "Account not found or not owned by user");
  }
  auto manager = datasrc::Manager();
  if (!manager) return Refuse(::global::kCodeInternal, Errorf("datasrc not initialized"), "Failed to load markets");
  // On the owner's behalf: an account row naming another user's connection
  // reaches nothing.
  auto r = manager->RequestFor(c, user_id, account->ConnectionID, {.Name = "getMarkets"});
  if (!r.Result) return Refuse(::global::kCodeInternal, Error::New(r.Error), "Failed to load markets");
  return std::move(r.Data);
}

::global::Result<std::vector<plugin_common::trading::Market>> YqvApp::AccountMarketList(
    const context::Context& c, std::uint64_t user_id, std::uint64_t account_id) const {
  auto account = DB().First<Account>("id = ? AND user_id = ?", {account_id, user_id});
  if (!account.ok()) return Errorf("account %d not found", account_id);
  auto manager = datasrc::Manager();
  if (!manager) return Errorf("failed to fetch markets: %s", "datasrc not initialized");
  // On the owner's behalf, as the route does.
  auto r = manager->RequestFor(c, user_id, account->ConnectionID, {.Name = "getMarkets"});
  if (!r.Result) return Errorf("failed to fetch markets: %s", r.Error);
  return DecodeMarkets(r.Data);
}

::global::Result<std::vector<timeframes::Timeframe>> YqvApp::ListTimeframes(std::uint64_t user_id) const {
  auto rows = timeframes::List(DB(), user_id);
  if (!rows.ok()) return Refuse(::global::kCodeInternal, rows.error(), "Failed to load timeframes");
  return std::move(*rows);
}

::global::Result<std::vector<timeframes::Timeframe>> YqvApp::SaveTimeframe(std::uint64_t user_id,
                                                                          timeframes::Timeframe tf) const {
  if (tf.Unit.Letter() == 0) {
    return Refuse(::global::kCodeInvalidInput, Errorf("unknown timeframe unit %q", tf.Unit.String()),
                  "Unknown timeframe unit");
  }
  if (tf.ID != 0) {
    auto found = DB().First<timeframes::Timeframe>("id = ? AND user_id = ?", {tf.ID, user_id});
    if (!found.ok() && IsNotFound(found.error())) {
      return Refuse(::global::kCodeNotFound,
                    Errorf("timeframe %d not found or not owned by user %d", tf.ID, user_id), "Timeframe not found");
    }
    if (!found.ok()) return Refuse(::global::kCodeInternal, found.error(), "Failed to load timeframe");
  }
  tf.UserID = user_id;
  if (auto err = timeframes::Save(DB(), user_id, tf)) {
    return Refuse(::global::kCodeInternal, err, "Failed to save timeframe");
  }
  return ListTimeframes(user_id);
}

::global::Result<std::vector<timeframes::Timeframe>> YqvApp::RemoveTimeframe(std::uint64_t user_id,
                                                                            std::uint64_t id) const {
  auto found = DB().First<timeframes::Timeframe>("id = ? AND user_id = ?", {id, user_id});
  if (!found.ok() && IsNotFound(found.error())) {
    return Refuse(::global::kCodeNotFound, Errorf("timeframe with ID %v not found", id), "Failed to find timeframe");
  }
  if (!found.ok()) return Refuse(::global::kCodeInternal, found.error(), "Failed to load timeframe");
  auto used = TimeframeInUse(user_id, *found);
  if (!used.ok()) return Refuse(::global::kCodeInternal, used.error(), "Failed to check timeframe usage");
  if (*used) {
    return Refuse(::global::kCodeInvalidInput,
                  Errorf("timeframe %s is still referenced by a trigger or preset", found->String()),
                  "Timeframe is in use");
  }
  if (auto err = timeframes::Delete(DB(), user_id, id)) {
    return Refuse(::global::kCodeInternal, err, "Failed to remove timeframe");
  }
  return ListTimeframes(user_id);
}

::global::Result<std::uint64_t> YqvApp::GetMarketProxyConnID(std::uint64_t user_id) const {
  return helpers::GetMarketProxyConnID(user_id);
}

Error YqvApp::FetchTradingMarket(const context::Context& c, std::uint64_t connection_id,
                                 plugin_common::trading::Market& m) const {
  auto manager = datasrc::Manager();
  if (!manager) return Errorf("CMD_GET_MARKETS failed: %s", "datasrc not initialized");
  auto r = manager->Request(c, connection_id, {.Name = "getMarkets"});
  if (!r.Result) return Errorf("CMD_GET_MARKETS failed: %s", r.Error);
  auto listing = DecodeMarkets(r.Data);
  if (!listing.ok()) return listing.error();
  std::vector<plugin_common::trading::Market> candidates;
  for (auto& listed : *listing) {
    if (listed.Symbol != m.Symbol) continue;
    if (!m.AssetType.empty() && listed.AssetType != m.AssetType) continue;
    if (!m.Address.empty() && listed.Address != m.Address) continue;
    candidates.push_back(std::move(listed));
  }
  if (candidates.empty()) return Errorf("market not found: %s", m.Symbol);
  if (candidates.size() > 1) {
    return Errorf("market %s is ambiguous on this connection (%d matches) — select the market with its asset type",
                  m.Symbol, candidates.size());
  }
  m = std::move(candidates.front());
  return {};
}

::global::Result<bool> YqvApp::KnownYQVConnection(std::uint64_t user_id, std::uint64_t connection_id) const {
  datasrc::ConnectionsQuery q{.UserID = user_id, .Categories = kAccountCategories};
  auto rows = q.Execute();
  if (!rows.ok()) return Errorf("query connections: %w", rows.error());
  return std::any_of(rows->begin(), rows->end(), [&](const auto& c) { return c.ID == connection_id; });
}

::global::Result<bool> YqvApp::TimeframeInUse(std::uint64_t user_id, const timeframes::Timeframe& tf) const {
  auto triggers = DB().Find<trigger::Trigger>("user_id = ?", {user_id});
  if (!triggers.ok()) return triggers.error();
  if (std::any_of(triggers->begin(), triggers->end(), [&](const trigger::Trigger& t) {
        return t.Timeframe.Value == tf.Value && t.Timeframe.Unit == tf.Unit;
      })) {
    return true;
  }
  json::Value presets = o_.presets ? o_.presets(user_id)
                                   : conf::Instance(yqv::global::kAppID).GetKeyVal(user_id, kKeyTriggerPresets);
  if (!presets.is_object()) return false;
  for (const auto& [name, preset] : presets.items()) {
    if (!preset.is_object() || !preset.contains("timeframe")) continue;
    timeframes::Timeframe used;
    if (::global::MapToStruct(preset["timeframe"], used)) continue;  // not a preset: skipped
    if (used.Value == tf.Value && used.Unit == tf.Unit) return true;
  }
  return false;
}

}  // namespace zelk5::yqv::app
