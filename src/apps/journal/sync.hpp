#pragma once
// Keeping a user's journal equal to what the exchanges report: the trade
// history of every enabled sync account is listed through the data-source
// manager, new fills are stored, fills the venue no longer reports are
// removed, and the user's synced positions are rebuilt from all fills in one
// transaction; the order history is polled for the management timeline.
//
//   journal::Syncer s({.store = h, .screenshot_dir = dir});
//   s.StartRun(uid, accounts, on_error);   // queued; returns at once
//   s.InProgress(uid);                     // true while the run goes on
//
// Runs of one user are kept apart by the in-progress set alone; runs of
// different users go side by side on the syncer's own workers. Time comes
// from the clock handed in (clk::Default() unless given).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/journal/types/records.hpp"
#include "clk/clock.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "datasrc/core/connection.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace scheduler {
class Scheduler;
}

namespace journal {

inline constexpr std::string_view kTradeHistorySyncTaskID = "journal-trade-history-sync";
inline constexpr std::string_view kOrderEventSyncTaskID = "journal-order-event-sync";

/// One element of a venue's trade or order history page, with the fields
/// the journal reads (every value kept as the plugin wrote it, in text).
struct TradeRecord {
  std::string TxID;
  std::string OrderID;
  std::int64_t Timestamp = 0;  // Unix milliseconds
  std::string Symbol;
  std::string SymbolKey;
  std::string Base;
  std::string Quote;
  std::string Side;
  std::string Price;
  std::string Amount;
  std::string Fee;
  std::string FeeCurrency;
  std::string OrderType;
  std::string AssetType;
  std::string Account;
  bool IsDerivative = false;
  std::string ContractSize;
};

/// One page of a history listing.
struct TradePage {
  std::vector<TradeRecord> Records;
  std::string NextCursor;
  bool HasMore = false;
};

/// Reads the data of a history answer: {"records": [...], "nextCursor",
/// "hasMore"}. Numbers and texts are both accepted for the decimal fields.
/// Errors: "parse response: %s" for data of another shape.
global::Result<TradePage> ParseTradePage(const json::Value& data);

/// The fill a trade record of `account` stands for.
types::Execution mapTradeRecord(std::uint64_t user_id, const types::SyncAccount& account, std::uint64_t connection_id,
                                const TradeRecord& r, const global::Time& run_start);

/// The order event a record of the order history stands for; nullopt for
/// a record without an order ID.
std::optional<types::OrderEvent> tradeRecordToOrderEvent(std::uint64_t user_id, const types::SyncAccount& account,
                                                         const TradeRecord& r);

struct SyncPlan {
  std::vector<types::Execution> insert;
  std::vector<std::uint64_t> remove;  // stored fill IDs
  int skipped = 0;
};

/// What a listing changes among the stored fills of one account. Fetched
/// fills whose trade ID is stored, or that carry no trade ID and equal a
/// stored one without a trade ID in order ID, time, side, price and amount,
/// are skipped. Stored fills with a trade ID that the listing no longer
/// reports are removed, but only those inside the span the listing covers
/// (its oldest to its newest fill): an empty listing removes nothing, and a
/// venue that lists only recent history does not wipe the older fills.
SyncPlan planSourceExecutionSync(const std::vector<types::Execution>& stored,
                                 const std::vector<types::Execution>& fetched);

struct SyncCounts {
  int imported = 0;
  int skipped = 0;
  int removed = 0;
};

struct SyncerOptions {
  db::DB store;
  std::string screenshot_dir;
  conf::Config* cfg = nullptr;          // default: the app's settings
  const clk::Clock* clock = nullptr;    // default: clk::Default()
  std::size_t workers = 4;
  /// Runs waiting for a worker at most; a start beyond it is refused.
  std::size_t queue = 256;
};

class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  explicit Syncer(SyncerOptions o);
  /// Lets the runs under way finish.
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  /// The callbacks (holding the syncer weakly) and tasks "journal-order-event-sync" (every 60 s) and
  /// "journal-trade-history-sync" (every 15 minutes), both locking; the tasks
  /// are made with retries that wait on the syncer's clock, and the error
  /// of the last try is returned.
  global::Error RegisterSchedulerJobs(scheduler::Scheduler* s);

