#include "apps/dashboard/staking_payouts/sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/staking_payouts/internal/state.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "apps/dashboard/types/types.hpp"
#include "conf/config.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "ws/ws.hpp"

namespace dashboard::staking {

using internal::Log;
using types::Widget;

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting s = conf::Define(std::string(kCoinbaseBaseURL.name), conf::kTypeString,
                                 std::string(kCoinbaseBaseURL.fallback));
  s.Label = "Coinbase Base URL";
  s.Category = "Staking";
  s.Description = "Base URL for the Coinbase Exchange API used for price resolution.";
  s.AppID = std::string(kSettingsAppID);
  s.IsUserSpecific = false;
  s.IncludeInUserSettings = false;
  s.Advanced = true;
  s.Version = 0;
  return {s};
}

namespace {

void RegisterTask(scheduler::Scheduler& s, const std::string& id, const std::string& name,
                  scheduler::TaskCallback cb) {
  auto has = s.HasTask(id);
  if (!has.ok()) {
    Log().Errorf("Failed to check for existing %s task: %v", id, has.error());
    return;
  }
  (void)s.RegisterCallback(id, std::move(cb));
  if (!*has) {
    if (auto err = s.CreateRepeatingTask(id, name, std::string(kHourly))) {
      Log().Errorf("Failed to create %s task: %v", id, err);
    }
  }
}

global::Result<std::vector<Widget>> StakingWidgets(const db::DB& h) {
  auto rows = h.Find<Widget>("type = ?", {std::string(types::kWidgetTypeStakingPayouts)},
                             {.order = "\"id\""});
  if (!rows.ok()) return global::Errorf("failed to fetch staking payouts widgets: %w", rows.error());
  return rows;
}

// The widget's provider when its chain has one and its connection is the
// user's own; the failure is logged.
std::unique_ptr<StakingProvider> ChainProvider(const Widget& w, const StakingPayoutsWidgetConfig& cfg,
                                               bool log_missing) {
  auto factory = ChainProviders().Get(cfg.Chain);
  if (!factory) {
    if (log_missing) Log().Errorf("No provider registered for chain %s (widget id=%d)", cfg.Chain, w.ID);
    return nullptr;
  }
  if (!OwnsConnection(w.UserID, cfg.ConnectionID)) {
    Log().Errorf("Connection %d of widget (id=%d) is not a connection of its user %d", cfg.ConnectionID, w.ID,
                 w.UserID);
    return nullptr;
  }
  return (*factory)({.ConnectionID = cfg.ConnectionID});
}

void SendNotifications(const StakingProvider& chain, std::uint64_t user_id,
                       const std::vector<StakingPayout>& payouts, const StakingPayoutsWidgetConfig& cfg) {
  if (cfg.NotificationService.ID == 0) return;
  auto svc = notifications::DefaultRegistry().GetForUser(user_id, cfg.NotificationService.ID);
  if (!svc.ok()) {
    Log().Errorf("Failed to get notification service: %v", svc.error());
    return;
  }
  const notifications::Message& t = cfg.NotificationService.Config;
  for (const StakingPayout& p : payouts) {
    std::string validator;
    if (auto it = p.Meta.find("validator"); it != p.Meta.end() && it->second.is_string()) {
      validator = it->second.get<std::string>();
    }
    auto built = notifications::NewMessage()
                     .SetTitle(t.Title)
                     .SetMessage(t.Message)
                     .SetRcpt(t.Rcpt)
                     .SetContext({{"chain", p.Chain},
                                  {"symbol", chain.Symbol()},
                                  {"address", p.Address},
                                  {"amount", p.Amount.String()},
                                  {"valueUsd", p.ValueUSD.String()},
                                  {"epoch", p.Epoch},
                                  {"validator", validator}})
                     .Build();
    (void)(*svc)->Send(built.title, built.message, built.rcpt);
  }
}

// One account of a widget: new rewards stored, the sync state moved on.
void SyncAccount(const context::Context& wc, const db::DB& h, const Widget& w, const StakingPayoutsWidgetConfig& cfg,
                 StakingProvider& chain, PriceProvider& prices, const AccountToSync& a,
                 std::vector<StakingPayout>& fresh) {
  std::string authority = a.Authority;
  std::uint64_t since = 0;
  if (auto st = GetSyncState(h, w.UserID, cfg.Chain, a.Address); st.ok()) {
    if (authority.empty()) authority = st->Authority;
    since = st->LastEpoch;
  }
  if (authority.empty()) {
    auto [ac, cancel] = context::WithTimeout(wc, std::chrono::seconds(15));
    auto got = chain.GetStakeAuthority(ac, a.Address);
    cancel();
    if (!got.ok()) {
      Log().Warnf("Failed to resolve authority for %s (widget id=%d): %v", a.Address, w.ID, got.error());
    } else {
      authority = *got;
      Log().Infof("Resolved authority for %s → %s", a.Address, authority);
    }
  }
  auto fetched = chain.FetchPayouts(wc, {a.Address}, since);
  if (!fetched.ok()) {
    Log().Warnf("Failed to fetch payouts for %s (widget id=%d): %v", a.Address, w.ID, fetched.error());
    return;
  }
  for (const Payout& p : fetched->payouts) {
    auto known = HasPayout(h, w.UserID, p.Chain, p.Address, p.TxHash);
    if (!known.ok() || *known) continue;
    ::types::SqlDecimal amount(p.Amount);
    ::types::SqlDecimal value;
    if (!p.Time.IsZero()) {
      auto price = ResolvePrice(wc, prices, chain.Symbol(), cfg.DisplayCurrency, p.Time);
      if (!price.ok()) {
        Log().Warnf("Failed to resolve price for %s at %v: %v", chain.Symbol(), p.Time, price.error());
      } else if (auto v = amount.Mul(::types::SqlDecimal(price->price)); v.ok()) {
        value = *v;
      }
    }
    StakingPayout row{.UserID = w.UserID,
                      .Chain = p.Chain,
                      .Address = p.Address,
                      .Authority = authority,
                      .TxHash = p.TxHash,
                      .Epoch = p.Epoch,
                      .Slot = p.Slot,
                      .Time = p.Time,
                      .Amount = amount,
                      .ValueUSD = value,
                      .Meta = p.Meta};
    if (auto err = h.Insert(row)) {
      Log().Errorf("Failed to persist payout for %s: %v", p.Address, err);
      continue;
    }
    fresh.push_back(std::move(row));
  }
  if (auto err = UpsertSyncState(h, w.UserID, cfg.Chain, a.Address, authority, fetched->last_epoch, 0)) {
    Log().Errorf("Failed to update sync state for %s: %v", a.Address, err);
  }
}

void SyncWidget(const context::Context& c, const db::DB& h, const Widget& w) {
  State& s = CurrentState();
  auto [wc, cancel] = context::WithCancel(c);
  {
    std::lock_guard lk(s.cancel_mu);
    s.cancels[w.ID] = cancel;
  }
  struct Finish {
    State& s;
    std::uint64_t id;
    context::CancelFn cancel;
    ~Finish() {
      cancel();
      std::lock_guard lk(s.cancel_mu);
      s.cancels.erase(id);
    }
  } finish{s, w.ID, cancel};

  auto cfg = DecodeWidgetConfig(w);
  if (!cfg.ok()) {
    Log().Errorf("Failed to parse widget (id=%d) config: %v", w.ID, cfg.error());
    return;
  }
  std::unique_ptr<StakingProvider> chain = ChainProvider(w, *cfg, true);
  if (!chain) return;
  const std::vector<AccountToSync> accounts = ResolveAccountsToSync(h, w.UserID, *cfg);
  if (accounts.empty()) return;
  const std::string price_name = PriceProviderName(*cfg);
  auto price_factory = PriceProviders().Get(price_name);
  if (!price_factory) {
    Log().Errorf("No price provider registered as %s (widget id=%d)", price_name, w.ID);
    return;
  }
  std::unique_ptr<PriceProvider> prices = (*price_factory)();
  std::vector<StakingPayout> fresh;
  for (const AccountToSync& a : accounts) SyncAccount(wc, h, w, *cfg, *chain, *prices, a, fresh);
  if (fresh.empty()) return;
  SendNotifications(*chain, w.UserID, fresh, *cfg);
  (void)ws::UserMsg{.UserIDs = {w.UserID},
                    .Event = std::string(kPayoutsUpdatedEvent),
                    .RawData = json::Raw{rec::ToJSON(w)}}
      .Send();
}

global::Error SyncPass(const context::Context& c) {
  db::DB h = db::MainDB();
  auto widgets = StakingWidgets(h);
  if (!widgets.ok()) return widgets.error();
  for (const Widget& w : *widgets) SyncWidget(c, h, w);
  return {};
}

// Runs `pass` once no other runs. A request that finds a pass waiting
// joins it instead of queueing another.
global::Error RunCoalesced(const context::Context& c, const std::function<global::Error()>& pass) {
  State& s = CurrentState();
  std::unique_lock lk(s.sync_mu);
  if (!s.running) {
    s.running = true;
    lk.unlock();
    global::Error err = pass();
    lk.lock();
    s.running = false;
    s.sync_cv.notify_all();
    return err;
  }
  if (auto joined = s.waiting) {
    s.sync_cv.wait(lk, [&] { return joined->done; });
    return joined->err;
  }
  auto mine = std::make_shared<PendingPass>();
  s.waiting = mine;
  // The wait counts against this request's own time.
  while (s.running) {
    if (c.IsDone()) {
      s.waiting = nullptr;
      mine->done = true;
      mine->err = c.Err();
      s.sync_cv.notify_all();
      auto joined = std::move(mine->joined);
      lk.unlock();
      for (auto& done : joined) done(mine->err);
      return mine->err;
    }
    s.sync_cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  s.waiting = nullptr;
  s.running = true;
  lk.unlock();
  global::Error err = pass();
  lk.lock();
  s.running = false;
  mine->done = true;
  mine->err = err;
  s.sync_cv.notify_all();
  auto joined = std::move(mine->joined);
  lk.unlock();
  for (auto& done : joined) done(err);
  return err;
}

}  // namespace

void StartMonitoring() {
  conf::Instance(kSettingsAppID).EnsureSettings(SettingDefinitions());
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Errorf("Failed to check for existing %s task: %v", kSyncTaskID, global::Error::New("no scheduler"));
    return;
  }
  RegisterTask(*s, std::string(kSyncTaskID), "Staking Payouts Sync", ProcessSync);
  RegisterTask(*s, std::string(kDiscoveryTaskID), "Staking Authority Discovery", ProcessDiscovery);
}

