#pragma once
// The small store operations on the sync and authority state tables and
// the payout check, on a database handle (the main database in the server).

#include <cstdint>
#include <string>

#include "apps/dashboard/staking_payouts/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace dashboard::staking {

/// Creates or updates the three tables (a failure is fatal, as for every table).
void EnsureTables(const db::DB& h);

/// The row of (user, chain, address); a missing row is an error.
global::Result<SyncState> GetSyncState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                       const std::string& address);
/// Overwrites the row's authority, epochs and sync time (now); inserts a
/// new row when the read fails for any reason.
global::Error UpsertSyncState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                              const std::string& address, const std::string& authority, std::uint64_t last_epoch,
                              std::uint64_t last_slot);
global::Result<AuthorityState> GetAuthorityState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                                 const std::string& authority);
global::Error UpsertAuthorityState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                   const std::string& authority, const JSONMap& discovered);
/// Whether this user already stored the reward.
global::Result<bool> HasPayout(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                               const std::string& address, const std::string& tx_hash);

}  // namespace dashboard::staking
