#pragma once
// Fills into positions. Fills are grouped by market (account label, symbol,
// asset type, asset address); each group's signed running quantity is
// followed through time: a position opens when it leaves zero and closes
// when it returns there, a fill that carries it through zero is split, and
// with a window a quick re-entry reopens the position that just closed.
// Pure computation: no store is read or written.
//
//   auto agg = journal::AggregateExecutions(fills, std::chrono::hours(24));
//   agg->positions[agg->assignments[i]]   // the position of fill i
//
// Sums are exact; every quotient keeps 16 fractional digits, a remainder of
// exactly one half rounded away from zero.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/journal/types/records.hpp"
#include "global/error.hpp"

namespace journal {

/// The market a fill belongs to.
struct AggregationKeyParts {
  std::string AccountLabel;
  std::string Symbol;
  std::string AssetType;
  std::string AssetAddress;
  /// The four joined with "|", empty fields included.
  std::string String() const;
};

/// One fill that carried a position through zero.
struct SplitExecution {
  int ExecutionIdx = 0;            // input position of the fill
  types::Decimal PrimaryAmount;    // the part that closed the old position
  types::Decimal SecondaryAmount;  // the part that opened the next one
  int SecondaryPositionIndex = 0;  // result index receiving the second part
  friend bool operator==(const SplitExecution&, const SplitExecution&) = default;
};

struct Aggregation {
  /// By key text ascending (bytes), within one key in opening order.
  std::vector<types::Position> positions;
  /// Per input fill: index into positions, or -1.
  std::vector<int> assignments;
  /// In processing order.
  std::vector<SplitExecution> splits;
};

/// A window of zero or less disables consolidation. Fails only when a
/// product leaves the decimal's exponent range.
global::Result<Aggregation> AggregateExecutions(const std::vector<types::Execution>& executions,
                                                std::chrono::nanoseconds window);

/// The 32 lower-case hexadecimal characters that identify a synced position
/// across rebuilds: the start of SHA-256 over "<key>|<opened at, Unix ns>".
std::string makeAggregationKey(const AggregationKeyParts& key, const global::Time& opened_at);

}  // namespace journal
