#include "apps/chat/sequence.hpp"

#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

using internal::Log;

// The highest position stored in the channel (0 for none), by the given
// expression, leaving out `row_id` when it is not 0.
global::Result<std::int64_t> Highest(const db::DB& h, const char* expr, std::string_view server_id,
                                     std::string_view channel_id, std::uint64_t row_id) {
  std::string sql = global::Sprintf("SELECT COALESCE(MAX(%s), 0) FROM chat_messages WHERE server_id = ? AND "
                                    "channel_id = ?",
                                    expr);
  db::Args args{std::string(server_id), std::string(channel_id)};
  if (row_id != 0) {
    sql += " AND id <> ?";
    args.emplace_back(row_id);
  }
  auto rows = h.Query(sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->rows[0][0].IsNull()) return std::int64_t{0};
  return rows->rows[0][0].Int();
}

// The channel's next host number; the caller holds the sequence lock.
std::int64_t NextHostSeqLocked(const db::DB& h, std::string_view server_id, std::string_view channel_id,
                               std::uint64_t row_id) {
  const std::string key(channel_id);
  auto counter = h.First<ChatSeqCounter>("channel_id = ?", {key});
  if (counter.ok()) {
    const std::int64_t next = counter->NextSeq + 1;
    if (auto n = h.Exec("UPDATE chat_seq_counters SET next_seq = ? WHERE channel_id = ?", {next, key}); !n.ok()) {
      Log().Errorf("Failed to bump seq counter for %s: %v", key, n.error());
      return 0;
    }
    return next;
  }
  if (!counter.error().Is(global::errs::kNotFound)) {
    Log().Errorf("Failed to load seq counter for %s: %v", key, counter.error());
    return 0;
  }
  auto highest = Highest(h, "COALESCE(host_seq, seq)", server_id, channel_id, row_id);
  if (!highest.ok()) {
    Log().Errorf("Failed to create seq counter for %s: %v", key, highest.error());
    return 0;
  }
  ChatSeqCounter row{.ChannelID = key, .NextSeq = *highest + 1};
  if (auto err = h.Insert(row)) {
    Log().Errorf("Failed to create seq counter for %s: %v", key, err);
    return 0;
  }
  return row.NextSeq;
}

}  // namespace

std::string EnvelopeID(std::string_view payload, std::int64_t seq, std::string_view sent_at) {
  std::string text;
  text.reserve(payload.size() + sent_at.size() + 24);
  text.append(payload).append("|").append(std::to_string(seq)).append("|").append(sent_at);
  return crypto::Sha256Hex(text);
}

std::int64_t NextMessageSeq(std::mutex& seq_mu, const db::DB& h, std::string_view server_id,
                            std::string_view channel_id) {
  const std::string key = "sender:" + std::string(channel_id);
  std::lock_guard lock(seq_mu);
  auto highest = Highest(h, "seq", server_id, channel_id, 0);
  if (!highest.ok()) {
    Log().Errorf("Failed to load message seq counter for %s: %v", channel_id, highest.error());
    return 0;
  }
  auto counter = h.First<ChatSeqCounter>("channel_id = ?", {key});
  if (!counter.ok() && !counter.error().Is(global::errs::kNotFound)) {
    Log().Errorf("Failed to load message seq counter for %s: %v", channel_id, counter.error());
    return 0;
  }
  std::int64_t next = *highest + 1;
  if (counter.ok() && counter->NextSeq > *highest) next = counter->NextSeq + 1;
  if (!counter.ok()) {
    ChatSeqCounter row{.ChannelID = key, .NextSeq = next};
    if (auto err = h.Insert(row)) {
      Log().Errorf("Failed to create message seq counter for %s: %v", channel_id, err);
      return 0;
    }
    return next;
  }
  if (auto n = h.Exec("UPDATE chat_seq_counters SET next_seq = ? WHERE channel_id = ?", {next, key}); !n.ok()) {
    Log().Errorf("Failed to bump message seq counter for %s: %v", channel_id, n.error());
    return 0;
  }
  return next;
}

NumberedEnvelope DedupEnvelopeSeq(std::mutex& seq_mu, const db::DB& h, std::string_view server_id,
                                  std::string_view channel_id, std::string_view sender,
                                  std::string_view envelope_id, std::uint64_t row_id) {
  std::lock_guard lock(seq_mu);
  if (!envelope_id.empty()) {
    auto seen = h.First<ChatProcessedEnvelope>(
        "envelope_id = ? AND server_id = ? AND channel_id = ? AND sender_pubkey = ?",
        {std::string(envelope_id), std::string(server_id), std::string(channel_id), std::string(sender)});
    if (seen.ok()) return {seen->HostSeq, true};
  }
  const std::int64_t host_seq = NextHostSeqLocked(h, server_id, channel_id, row_id);
  if (!envelope_id.empty() && host_seq > 0) {
    const global::Time now = global::Time::Now();
    ChatProcessedEnvelope record{.EnvelopeID = std::string(envelope_id), .ServerID = std::string(server_id),
                                 .ChannelID = std::string(channel_id), .SenderPubkey = std::string(sender),
                                 .HostSeq = host_seq, .CreatedAt = now,
                                 .ExpiresAt = now.Add(kProcessedEnvelopeTTL)};
    if (auto err = h.Insert(record)) Log().Errorf("Chat dedup: failed to record envelope %s: %v", envelope_id, err);
  }
  return {host_seq, false};
}

global::Result<std::int64_t> PurgeProcessedEnvelopes(const db::DB& h, global::Time now) {
  return h.Exec("DELETE FROM chat_processed_envelopes WHERE expires_at <= ?", {now});
}

}  // namespace chat
