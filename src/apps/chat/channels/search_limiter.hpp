#pragma once
// The per-user rate limiter of message searches: the searches of one
// channel's list (and of a DM's, and a member's back-fill), and the
// server-wide search.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "concurrency/token_bucket.hpp"

namespace chat {

/// A token bucket per key (the local user id, or a member's row id), at
/// most kMaxKeys (full, idle buckets go first). Thread-safe.
class SearchLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 4096;
  SearchLimiter(double rps, int burst) : rps_(rps), burst_(burst) {}
  bool Allow(std::uint64_t key);
  std::int64_t Allowed() const { return allowed_.load(); }
  std::int64_t Rejected() const { return rejected_.load(); }

 private:
  const double rps_;
  const int burst_;
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<concurrency::TokenBucket>> buckets_;
  std::atomic<std::int64_t> allowed_{0}, rejected_{0};
};

}  // namespace chat
