#pragma once
// The staking tracker's two contracts and their registries: chain providers
// (what the chain says about stake accounts and their rewards) and price
// providers (what a coin cost at a time), with the price lookup over
// several candle granularities and the Coinbase candle provider.
//
//   auto f = staking::ChainProviders().Get("solana");
//   if (f) { auto p = (*f)({.ConnectionID = id}); ... }
//   auto price = staking::ResolvePrice(c, *prices, "SOL", "USD", when);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/dashboard/staking_payouts/records.hpp"
#include "conf/key.hpp"
#include "context/context.hpp"
#include "decimal/decimal.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "ratelimit/transport.hpp"

namespace dashboard::staking {

/// A chain's view of stake accounts. Built fresh for each use.
class StakingProvider {
 public:
  virtual ~StakingProvider() = default;
  virtual std::uint8_t Decimals() const = 0;
  struct Discovery {
    std::string authority;
    std::vector<DiscoveredAccount> accounts;
  };
  virtual global::Result<Discovery> DiscoverAccounts(const context::Context& c, const std::string& wallet) = 0;
  struct Fetched {
    std::vector<Payout> payouts;
    std::uint64_t last_epoch = 0;
  };
  /// Rewards of the finished epochs after `since`; `last_epoch` is what the
  /// caller stores and passes next time.
  virtual global::Result<Fetched> FetchPayouts(const context::Context& c, const std::vector<std::string>& addresses,
                                               std::uint64_t since) = 0;
  virtual global::Result<std::map<std::string, AccountBalance>> GetAccountBalances(
      const context::Context& c, const std::vector<std::string>& addresses) = 0;
  virtual global::Result<std::uint64_t> GetCurrentEpoch(const context::Context& c) = 0;
  virtual global::Result<std::string> GetStakeAuthority(const context::Context& c, const std::string& account) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Symbol() const = 0;
  struct Validation {
    bool valid = false;
    /// "stakeAccount", "authority", "unknown" or "invalid".
    std::string kind;
  };
  virtual global::Result<Validation> ValidateAddress(const context::Context& c, const std::string& address) = 0;
};
using StakingProviderFactory = std::function<std::unique_ptr<StakingProvider>(const ProviderOpts&)>;

/// What a coin cost in a quote currency at a time.
class PriceProvider {
 public:
  virtual ~PriceProvider() = default;
  /// ErrNoPriceData when there is no candle for `t` at `granularity_s`.
  virtual global::Result<decimal::Decimal> FetchPriceAt(const context::Context& c, const std::string& base,
                                                        const std::string& quote, const global::Time& t,
                                                        std::int64_t granularity_s) = 0;
  virtual std::string Name() const = 0;
};
using PriceProviderFactory = std::function<std::unique_ptr<PriceProvider>()>;

/// "no price data available at this granularity"; compare by identity.
extern const global::Error ErrNoPriceData;

/// A name-to-factory map under a read-write lock; a later registration of a
/// name replaces the earlier one. Factories run outside the lock.
template <class Factory>
class Registry {
 public:
  void Register(const std::string& name, Factory f) {
    std::unique_lock lk(mu_);
    factories_[name] = std::move(f);
  }
  std::optional<Factory> Get(const std::string& name) const {
    std::shared_lock lk(mu_);
    auto it = factories_.find(name);
    if (it == factories_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory> factories_;
};
using ProviderRegistry = Registry<StakingProviderFactory>;
using PriceRegistry = Registry<PriceProviderFactory>;

/// The process-wide chain providers ("solana" comes with the dashboard's
/// set-up) and price providers ("coinbase" from the start).
ProviderRegistry& ChainProviders();
PriceRegistry& PriceProviders();

/// The granularities tried, finest first, in seconds.
inline constexpr std::int64_t kGranularities[] = {60, 300, 900, 3600, 21600, 86400};

struct ResolvedPrice {
  decimal::Decimal price;
  std::int64_t granularity_s = 0;
};
/// The price at `t` from the finest granularity that has one. A missing
/// candle moves on silently; any other failure is logged as a warning and
/// moves on; nothing at all fails with "no price data found across all
/// granularities for %s-%s at %v".
global::Result<ResolvedPrice> ResolvePrice(const context::Context& c, PriceProvider& p, const std::string& base,
                                           const std::string& quote, const global::Time& t);

/// The settings store the tracker's setting lives in: the dashboard's.
inline constexpr std::string_view kSettingsAppID = "brimel_dashboard";
/// The Coinbase Exchange API base URL the candle provider asks (global,
/// app "brimel_dashboard").
inline constexpr conf::TextKey kCoinbaseBaseURL{"staking.coinbase.baseURL", "https://api.exchange.coinbase.com"};

/// Close prices of the exchange's public candles, cached per candle for the
/// provider's life. The cache lock is never held across a request.
class CoinbasePriceProvider : public PriceProvider {
 public:
  CoinbasePriceProvider(std::string base_url, ratelimit::Client client);
  global::Result<decimal::Decimal> FetchPriceAt(const context::Context& c, const std::string& base,
                                                const std::string& quote, const global::Time& t,
                                                std::int64_t granularity_s) override;
  std::string Name() const override { return "coinbase"; }

 private:
  const std::string base_url_;
  const ratelimit::Client client_;
  std::mutex mu_;
  std::map<std::string, decimal::Decimal> cache_;
};
/// The base URL from the setting (its default when empty), a client of
/// component "staking/coinbase" with a 15-second time-out, an empty cache.
std::unique_ptr<PriceProvider> NewCoinbasePriceProvider();

struct State;
/// Installs the registries (with "coinbase") and the sync coordination for
/// the owner's lifetime.
global::Installed<State> InstallState();
State& CurrentState();

}  // namespace dashboard::staking
