#pragma once
// Positions of channel messages. A channel has two counters in
// "chat_seq_counters": the senders' numbers on this instance under
// "sender:" and the channel id, and, on the hosting instance, the host's
// numbers under the bare channel id. Both hold the number handed out last
// and never hand out one at or below what the channel already stores, so a
// lost counter row cannot repeat a position.
//
// The host remembers for a day which envelope ids it numbered, so a copy
// that arrives again (an outbox flush racing a reconnect) gets the number of
// the first and is not spread twice. Every counter read and write, and the
// lookup of an envelope id with the numbering after it, runs under the
// app's sequence lock `seq_mu`, which is held for nothing else.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/time.hpp"

namespace chat {

/// How long the host remembers a numbered envelope id.
inline constexpr auto kProcessedEnvelopeTTL = std::chrono::hours(24);
/// How often the app forgets the expired ones.
inline constexpr auto kEnvelopeSweepEvery = std::chrono::hours(6);

/// The id of an envelope: lower-case hex SHA-256 of the payload text, "|",
/// the sender's number in decimal, "|" and the send time as RFC 3339 text.
std::string EnvelopeID(std::string_view payload, std::int64_t seq, std::string_view sent_at);

/// The sender-side number for a new message of this instance in the
/// channel; 0 when the counter cannot be read or written (logged).
std::int64_t NextMessageSeq(std::mutex& seq_mu, const db::DB& h, std::string_view server_id,
                            std::string_view channel_id);

struct NumberedEnvelope {
  /// 0 when the channel's counter failed: the envelope was not numbered.
  std::int64_t host_seq = 0;
  /// The id was numbered before; host_seq is the number it got then.
  bool duplicate = false;
};

/// The host's number for an envelope of `sender` in the channel. With an
/// envelope id, a repeat of the same sender's envelope in the same channel
/// gets the first number back; a new one is numbered and remembered.
/// `row_id` (a stored message row that is the envelope itself, or 0) is left
/// out when the channel's first number is derived from its stored history.
NumberedEnvelope DedupEnvelopeSeq(std::mutex& seq_mu, const db::DB& h, std::string_view server_id,
                                  std::string_view channel_id, std::string_view sender,
                                  std::string_view envelope_id, std::uint64_t row_id);

/// Forgets the numbered envelope ids that expired by `now`; returns how many.
global::Result<std::int64_t> PurgeProcessedEnvelopes(const db::DB& h, global::Time now);

}  // namespace chat
