#include "apps/dashboard/staking_payouts/routes.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/staking_payouts/internal/state.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "apps/dashboard/staking_payouts/sync.hpp"
#include "bgjobs/bgjobs.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace dashboard::staking {

using internal::Log;
using ::types::SqlDecimal;
using types::Widget;

namespace {

constexpr std::size_t kMaxPayoutRows = 500;
constexpr std::string_view kDiscoveryEvent = "staking-discovery-result";

struct WidgetBody {
  std::uint64_t WidgetID = 0;
  std::string Range;
  std::string Authority;
  std::string StakeAccount;
  static void Describe(rec::Record<WidgetBody>& r) {
    r.Name("staking_payouts.WidgetBody");
    r.Field("WidgetID", &WidgetBody::WidgetID).Json("widgetId").Rules("required");
    r.Field("Range", &WidgetBody::Range).Json("range").Rules("max=16");
    r.Field("Authority", &WidgetBody::Authority).Json("authority").Rules("max=64");
    r.Field("StakeAccount", &WidgetBody::StakeAccount).Json("stakeAccount").Rules("max=64");
  }
};

struct AddressBody {
  std::string Chain;
  std::string Address;
  std::uint64_t ConnectionID = 0;
  static void Describe(rec::Record<AddressBody>& r) {
    r.Name("staking_payouts.AddressBody");
    r.Field("Chain", &AddressBody::Chain).Json("chain").Rules("max=32");
    r.Field("Address", &AddressBody::Address).Json("address").Rules("max=128");
    r.Field("ConnectionID", &AddressBody::ConnectionID).Json("connectionId");
  }
};

std::string Symbol(const std::string& chain) {
  if (chain == "solana") return "SOL";
  if (chain == "ethereum") return "ETH";
  return chain;
}

// The lower bound of a range: "7d" and "all" as named, anything else 30 days.
std::optional<global::Time> RangeStart(std::string_view range) {
  if (range == "all") return std::nullopt;
  const int days = range == "7d" ? 7 : 30;
  return global::Time::Now().UTC().Add(-std::chrono::hours(24 * days));
}

struct Loaded {
  Widget widget;
  StakingPayoutsWidgetConfig cfg;
};

std::optional<Loaded> LoadWidgetConfig(web::Ctx& c, std::uint64_t uid, std::uint64_t widget_id) {
  auto w = db::Owned<Widget>(db::MainDB().WithContext(c.Context()), uid, {.missing = "Widget not found"}).Load(widget_id);
  if (!w.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Widget not found", w.error());
    return std::nullopt;
  }
  auto cfg = DecodeWidgetConfig(*w);
  if (!cfg.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to parse widget config", cfg.error());
    return std::nullopt;
  }
  return Loaded{std::move(w).value(), std::move(cfg).value()};
}

global::Result<std::vector<StakingPayout>> QueryPayouts(web::Ctx& c, std::uint64_t uid, const std::string& chain,
                                                        std::optional<global::Time> since,
                                                        const WidgetBody* filter = nullptr) {
  std::string where = "user_id = ? AND chain = ?";
  db::Args args{uid, chain};
  if (since) {
    where += " AND time >= ?";
    args.emplace_back(*since);
  }
  int limit = 0;
  if (filter != nullptr) {
    if (!filter->Authority.empty()) {
      where += " AND authority = ?";
      args.emplace_back(filter->Authority);
    }
    if (!filter->StakeAccount.empty()) {
      where += " AND address = ?";
      args.emplace_back(filter->StakeAccount);
    }
    limit = static_cast<int>(kMaxPayoutRows);
  }
  return db::MainDB().WithContext(c.Context()).Find<StakingPayout>(where, args,
                                                                   {.order = "\"time\" DESC, \"id\" DESC", .limit = limit});
}

// The provider of a chain for a connection of the session user; replies
// the refusal itself.
std::unique_ptr<StakingProvider> ProviderFor(web::Ctx& c, std::uint64_t uid, const std::string& chain,
                                             std::uint64_t connection_id) {
  auto factory = ChainProviders().Get(chain);
  if (!factory) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Unsupported chain: " + chain);
    return nullptr;
  }
  if (!OwnsConnection(uid, connection_id)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "You don't have permission to use this connection");
    return nullptr;
  }
  return (*factory)({.ConnectionID = connection_id});
}

