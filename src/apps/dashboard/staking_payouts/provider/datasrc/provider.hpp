#pragma once
// The Solana stake provider: it sends named commands through one of the
// user's data-source connections (a Solana data-source plugin answers them)
// and turns the answers into the tracker's records.
//
//   auto p = dsprovider::Provider(conn_id);
//   auto fetched = p.FetchPayouts(c, {account}, last_epoch);

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/dashboard/staking_payouts/providers.hpp"
#include "global/json.hpp"

namespace dashboard::staking::dsprovider {

/// The Base58 alphabet (no 0, O, I or l).
inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

/// 32 to 44 characters, all of the Base58 alphabet: the form of a Solana
/// address. Checked before any command is sent.
bool IsAddressForm(std::string_view address);

/// True when the failure reads as a rate limit ("429", "too many requests",
/// "rate limit", in any case); false for no failure.
bool IsTransientError(const global::Error& err);

class Provider : public StakingProvider {
 public:
  explicit Provider(std::uint64_t connection_id) : connection_id_(connection_id) {}

  std::uint8_t Decimals() const override { return 9; }
  global::Result<Discovery> DiscoverAccounts(const context::Context& c, const std::string& wallet) override;
  global::Result<Fetched> FetchPayouts(const context::Context& c, const std::vector<std::string>& addresses,
                                       std::uint64_t since) override;
  global::Result<std::map<std::string, AccountBalance>> GetAccountBalances(
      const context::Context& c, const std::vector<std::string>& addresses) override;
  global::Result<std::uint64_t> GetCurrentEpoch(const context::Context& c) override;
  global::Result<std::string> GetStakeAuthority(const context::Context& c, const std::string& account) override;
  std::string Name() const override { return "solana"; }
  std::string Symbol() const override { return "SOL"; }
  /// Never fails: a malformed address is (false, "invalid") with no
  /// command sent; a failed look-up is (true, "unknown").
  global::Result<Validation> ValidateAddress(const context::Context& c, const std::string& address) override;

 private:
  global::Result<json::Value> Request(const std::string& command, json::Value params) const;
  global::Result<global::Time> BlockTime(std::uint64_t slot) const;

  const std::uint64_t connection_id_;
};

/// The factory the dashboard registers as "solana".
StakingProviderFactory Factory();

}  // namespace dashboard::staking::dsprovider
