#include "apps/dashboard/staking_payouts/store.hpp"

#include "db/store.hpp"

namespace dashboard::staking {

void EnsureTables(const db::DB& h) {
  db::EnsureTable<StakingPayout>(&h);
  db::EnsureTable<SyncState>(&h);
  db::EnsureTable<AuthorityState>(&h);
}

global::Result<SyncState> GetSyncState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                       const std::string& address) {
  return h.First<SyncState>("user_id = ? AND chain = ? AND address = ?", {user_id, chain, address});
}

global::Error UpsertSyncState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                              const std::string& address, const std::string& authority, std::uint64_t last_epoch,
                              std::uint64_t last_slot) {
  auto row = GetSyncState(h, user_id, chain, address);
  if (!row.ok()) {
    SyncState s{.UserID = user_id,
                .Chain = chain,
                .Address = address,
                .Authority = authority,
                .LastEpoch = last_epoch,
                .LastSlot = last_slot,
                .LastSyncTime = global::Time::Now().UTC()};
    return h.Insert(s);
  }
  row->Authority = authority;
  row->LastEpoch = last_epoch;
  row->LastSlot = last_slot;
  row->LastSyncTime = global::Time::Now().UTC();
  return h.Save(*row);
}

global::Result<AuthorityState> GetAuthorityState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                                 const std::string& authority) {
  return h.First<AuthorityState>("user_id = ? AND chain = ? AND authority = ?", {user_id, chain, authority});
}

global::Error UpsertAuthorityState(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                                   const std::string& authority, const JSONMap& discovered) {
  auto row = GetAuthorityState(h, user_id, chain, authority);
  if (!row.ok()) {
    AuthorityState s{.UserID = user_id,
                     .Chain = chain,
                     .Authority = authority,
                     .DiscoveredAccounts = discovered,
                     .LastDiscoveryTime = global::Time::Now().UTC()};
    return h.Insert(s);
  }
  row->DiscoveredAccounts = discovered;
  row->LastDiscoveryTime = global::Time::Now().UTC();
  return h.Save(*row);
}

global::Result<bool> HasPayout(const db::DB& h, std::uint64_t user_id, const std::string& chain,
                               const std::string& address, const std::string& tx_hash) {
  auto n = h.Count<StakingPayout>("user_id = ? AND chain = ? AND address = ? AND tx_hash = ?",
                                  {user_id, chain, address, tx_hash});
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace dashboard::staking