std::string Short(const std::string& address) {
  return address.size() > 8 ? address.substr(0, 8) + "..." : address;
}

// Replaces any job of that ID by a new indeterminate one.
global::Result<bgjobs::Job> StartJob(const std::string& id, std::string title, std::string description) {
  if (auto m = bgjobs::GetManager()) (void)m->Remove(id);
  return bgjobs::New(id, std::move(title)).Icon("wallet").Description(std::move(description)).Progress(-1).Start();
}

void Overview(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto w = LoadWidgetConfig(c, uid, body.WidgetID);
  if (!w) return;
  json::Value out = {{"chain", w->cfg.Chain}, {"symbol", Symbol(w->cfg.Chain)}};
  for (const char* range : {"all", "7d", "30d"}) {
    auto rows = QueryPayouts(c, uid, w->cfg.Chain, RangeStart(range));
    if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch payouts", rows.error());
    SqlDecimal amount, value;
    std::set<std::string> wallets;
    for (const auto& p : *rows) {
      amount = amount + p.Amount;
      value = value + p.ValueUSD;
      wallets.insert(p.Authority);
    }
    const std::string r(range);
    out[r + "_amount"] = amount.String();
    out[r + "_valueUsd"] = value.String();
    out[r + "_count"] = rows->size();
    out[r + "_walletCount"] = wallets.size();
  }
  global::ReplyOK(c, out);
}

void Wallets(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto w = LoadWidgetConfig(c, uid, body.WidgetID);
  if (!w) return;
  auto rows = QueryPayouts(c, uid, w->cfg.Chain, RangeStart(body.Range));
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch payouts", rows.error());
  struct Agg {
    SqlDecimal amount, value;
    std::size_t count = 0;
    std::map<std::string, SqlDecimal> accounts;
  };
  std::map<std::string, Agg> wallets;
  for (const auto& p : *rows) {
    Agg& a = wallets[p.Authority.empty() ? p.Address : p.Authority];
    a.amount = a.amount + p.Amount;
    a.value = a.value + p.ValueUSD;
    ++a.count;
    a.accounts[p.Address] = a.accounts[p.Address] + p.Amount;
  }
  std::map<std::string, std::string> labels;
  for (const auto& t : w->cfg.TrackedAddresses) {
    if (!t.Label.empty()) labels[t.Address] = t.Label;
  }
  json::Value list = json::Value::array();
  for (const auto& [key, a] : wallets) {
    json::Value accounts = json::Value::array();
    for (const auto& [address, amount] : a.accounts) accounts.push_back({{"address", address}, {"amount", amount.String()}});
    auto label = labels.find(key);
    list.push_back({{"authority", key},
                    {"label", label == labels.end() ? "" : label->second},
                    {"amount", a.amount.String()},
                    {"valueUsd", a.value.String()},
                    {"count", a.count},
                    {"stakeAccountCount", a.accounts.size()},
                    {"accountAmounts", accounts}});
  }
  global::ReplyOK(c, json::Value{{"chain", w->cfg.Chain}, {"symbol", Symbol(w->cfg.Chain)}, {"wallets", list}});
}

void Payouts(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto w = LoadWidgetConfig(c, uid, body.WidgetID);
  if (!w) return;
  auto rows = QueryPayouts(c, uid, w->cfg.Chain, RangeStart(body.Range), &body);
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch payouts", rows.error());
  std::set<std::string> accounts;
  for (const auto& p : *rows) accounts.insert(p.Address);
  auto payouts = json::Parse(rec::ToJSON(*rows));
  global::ReplyOK(c, json::Value{{"payouts", payouts.ok() ? *payouts : json::Value::array()},
                                 {"stakeAccounts", json::Value(std::vector<std::string>(accounts.begin(), accounts.end()))}});
}

