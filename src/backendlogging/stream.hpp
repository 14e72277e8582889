#pragma once
// Live stream of stored log records to administrators' browsers: one
// subscription per user, each record sent as "backend-log-added" to the
// users whose subscription it passes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "backendlogging/writer.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace backendlogging {

/// The browser event of one stored record.
inline constexpr std::string_view kLogAddedEvent = "backend-log-added";

struct LogStreamSubscription {
  std::uint64_t UserID = 0;
  std::optional<global::Time> SinceTime;
  std::optional<std::uint64_t> SinceID;

  static void Describe(rec::Record<LogStreamSubscription>& r);
};

/// True when the record is strictly after the time filter (or there is
/// none) and its ID strictly above SinceID (or there is none).
bool ShouldSendToUser(const TerminalLogRecord& record, const LogStreamSubscription& sub);

/// The subscriptions by user, under one reader-writer lock. Thread-safe.
class Subscriptions {
 public:
  /// Delivers one record to one user; failures are ignored.
  using SendFn = std::function<void(std::uint64_t user_id, const TerminalLogRecord& record)>;

  explicit Subscriptions(SendFn send) : send_(std::move(send)) {}

  /// Stores the user's subscription, replacing an earlier one.
  void Subscribe(LogStreamSubscription sub);
  void Unsubscribe(std::uint64_t user_id);
  std::optional<LogStreamSubscription> Get(std::uint64_t user_id) const;
  std::size_t Size() const;

  /// Sends `record` to every user whose subscription it passes.
  void Broadcast(const TerminalLogRecord& record) const;

  /// Drops the subscriptions of users that `connected` does not list;
  /// `connected` is asked under the write lock.
  void DropDisconnected(const std::function<std::vector<std::uint64_t>()>& connected);

 private:
  const SendFn send_;
  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, LogStreamSubscription> subs_;
};

/// The process-wide subscriptions (those of the installed state).
Subscriptions& Stream();

/// Hands a stored record to the live stream of the installed state.
void BroadcastLogRecord(const TerminalLogRecord& record);

/// The sweep: drops subscriptions of users without a browser connection.
void CleanupDisconnectedSubscriptions();

}  // namespace backendlogging
