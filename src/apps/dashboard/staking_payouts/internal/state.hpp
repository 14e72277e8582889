#pragma once
// The tracker's process-wide state: the two registries, the sync passes'
// coordination and the cancel functions of the widgets being synced.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "concurrency/worker_pool.hpp"

#include "apps/dashboard/staking_payouts/providers.hpp"
#include "global/error.hpp"

namespace dashboard::staking {

/// One sync pass that requests wait for or join.
struct PendingPass {
  bool done = false;
  global::Error err;
  /// Requests that joined without a thread of their own: called with the
  /// pass's outcome once it ended.
  std::vector<std::function<void(const global::Error&)>> joined;
};

struct State {
  State() { prices.Register("coinbase", [] { return NewCoinbasePriceProvider(); }); }

  ProviderRegistry chains;
  PriceRegistry prices;

  // Passes never overlap: `running` is the sync lock. At most one pass
  // waits behind the running one (`waiting`); later requests join it.
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  bool running = false;
  std::shared_ptr<PendingPass> waiting;

  /// The background work the routes start (syncs, discoveries).
  concurrency::WorkerPool pool{4, 64};

  std::mutex cancel_mu;
  std::map<std::uint64_t, std::function<void()>> cancels;
};

}  // namespace dashboard::staking
