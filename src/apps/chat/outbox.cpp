#include "apps/chat/outbox.hpp"

#include "apps/chat/internal/log.hpp"
#include "clk/clock.hpp"

namespace chat {
namespace {

using internal::Log;

// Waits for one token of the shared bucket; false when stopped.
bool TakeTurn(concurrency::TokenBucket& pace, const clk::Clock& clock, std::stop_token st) {
  auto turn = pace.Reserve();
  if (!turn.Ok()) return false;
  const auto wait = turn.DelayFrom(clock.Now());
  if (wait <= clk::Duration::zero()) return true;
  if (clock.SleepFor(wait, st)) return true;
  turn.Cancel();
  return false;
}

}  // namespace

global::Error QueueOutbox(const db::DB& h, ChatOutboxEntry& e) {
  e.CreatedAt = global::Time::Now().UTC();
  e.ExpiresAt = e.CreatedAt.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(kOutboxTTL));
  if (auto err = h.Insert(e)) {
    Log().Errorf("Chat outbox: failed to queue entry: %v", err);
    return err;
  }
  return {};
}

global::Error DeleteOutboxForMessage(const db::DB& h, std::uint64_t user_id, std::uint64_t msg_id, bool is_dm) {
  auto n = h.Exec("DELETE FROM chat_outbox WHERE user_id = ? AND msg_id = ? AND is_dm = ?", {user_id, msg_id, is_dm});
  return n.ok() ? global::Error{} : n.error();
}

OutboxFlushStats FlushOutbox(const db::DB& h, concurrency::TokenBucket& pace, const clk::Clock& clock,
                             std::stop_token st, std::uint64_t user_id, std::string_view server_id,
                             const OutboxRouter& route, OutboxFlushScope scope, OutboxTurns turns) {
  OutboxFlushStats stats;
  auto batch = h.Find<ChatOutboxEntry>("user_id = ? AND expires_at > ? AND server_id = ? AND is_dm = ?",
                                       {user_id, global::Time::Now().UTC(), std::string(server_id), false},
                                       {.order = "id ASC"});
  if (!batch.ok()) {
    Log().Errorf("Chat outbox: failed to load flush batch: %v", batch.error());
    return stats;
  }
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const ChatOutboxEntry& e = (*batch)[i];
    if (scope == OutboxFlushScope::kNotHandedOver && e.MsgID != 0) {
      auto row = h.First<ChatMessage>("id = ?", {e.MsgID});
      if (row.ok() && row->Status != "pending") continue;
    }
    if (turns == OutboxTurns::kNoWait) {
      if (!pace.AllowN(clock.Now(), 1)) {
        stats.deferred = static_cast<int>(batch->size() - i);
        break;
      }
    } else if (!TakeTurn(pace, clock, st)) {
      break;
    }
    // A refused entry ends the pass: the ones after it wait with it, so a
    // connection that comes up meanwhile never carries a later envelope
    // ahead of an earlier one.
    if (!route(e)) {
      stats.kept = static_cast<int>(batch->size() - i);
      break;
    }
    ++stats.sent;
    if (e.MsgID == 0) continue;
    auto row = h.First<ChatMessage>("id = ?", {e.MsgID});
    if (!row.ok()) {
      if (!row.error().Is(global::errs::kNotFound)) {
        Log().Errorf("Chat outbox: load message %d: %v", e.MsgID, row.error());
        continue;
      }
      if (auto n = h.Exec("DELETE FROM chat_outbox WHERE id = ?", {e.ID}); n.ok()) ++stats.removed;
      continue;
    }
    if (row->HostSeq && *row->HostSeq > 0) {
      if (auto err = DeleteOutboxForMessage(h, user_id, e.MsgID, false)) {
        Log().Errorf("Chat outbox: delete entries of message %d: %v", e.MsgID, err);
      } else {
        ++stats.removed;
      }
      continue;
    }
    if (row->Status == "pending") {
      if (auto n = h.Exec("UPDATE chat_messages SET status = ? WHERE id = ? AND status = ?",
                          {"delivered", e.MsgID, "pending"});
          !n.ok()) {
        Log().Errorf("Chat outbox: mark message %d delivered: %v", e.MsgID, n.error());
      }
    }
  }
  return stats;
}

global::Result<int> SweepExpiredOutbox(const db::DB& h, global::Time now, const OutboxFailedNotice& failed) {
  auto expired = h.Find<ChatOutboxEntry>("expires_at <= ?", {now.UTC()}, {.order = "id ASC"});
  if (!expired.ok()) {
    Log().Errorf("Chat outbox: sweep load failed: %v", expired.error());
    return expired.error();
  }
  int removed = 0;
  for (const ChatOutboxEntry& e : *expired) {
    // A direct message's row lives in the DM table; the entry goes either
    // way.
    if (e.IsDM && e.MsgID != 0) {
      if (auto n = h.Exec("UPDATE chat_dm_messages SET status = ? WHERE id = ? AND status = ?", {"failed", e.MsgID, "pending"});
          !n.ok()) {
        Log().Errorf("Chat outbox: fail DM %d: %v", e.MsgID, n.error());
      }
    }
    if (!e.IsDM && e.MsgID != 0) {
      auto n = h.Exec("UPDATE chat_messages SET status = ? WHERE id = ? AND status = ?", {"failed", e.MsgID, "pending"});
      if (!n.ok()) {
        Log().Errorf("Chat outbox: fail message %d: %v", e.MsgID, n.error());
      } else if (*n > 0 && failed) {
        failed(e.UserID, e.ServerID, e.ChannelID);
      }
    }
    if (auto n = h.Exec("DELETE FROM chat_outbox WHERE id = ?", {e.ID}); !n.ok()) {
      Log().Errorf("Chat outbox: delete expired entry %d: %v", e.ID, n.error());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace chat
