#pragma once
// FIFO lot books: the acquisition lots of one asset in one account,
// consumed first in, first out. A disposal reports, per lot touched, the
// quantity taken, its cost and fee (unit values times the quantity, exact)
// and the whole UTC calendar days it was held; a move takes quantity out
// with its acquisition moment and unit cost unchanged, for the caller to add
// to the receiving book. Nothing here rounds or divides.
//
//   fifo::Engine book("Kraken", "BTC");
//   book.AddLot({.ID = "L1", .Ts = t1, .Amount = one, .Remaining = one, .CostBasis = c});
//   fifo::DisposalResult r = book.Dispose(t2, half);
//
// Adds in time order append; a lot that comes late is inserted after every
// lot of the same or an earlier moment (binary search), so lots of equal
// moments keep the order in which they came. Consumption advances a head
// index instead of erasing, and the consumed prefix is dropped once it is
// half the list: both are amortised O(1) per lot. The lots sit in a deque:
// a growing book adds blocks instead of moving every lot into a buffer
// twice the size, so a long run touches each lot's memory once (fresh
// pages cost a fault each on first touch). An engine has no lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace fifo {

using Decimal = types::SqlDecimal;

/// One acquisition. `CostBasis` and `Fee` are per unit.
struct Lot {
  std::string ID;
  global::Time Ts;
  std::string Account;
  std::string Asset;
  Decimal Amount;
  Decimal Remaining;
  Decimal CostBasis;
  Decimal Fee;
  json::Value Metadata;  // null: none
  /// A deep copy whose metadata went through its JSON text: numbers come
  /// back as floating-point values; metadata that cannot be encoded is
  /// dropped.
  Lot Clone() const;
  static void Describe(rec::Record<Lot>& r);
};

/// One lot's part in a disposal.
struct LotMatch {
  std::string LotID;
  global::Time LotTs;
  Decimal Amount;
  Decimal CostBasis;
  Decimal Fee;
  std::int64_t HoldingDays = 0;
  static void Describe(rec::Record<LotMatch>& r);
};

struct DisposalResult {
  std::vector<LotMatch> Matches;  // in consumption order
  Decimal MatchedAmount;
  Decimal UnmatchedAmount;
  static void Describe(rec::Record<DisposalResult>& r);
};

struct MoveLotsResult {
  std::vector<Lot> Moved;  // the new lots of the receiving account, in consumption order
  Decimal MovedAmount;
  Decimal Shortfall;
};

/// Whole days from the start of the acquisition's UTC day to the start of
/// the disposal's UTC day; 0 when the disposal day comes first.
std::int64_t HoldingDays(const global::Time& acquired, const global::Time& disposed);

class Engine {
 public:
  Engine() = default;
  Engine(std::string account, std::string asset) : account_(std::move(account)), asset_(std::move(asset)) {}

  const std::string& Account() const { return account_; }
  const std::string& Asset() const { return asset_; }

  /// Stores a copy of `lot` stamped with the book's account and asset, after
  /// every lot of the same or an earlier moment. Nothing is checked: a lot
  /// of zero or less stays until the next Dispose or MoveLots.
  void AddLot(const Lot& lot);
  /// The same for a lot the caller hands over: its metadata still goes
  /// through its JSON text, as a copy's would.
  void AddLot(Lot&& lot);
  /// Takes up to `amount` from the oldest lots. Zero or less touches nothing.
  DisposalResult Dispose(const global::Time& ts, const Decimal& amount);
  /// Takes up to `amount` out for `target`: the parts keep their ID, moment,
  /// unit cost, fee and metadata; Amount = Remaining = the quantity taken.
  MoveLotsResult MoveLots(const std::string& target, const Decimal& amount);
  /// Copies of the lots in book order, whatever their remaining quantity.
  std::vector<Lot> Lots() const;
  /// Replaces the book with copies of `lots`, stamped and stable-sorted by
  /// moment; nothing is recomputed or cleaned up.
  void RestoreLots(const std::vector<Lot>& lots);
  /// The sum of the remaining quantities.
  Decimal Balance() const;
  /// Number of lots in the book.
  std::size_t Size() const { return lots_.size() - head_; }

 private:
  // Walks from the head taking up to `amount`; `take` sees each part.
  // A lot as the book keeps it: its account and asset are the book's, and
  // are put on the copies handed out.
  struct Held {
    std::string ID;
    global::Time Ts;
    Decimal Amount;
    Decimal Remaining;
    Decimal CostBasis;
    Decimal Fee;
    json::Value Metadata;
  };
  static Held Keep(Lot&& lot);
  Lot Out(const Held& h) const;

  // Walks from the head taking up to `amount`; `take` sees each part.
  template <class Take>
  Decimal Consume(const Decimal& amount, Take&& take);
  // Drops every lot with nothing remaining.
  void Compact();

  std::string account_;
  std::string asset_;
  std::deque<Held> lots_;
  std::size_t head_ = 0;        // lots before it are consumed
  std::size_t non_positive_ = 0;  // lots past the head that entered with zero or less
};

}  // namespace fifo
