#pragma once
// A data source that stands in for a Solana data-source plugin: it answers
// "getEpochInfo", "getInflationReward", "getBlockTime", "getAccountInfo"
// and "getProgramAccounts" from a script the test fills.
//
//   auto chain = std::make_shared<testedition::FakeSolanaScript>();
//   chain->epoch = 12;
//   chain->Reward(10, "Stake1...", 5'000'000'000, 4200);   // epoch, account, lamports, slot
//   registry.RegisterBuiltIn("fake_solana", testedition::FakeSolanaFactory(chain), ...);

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "datasrc/core/datasource.hpp"
#include "datasrc/manager.hpp"

namespace testedition {

struct FakeSolanaScript {
  std::mutex mu;
  /// "getEpochInfo" answers {"epoch": epoch}; with `omit_epoch` {} instead.
  std::uint64_t epoch = 0;
  bool omit_epoch = false;
  /// Reward entries by epoch and stake account; an account without one
  /// gets null in the answer list.
  std::map<std::uint64_t, std::map<std::string, json::Value>> rewards;
  /// "getInflationReward" of that epoch fails with the text.
  std::map<std::uint64_t, std::string> reward_failures;
  /// Block times by slot (Unix seconds); a slot without one fails.
  std::map<std::uint64_t, std::int64_t> block_times;
  /// "getAccountInfo" answers by address (null when absent); addresses in
  /// `account_failures` fail.
  std::map<std::string, json::Value> accounts;
  std::set<std::string> account_failures;
  /// "getProgramAccounts" answers by wallet (empty list when absent);
  /// wallets in `discovery_failures` fail with the text.
  std::map<std::string, json::Value> program_accounts;
  std::map<std::string, std::string> discovery_failures;
  /// When not 0, "getInflationReward" of this epoch waits until `release`
  /// is set; `slow_waiting` counts the callers parked there.
  std::uint64_t slow_epoch = 0;
  std::atomic<bool> release{false};
  std::atomic<int> slow_waiting{0};
  /// Every command seen, in order.
  std::vector<datasrc::core::Command> seen;

  /// A reward of `lamports` for `account` in `epoch`, effective at `slot`.
  void Reward(std::uint64_t epoch_no, const std::string& account, std::uint64_t lamports, std::uint64_t slot,
              std::uint64_t post_balance = 0);
  /// A delegated stake account of `staker` holding `lamports`.
  static json::Value StakeAccount(const std::string& staker, std::uint64_t lamports,
                                  const std::string& activation = "0",
                                  const std::string& deactivation = "18446744073709551615");
  /// The names of the commands seen, in order.
  std::vector<std::string> Names();
  void Clear();
};

datasrc::core::DataSourceFactory FakeSolanaFactory(std::shared_ptr<FakeSolanaScript> script);

/// Appends a registrar that offers the fake as built-in service
/// "fake_solana" (category "blockchain"), returning its script.
std::shared_ptr<FakeSolanaScript> OfferFakeSolana(std::vector<datasrc::BuiltinRegistrar>& registrars);
/// The same with the caller's own script, for a served test that scripts the chain.
void OfferFakeSolana(std::vector<datasrc::BuiltinRegistrar>& registrars, std::shared_ptr<FakeSolanaScript> script);

}  // namespace testedition