void Balances(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto w = LoadWidgetConfig(c, uid, body.WidgetID);
  if (!w) return;
  std::unique_ptr<StakingProvider> chain = ProviderFor(c, uid, w->cfg.Chain, w->cfg.ConnectionID);
  if (!chain) return;
  const auto accounts = ResolveAccountsToSync(db::MainDB(), w->widget.UserID, w->cfg);
  if (accounts.empty()) return global::ReplyOK(c, json::Value{{"staked", "0"}, {"valueUsd", "0"}});
  auto [bc, cancel] = context::WithTimeout(c.Context(), std::chrono::seconds(30));
  std::vector<std::string> addresses;
  for (const auto& a : accounts) addresses.push_back(a.Address);
  json::Value list = json::Value::array();
  decimal::Decimal lamports = decimal::Decimal::FromInt64(0);
  auto balances = chain->GetAccountBalances(bc, addresses);
  if (!balances.ok()) {
    Log().Warnf("Failed to fetch account balances: %v", balances.error());
  } else {
    for (const auto& a : addresses) {
      auto it = balances->find(a);
      const AccountBalance b = it == balances->end() ? AccountBalance{} : it->second;
      list.push_back({{"address", a},
                      {"active", b.Active},
                      {"lamports", b.Lamports},
                      {"activationEpoch", b.ActivationEpoch},
                      {"deactivationEpoch", b.DeactivationEpoch}});
      lamports = decimal::Decimal::AddExact(lamports, decimal::Decimal::FromParts(false, std::to_string(b.Lamports), 0));
    }
  }
  // The smallest unit to coins: the same digits, the point moved.
  SqlDecimal staked = SqlDecimal(decimal::Decimal::FromParts(false, lamports.CoefficientDigits(),
                                                             lamports.Exponent() - chain->Decimals()))
                          .Round(16);
  SqlDecimal value;
  if (auto pf = PriceProviders().Get(PriceProviderName(w->cfg))) {
    std::unique_ptr<PriceProvider> prices = (*pf)();
    auto price = ResolvePrice(bc, *prices, chain->Symbol(), w->cfg.DisplayCurrency, global::Time::Now().UTC());
    if (!price.ok()) {
      Log().Warnf("Failed to resolve current price: %v", price.error());
    } else if (auto v = staked.Mul(SqlDecimal(price->price)); v.ok()) {
      value = *v;
    }
  }
  cancel();
  global::ReplyOK(c, json::Value{{"staked", staked.String()}, {"valueUsd", value.String()}, {"accounts", list}});
}