bool OwnsConnection(std::uint64_t user_id, std::uint64_t connection_id) {
  std::shared_ptr<::datasrc::DataSourceManager> m = ::datasrc::Manager();
  return m != nullptr && connection_id != 0 && m->OwnedConnection(user_id, connection_id).ok();
}

std::vector<AccountToSync> ResolveAccountsToSync(const db::DB& h, std::uint64_t user_id,
                                                 const StakingPayoutsWidgetConfig& cfg) {
  std::map<std::string, std::string> accounts;
  for (const TrackedAddress& t : cfg.TrackedAddresses) {
    if (t.TrackMode == kTrackModeAccount) {
      accounts.emplace(t.Address, t.Authority);
    } else if (t.TrackMode == kTrackModeAuthority) {
      auto st = GetAuthorityState(h, user_id, cfg.Chain, t.Address);
      if (!st.ok()) continue;
      for (const std::string& a : AccountsOf(st->DiscoveredAccounts)) accounts[a] = t.Address;
    }
  }
  std::vector<AccountToSync> out;
  out.reserve(accounts.size());
  for (auto& [address, authority] : accounts) out.push_back({address, authority});
  return out;
}

global::Error ProcessSync(const context::Context& c, const std::string&, const scheduler::TaskData&) {
  return RunCoalesced(c, [&] { return SyncPass(c); });
}

