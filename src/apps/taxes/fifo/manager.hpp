#pragma once
// The FIFO books of one report plugin instance: one engine per account and
// asset, saved and restored as one JSON array. No lock: the plugin host runs
// one call of an instance at a time.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/taxes/fifo/fifo.hpp"
#include "global/error.hpp"

namespace fifo {

/// One book of the saved state.
struct EngineSnapshot {
  std::string Account;
  std::string Asset;
  std::vector<Lot> Lots;
  static void Describe(rec::Record<EngineSnapshot>& r);
};

class FIFOManager {
 public:
  /// The key of a book: the account, a NUL byte and the asset, as sent.
  static std::string BookKey(std::string_view account, std::string_view asset);

  /// The book of `account` and `asset`, created empty when missing.
  Engine& Book(const std::string& account, const std::string& asset);
  /// Drops every book.
  void Reset() { engines_.clear(); }
  /// The saved state: [{"account","asset","lots"}] for every book that holds
  /// a lot; [] without any.
  global::Result<std::string> Serialize() const;
  /// Replaces every book with those of `state`; a state that does not decode
  /// leaves the books as they were. The later of two books of the same
  /// account and asset wins.
  global::Error Restore(std::string_view state);
  std::size_t Books() const { return engines_.size(); }

 private:
  std::unordered_map<std::string, Engine> engines_;
};

}  // namespace fifo