  /// The scheduled task: starts a run for every user with enabled accounts
  /// whose sync interval has passed since the run this task last started
  /// for them. Returns the users started, without waiting for their runs.
  global::Result<std::vector<std::uint64_t>> runScheduledSyncForAllUsers(const context::Context& c);
  /// All of the user's enabled accounts.
  global::Error runSync(const context::Context& c, std::uint64_t user_id);
  /// One run over `accounts` in their order, then the rebuild. An account
  /// that fails (its connection gone, the venue refusing) is skipped and
  /// the run goes on: "journal-sync-completed" then lists it under
  /// "failed" ({"accountId", "account", "error"}; absent when none failed)
  /// and the run's job ends needing attention, naming it.
  global::Error runSyncAccounts(const context::Context& c, std::uint64_t user_id,
                                const std::vector<types::SyncAccount>& accounts);
  /// Queues runSyncAccounts (or runSync when `accounts` is empty) on the
  /// syncer's workers with a context no request ends; a failure goes to
  /// `on_error`. False when the queue is full or a run of the user is
  /// already waiting for a worker.
  bool StartRun(std::uint64_t user_id, std::optional<std::vector<types::SyncAccount>> accounts,
                std::function<void(const global::Error&)> on_error);
  bool InProgress(std::uint64_t user_id) const;
  /// No run queued or under way.
  bool Idle() const { return active_.load() == 0; }

  global::Result<SyncCounts> syncConnection(const context::Context& c, std::uint64_t user_id,
                                            const global::Time& run_start, const types::SyncAccount& account,
                                            const datasrc::core::Connection& conn, std::int64_t* newest);
  global::Result<std::vector<types::SyncAccount>> loadSyncAccounts(std::uint64_t user_id, bool enabled_only) const;
  /// Rebuilds the user's synced positions in one transaction, then flags
  /// long-held open positions.
  global::Error rebuildPositions(std::uint64_t user_id);
  global::Error rebuildPositionsTx(const db::DB& tx, std::uint64_t user_id, std::vector<std::string>* files);
  void applyAutoExclusion(std::uint64_t user_id);
  /// The base-currency result of closed positions whose quote is another
  /// currency: the quote result times the one-minute close of quote/base at
  /// the close time on the user's price-conversion connection (one of the
  /// user's own); without that connection or candle it stays 0.
  void convertRealizedBase(const context::Context& c, std::uint64_t user_id);

  // Order events.
  global::Error runOrderSyncForAllUsers(const context::Context& c);
  global::Error syncOrderEventsForUser(const context::Context& c, std::uint64_t user_id);
  global::Result<int> syncOrderEventsForAccount(const context::Context& c, std::uint64_t user_id,
                                                const global::Time& window_start, const types::SyncAccount& account,
                                                const datasrc::core::Connection& conn);
  /// Links the event to the most recently opened position of its label and
  /// symbol that was open at its time or closed at most 24 hours before.
  void associateOrderEventToPosition(types::OrderEvent& e);

 private:
  global::Time Now() const;
  bool TryBegin(std::uint64_t user_id);
  void End(std::uint64_t user_id);

  db::DB store_;
  std::string screenshot_dir_;
  conf::Config* cfg_;
  const clk::Clock* clock_;
  mutable std::mutex mu_;
  std::set<std::uint64_t> in_progress_;
  std::set<std::uint64_t> queued_;  // users with a run waiting for a worker
  std::mutex last_sync_mu_;
  std::map<std::uint64_t, global::Time> last_sync_at_;
  std::atomic<int> active_{0};
  std::unique_ptr<concurrency::WorkerPool> pool_;
};

/// The longest failure text of one account a run reports (bytes, before
/// the "..." that marks a cut).
inline constexpr std::size_t kMaxSyncFailureText = 300;

/// An account's failure as a run reports it: every occurrence of each of
/// `secrets` (the connection's secret settings) replaced by the secret
/// mask, control characters by spaces, and a text longer than
/// kMaxSyncFailureText cut there (at a character's start) with "...".
std::string SyncFailureText(std::string_view text, const std::vector<std::string>& secrets);

/// A rendered start time for history commands: RFC 3339 with seconds and
/// the local zone's numeric offset ("Z" for UTC).
std::string HistoryStartTime(std::int64_t unix_ms);

}  // namespace journal