global::Error ProcessDiscovery(const context::Context& c, const std::string&, const scheduler::TaskData&) {
  db::DB h = db::MainDB();
  auto widgets = StakingWidgets(h);
  if (!widgets.ok()) return widgets.error();
  for (const Widget& w : *widgets) {
    auto cfg = DecodeWidgetConfig(w);
    if (!cfg.ok()) {
      Log().Errorf("Failed to parse widget (id=%d) config: %v", w.ID, cfg.error());
      continue;
    }
    std::unique_ptr<StakingProvider> chain = ChainProvider(w, *cfg, false);
    if (!chain) continue;
    for (const TrackedAddress& t : cfg->TrackedAddresses) {
      if (t.TrackMode != kTrackModeAuthority) continue;
      auto [dc, cancel] = context::WithTimeout(c, std::chrono::seconds(30));
      auto found = chain->DiscoverAccounts(dc, t.Address);
      cancel();
      if (!found.ok()) {
        Log().Warnf("Discovery failed for %s (widget id=%d): %v", t.Address, w.ID, found.error());
        continue;
      }
      std::set<std::string> known;
      if (auto prev = GetAuthorityState(h, w.UserID, cfg->Chain, t.Address); prev.ok()) {
        for (auto& a : AccountsOf(prev->DiscoveredAccounts)) known.insert(a);
      }
      std::vector<std::string> addresses;
      for (const DiscoveredAccount& a : found->accounts) addresses.push_back(a.Address);
      if (auto err = UpsertAuthorityState(h, w.UserID, cfg->Chain, t.Address, AccountsMap(addresses))) {
        Log().Errorf("Failed to update authority state for %s: %v", t.Address, err);
      }
      for (const DiscoveredAccount& a : found->accounts) {
        if (known.count(a.Address) != 0) continue;
        Log().Infof("New stake account discovered: %s (authority %s, widget id=%d, activation epoch %d)", a.Address,
                    t.Address, w.ID, a.ActivationEpoch);
        if (auto err = UpsertSyncState(h, w.UserID, cfg->Chain, a.Address, t.Address, a.ActivationEpoch, 0)) {
          Log().Errorf("Failed to reset sync state for new account %s: %v", a.Address, err);
        }
      }
    }
  }
  return {};
}

void RequestSync(std::function<void(const global::Error&)> done) {
  State& s = CurrentState();
  {
    std::lock_guard lk(s.sync_mu);
    if (s.waiting) {
      s.waiting->joined.push_back(std::move(done));
      return;
    }
  }
  auto run = [done] {
    auto [c, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(300));
    global::Error err = ProcessSync(c, std::string(kSyncTaskID), {});
    cancel();
    done(err);
  };
  if (!s.pool.Submit(run)) done(global::Error::New("too many staking syncs waiting"));
}

void CancelWidgetSync(std::uint64_t widget_id) {
  State& s = CurrentState();
  context::CancelFn cancel;
  {
    std::lock_guard lk(s.cancel_mu);
    auto it = s.cancels.find(widget_id);
    if (it == s.cancels.end()) return;
    cancel = std::move(it->second);
    s.cancels.erase(it);
  }
  cancel();
}

}  // namespace dashboard::staking
