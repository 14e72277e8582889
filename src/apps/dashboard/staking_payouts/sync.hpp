#pragma once
// The staking tracker's engine: the hourly sync of every staking widget's
// stake accounts (fetch new rewards, value them at the price of their time,
// store each once, announce them, tell the owner's browsers) and the hourly
// discovery of stake accounts under tracked wallets.
//
// Passes never overlap. A sync asked for while one runs waits behind it; at
// most one pass waits, and later requests join that one and end with it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/dashboard/staking_payouts/records.hpp"
#include "conf/setting.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "scheduler/scheduler.hpp"

namespace dashboard::staking {

inline constexpr std::string_view kSyncTaskID = "staking-payouts-sync";
inline constexpr std::string_view kDiscoveryTaskID = "staking-authority-discovery";
inline constexpr std::string_view kHourly = "0 0 * * * *";
inline constexpr std::string_view kPayoutsUpdatedEvent = "staking-payouts-updated";

/// The tracker's one setting (the Coinbase base URL), global and advanced.
std::vector<conf::Setting> SettingDefinitions();

/// Declares the setting and registers the two hourly tasks (creating each
/// only when the scheduler does not hold it yet).
void StartMonitoring();

/// One stake account to sync and its wallet (may be empty).
struct AccountToSync {
  std::string Address;
  std::string Authority;
};
/// The stake accounts a widget tracks: its "account" entries (an earlier
/// one wins) and every account last discovered under its "authority"
/// wallets (the wallet then wins over an "account" entry's authority).
std::vector<AccountToSync> ResolveAccountsToSync(const db::DB& h, std::uint64_t user_id,
                                                 const StakingPayoutsWidgetConfig& cfg);

/// A full sync pass over every staking widget of every user, behind the
/// one running (see above). Fails only when the widgets cannot be read.
global::Error ProcessSync(const context::Context& c, const std::string& task_id, const scheduler::TaskData& data);
/// Discovers the stake accounts under every tracked wallet; a new account
/// starts its sync after its activation epoch.
global::Error ProcessDiscovery(const context::Context& c, const std::string& task_id,
                               const scheduler::TaskData& data);

/// Runs a full pass in the background, within 300 seconds, and calls
/// `done` with its outcome. When a pass already waits behind the running
/// one, the request joins it (no thread of its own) and ends with it.
void RequestSync(std::function<void(const global::Error&)> done);

/// Cancels the sync of that widget when one is running; else nothing.
void CancelWidgetSync(std::uint64_t widget_id);

/// Whether `user_id` owns the data-source connection.
bool OwnsConnection(std::uint64_t user_id, std::uint64_t connection_id);

}  // namespace dashboard::staking
