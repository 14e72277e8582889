#pragma once
// The users' layout lists kept in memory, so that a list that has not
// changed is answered without the database. Bounded: past `capacity` users
// the one listed longest ago goes. Every write to a user's layouts drops
// that user's list; a list read from the database while some write was
// under way is not kept (it may already be old).

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace charts {

struct LayoutSummary;

class LayoutCache {
 public:
  using List = std::shared_ptr<const std::vector<LayoutSummary>>;

  explicit LayoutCache(std::size_t capacity);

  /// The user's kept list, now the most recently used; null when none is kept.
  List Get(std::uint64_t user_id);
  /// The stamp to hand to Put for a list read from the database from now on.
  std::uint64_t Stamp();
  /// Keeps the user's list read after `stamp` was taken, unless some list
  /// was dropped since.
  void Put(std::uint64_t user_id, List list, std::uint64_t stamp);
  /// Forgets the user's list; call after each write to the user's layouts.
  void Drop(std::uint64_t user_id);
  std::size_t Size();

 private:
  struct Entry {
    List list;
    std::list<std::uint64_t>::iterator at;  // place in `order_`
  };
  const std::size_t capacity_;
  std::mutex mu_;
  std::uint64_t drops_ = 0;
  std::list<std::uint64_t> order_;  // most recently used first
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace charts
