#pragma once
// Channel envelopes on a member instance: each relay client queues what its
// host sends (up to 256 waiting; one more is handled on the reader itself so
// the socket's keep-alive never waits on database and crypto work), makes
// sure it holds the envelope's channel key (three checks one second apart,
// fetching the key from the host between them), opens the envelope with the
// current key, a freshly fetched one or the retained previous generation,
// verifies that the named sender signed it, stores one row per instance and
// tells the user's browser.
//
// Rows of one channel are written one look-up-and-write at a time under the
// channel's store lock, so two local users receiving the same envelope end
// with one row.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/chat/edits.hpp"
#include "apps/chat/keyed_mutexes.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace chat {

inline constexpr int kEnvelopeKeyAttempts = 3;
inline constexpr auto kEnvelopeKeyRetryWait = std::chrono::seconds(1);
inline constexpr std::size_t kPreviewCodePoints = 80;

/// The key checks before an envelope is opened: up to three checks of
/// `usable`, with a fetch from the host after each failed one and `sleep`
/// (one second) before the second and third. Empty when a check passed,
/// else the last fetch error or, when the fetches succeeded, the last
/// check's error.
struct KeyRetry {
  std::function<global::Error()> usable;
  std::function<global::Error()> fetch;
  std::function<void(clk::Duration)> sleep;
};
global::Error EnsureEnvelopeKey(const KeyRetry& r);

/// "channel=%s blobId=%v" for a stored envelope, else "channel=%s hostSeq=%v".
std::string EnvelopeLogTag(const json::Value& frame, std::string_view channel_id);

/// A notification text cut to 80 code points: longer ones keep 79 and "…".
std::string PreviewText(std::string_view text);

/// Stores a verified received message under the channel's lock in `locks`:
/// the first row of the channel with the same host number (or, without
/// one, the same author number; with one, also an unnumbered row of the
/// same author and number) is updated with the new row's non-empty values,
/// else the row is inserted. Fails with "store message: %w".
global::Result<ChatMessage> StoreMessageLocally(const db::DB& h, KeyedMutexes& locks, std::string_view server_id,
                                                std::string_view channel_id, const SignedPayload& p,
                                                std::int64_t host_seq, std::string_view audience,
                                                std::string_view mentions = {});

/// The host's acknowledgement of an own message: the row of `sender` with
/// author number `client_seq` takes `host_seq` and becomes "delivered",
/// under the channel's lock in `locks` (a copy of the same message stored
/// meanwhile through another local member's connection or a history page
/// finds the row either still unnumbered or numbered, never in between);
/// then the outbox entries of `user_id` for that row end. False when no
/// such row is stored.
bool ApplyOwnSeqAck(const db::DB& h, KeyedMutexes& locks, std::uint64_t user_id, std::string_view server_id,
                    std::string_view channel_id, std::string_view sender, std::int64_t client_seq,
                    std::int64_t host_seq);

/// What processing needs of its relay client and of the app.
struct EnvelopeSink {
  db::DB h;
  KeyedMutexes* store_locks = nullptr;
  /// Where a received edit or delete saves its target first; may be null.
  TombstoneSnapshots* tombstones = nullptr;
  /// The handle patterns of mention capture; may be null (no mentions kept).
  MentionPatterns* mentions = nullptr;
  std::string server_id;
  std::uint64_t user_id = 0;
  /// Fetches the channel's key from the host and stores it.
  std::function<global::Error(const std::string& channel_id)> fetch_key;
  /// Writes a frame to the host on the client's connection (best effort).
  std::function<void(const json::Value& frame)> write_to_host;
  /// Pushes a browser event to the client's user.
  std::function<void(std::string_view event, json::Value data)> push;
  /// Starts the notification decision for a received message; may be null.
  std::function<void(const std::string& channel, const SignedPayload& p)> notify;
  /// Waits between key checks; ends early when the client stops.
  std::function<void(clk::Duration)> sleep;
};

/// Processing of one client's envelopes.
class EnvelopeProcessor {
 public:
  explicit EnvelopeProcessor(EnvelopeSink sink) : sink_(std::move(sink)) {}

  /// The key checks, then `Process`; for the drain task.
  void ProcessWithKeyRetry(const json::Value& frame);
  /// Opens, verifies, stores, acknowledges a stored envelope and pushes
  /// "chat-message-received". Failures are logged and drop the envelope.
  void Process(const json::Value& frame);

  /// The version of the user's key of the channel (its own copy's, else
  /// the channel row's); 0 when missing or unreadable.
  std::int64_t LocalKeyVersion(const std::string& channel_id) const;
  /// Behind the envelope's generation, or the current key does not open.
  global::Error KeyUsable(const std::string& channel_id, std::int64_t key_version) const;
  /// The retained previous key generation, opened for the user: its own
  /// copy's, else the channel row's.
  global::Result<std::string> PreviousKey(const std::string& channel_id) const;

 private:
  EnvelopeSink sink_;
};

/// A channel key sealed for a user at rest: the hex key (servers hosted
/// here) or base64 of a box sealed to the user's X25519 key.
global::Result<std::string> OpenStoredWrappedKeyForUser(const db::DB& h, std::uint64_t user_id,
                                                        std::string_view sealed);

}  // namespace chat