void Discover(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  AddressBody body;
  if (!global::ReadJSON(c, body)) return;
  std::unique_ptr<StakingProvider> probe = ProviderFor(c, uid, body.Chain, body.ConnectionID);
  if (!probe) return;
  const std::string job_id = global::Sprintf("staking-discover:%s:%d", body.Address, uid);
  auto job = StartJob(job_id, "Discovering Stake Accounts",
                      global::Sprintf("Scanning for stake accounts linked to %s...", Short(body.Address)));
  if (!job.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start discovery job", job.error());
  }
  auto factory = ChainProviders().Get(body.Chain);
  auto task = [uid, body, job_id, factory = *factory] {
    std::unique_ptr<StakingProvider> chain = factory({.ConnectionID = body.ConnectionID});
    auto [dc, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(60));
    auto found = chain->DiscoverAccounts(dc, body.Address);
    cancel();
    if (!found.ok()) {
      (void)bgjobs::Update(job_id)
          .Fail("Discovery failed: %s", found.error().Text())
          .CleanupDelay(std::chrono::seconds(60))
          .Apply();
      return;
    }
    (void)bgjobs::Update(job_id)
        .Complete("Found %d stake account(s)", found->accounts.size())
        .CleanupDelay(std::chrono::seconds(5))
        .Apply();
    db::DB h = db::MainDB();
    std::vector<std::string> addresses;
    for (const auto& a : found->accounts) addresses.push_back(a.Address);
    (void)UpsertAuthorityState(h, uid, body.Chain, body.Address, AccountsMap(addresses));
    for (const auto& a : found->accounts) {
      if (a.ActivationEpoch != 0) (void)UpsertSyncState(h, uid, body.Chain, a.Address, body.Address, a.ActivationEpoch, 0);
    }
    (void)ws::UserMsg{.UserIDs = {uid},
                      .Event = std::string(kDiscoveryEvent),
                      .RawData = json::Raw{"{\"authority\":" + json::Dump(found->authority) +
                                           ",\"address\":" + json::Dump(body.Address) +
                                           ",\"stakeAccounts\":" + rec::ToJSON(found->accounts) + "}"}}
        .Send();
    const std::string sync_id = global::Sprintf("staking-sync:%s:%d", body.Address, uid);
    auto sync_job = StartJob(sync_id, "Fetching Staking Rewards",
                             global::Sprintf("Fetching rewards for %s...", Short(body.Address)));
    if (!sync_job.ok()) Log().Warnf("Failed to create sync job for %s: %v", body.Address, sync_job.error());
    const bool has_job = sync_job.ok();
    RequestSync([sync_id, has_job](const global::Error&) {
      if (has_job) {
        (void)bgjobs::Update(sync_id).Complete("Rewards fetched").CleanupDelay(std::chrono::seconds(5)).Apply();
      }
    });
  };
  if (!CurrentState().pool.Submit(task)) {
    (void)bgjobs::Update(job_id).Fail("Discovery failed: %s", "too many discoveries waiting").Apply();
  }
  global::ReplyOK(c, json::Value{{"jobId", job_id}});
}

void Validate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  AddressBody body;
  if (!global::ReadJSON(c, body)) return;
  std::unique_ptr<StakingProvider> chain = ProviderFor(c, uid, body.Chain, body.ConnectionID);
  if (!chain) return;
  auto [vc, cancel] = context::WithTimeout(c.Context(), std::chrono::seconds(15));
  auto v = chain->ValidateAddress(vc, body.Address);
  cancel();
  StakingProvider::Validation out;
  if (!v.ok()) {
    Log().Warnf("Address validation error for %s: %v", body.Address, v.error());
  } else {
    out = *v;
  }
  global::ReplyOK(c, json::Value{{"valid", out.valid}, {"type", out.kind}});
}

void CancelSync(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto w = db::MainDB().WithContext(c.Context()).Count<Widget>("id = ? AND user_id = ?", {body.WidgetID, uid});
  if (w.ok() && *w > 0) CancelWidgetSync(body.WidgetID);
  global::ReplyOK(c);
}

void SyncNow(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  WidgetBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string job_id = global::Sprintf("staking-sync:widget-%d:%d", body.WidgetID, uid);
  auto job = StartJob(job_id, "Fetching Staking Rewards", "Syncing payouts...");
  if (!job.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start sync job", job.error());
  RequestSync([job_id](const global::Error&) {
    (void)bgjobs::Update(job_id).Complete("Sync complete").CleanupDelay(std::chrono::seconds(5)).Apply();
  });
  global::ReplyOK(c);
}

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Route<> kRoutes[] = {
      {"POST", "/staking/overview", &Overview},     {"POST", "/staking/wallets", &Wallets},
      {"POST", "/staking/payouts", &Payouts},       {"POST", "/staking/discover", &Discover},
      {"POST", "/staking/validate", &Validate},     {"POST", "/staking/cancel-sync", &CancelSync},
      {"POST", "/staking/sync", &SyncNow},          {"POST", "/staking/balances", &Balances},
  };
  return web::Mount(api, kRoutes);
}

}  // namespace dashboard::staking
