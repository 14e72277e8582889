#pragma once
// Edits and deletes of channel messages: what they change in the stored
// rows, the reply and whiteboard look-ups a delete needs, and the saved
// state of a target that lets a change the host refused be undone.
//
// A change is made on the local row first and then travels as an envelope
// of kind "edit" or "delete" naming its target by position (the host
// number, else the author's). Every instance that receives it applies it
// to its own rows; a delete either leaves a tombstone (the row stays with
// an empty body and a deletion time) or removes the row.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/time.hpp"

namespace chat {

/// The text that length and content rules judge for an edit: the body's
/// non-empty "text", else the body when it is a non-empty JSON string,
/// else the raw body.
std::string EditDisplayText(std::string_view body);

/// The position a body's "replyTo" names: a JSON integer, or a JSON string
/// holding a signed decimal 64-bit number; nothing otherwise.
std::optional<std::int64_t> ReplyRefOf(std::string_view body);

/// The live, non-empty rows of the channel that reply to `pos`.
global::Result<std::int64_t> ChannelReplyCount(const db::DB& h, const std::string& channel, std::int64_t pos);

/// The live "whiteboard-op" rows of the channel whose body targets the
/// whiteboard at `pos`, in store order; empty on a store error.
std::vector<ChatMessage> LiveWhiteboardOpRowsFor(const db::DB& h, const std::string& channel, std::int64_t pos);

/// The candle blob id of a chart body ("candles"."blobId"); empty when the
/// body or its candles do not read.
std::string ChartCandleBlobID(const json::Value& chart);

/// The target of an edit or delete body ("targetSeq", a JSON integer).
std::optional<std::int64_t> TargetSeqOf(std::string_view body);

/// Whether `sender` may edit or delete the channel's message at the
/// body's "targetSeq": it wrote it or holds MANAGE_MESSAGES in the channel
/// (as the permissions stored here say). A missing target may not.
bool MayTouchMessage(const db::DB& h, const std::string& server, const std::string& channel,
                     const std::string& sender, std::string_view body);

/// Applies a verified edit: the rows at "targetSeq" get the new body (the
/// chart, whiteboard or article given, else "text" as it is) and an edit
/// time. A chart or whiteboard for a target of another kind, a missing
/// target or an unreadable body change nothing. True when rows changed.
/// The media blob ids a change took out of the message `message_id` (the
/// caller frees those no other live message names).
struct FreedMedia {
  std::vector<std::string> ids;
  std::uint64_t message_id = 0;
};
bool ApplyEdit(const db::DB& h, const std::string& channel, const SignedPayload& p, FreedMedia* freed = nullptr);

/// Applies a verified delete: the target and, for a whiteboard, its live
/// operation rows are removed ("hard") or left as tombstones. True when
/// the target changed.
bool ApplyDelete(const db::DB& h, const std::string& channel, const SignedPayload& p, FreedMedia* freed = nullptr);

/// A target as it was before an edit or delete of this instance went out.
struct TombstoneSnapshot {
  std::string ChannelID;
  std::int64_t TargetSeq = 0;
  std::string Kind, Body;
  std::optional<global::Time> EditedAt, DeletedAt;
  /// The whole target row, so that a removed row can be put back.
  std::optional<ChatMessage> Row;
  /// A whiteboard's live operation rows.
  std::vector<ChatMessage> OpRows;
};

/// The saved targets of edits and deletes under way, keyed by envelope id:
/// at most kCapacity (the oldest id goes first), kept in memory only.
/// Thread-safe; database work happens outside the lock.
class TombstoneSnapshots {
 public:
  static constexpr std::size_t kCapacity = 128;
  /// Stores the snapshot under the id (an empty id is ignored); a replaced
  /// id keeps its place in the eviction order.
  void Keep(const std::string& envelope_id, TombstoneSnapshot s);
  /// Reads the channel's row at `target_seq` (and a whiteboard's op rows)
  /// and keeps it; nothing when the row is missing.
  void KeepTarget(const db::DB& h, const std::string& envelope_id, const std::string& channel,
                  std::int64_t target_seq);
  /// Puts the saved state back (a removed row is inserted again) and
  /// forgets it. False when nothing was saved under the id or the target
  /// could not be restored.
  bool Restore(const db::DB& h, const std::string& envelope_id);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TombstoneSnapshot> by_id_;
  std::deque<std::string> order_;
};

}  // namespace chat
