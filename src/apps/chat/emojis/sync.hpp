#pragma once
// Emojis and chat-wide avatars beyond the instance that stores them.
//
// A member's instance owns its users' personal emojis and avatars; the host
// of every server they joined keeps a copy per server (member-scope emoji
// rows and the member profile's avatar), sent over the relay in
// "emoji_sync" and "avatar_sync" frames. A manifest lists a scope's emojis
// as compact JSON; its SHA-256, the pack hash, lets the host notice a copy
// that drifted and ask for a full resend. The host describes a hosted
// server's own emojis in a server manifest carried by every roster, and the
// member instances list that server's emojis from it.
//
// What arrives from the other side is checked before it is kept: sizes and
// counts are bounded, the image type is sniffed and the image normalised
// here, a manifest must hash to the pack hash it comes with, and file names
// are always made here, never taken from a frame or a host.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/emojis/store.hpp"
#include "concurrency/token_bucket.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace chat {

/// Entries a manifest may hold, and the bytes of its text.
inline constexpr std::size_t kEmojiManifestMaxEntries = 1000;
inline constexpr std::size_t kEmojiManifestMaxBytes = 256 * 1024;
/// The avatar limit when the core's setting gives nothing usable.
inline constexpr std::int64_t kAvatarSyncDefaultBytes = 1048576;
/// The emoji limit when the settings give nothing usable.
inline constexpr std::int64_t kEmojiSyncDefaultBytes = 262144;
/// The directory of the identities' avatars and of their copies.
inline constexpr std::string_view kIdentityAvatarDir = "identity_avatars";
/// The member-side copies of emoji images of servers hosted elsewhere.
inline constexpr std::string_view kEmojiCacheDir = "emoji_cache";
/// The dirty mark of a server whose host still has to get the avatar.
inline constexpr std::string_view kDirtyAvatarSync = "avatar_sync";

/// The manifest text of `rows`: compact JSON, entries ordered by sort order
/// then id, keys id, name, pack, sha256, animated, mime, sort (empty, false
/// and 0 left out), "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string EmojiManifestText(std::vector<ChatEmoji> rows);
/// The lower-case hex SHA-256 of a manifest's bytes.
std::string EmojiPackHash(std::string_view manifest);

/// The personal manifest of a public key, its pack hash and its rows. A
/// failed read gives the manifest [] with an empty hash.
struct EmojiManifest {
  std::string text;
  std::string hash;
  std::vector<ChatEmoji> rows;
};
EmojiManifest BuildEmojiManifest(const db::DB& h, const std::string& pubkey);
/// The manifest of a hosted server's own emojis; [] on a failed read.
std::string BuildServerEmojiManifest(const db::DB& h, const std::string& server);

/// The entries of a manifest as rows of `scope` with the server and owner
/// given: no file, zero times. Nothing for an empty, unparsable or
/// oversized text; entries without a valid id or name are left out.
std::vector<ChatEmoji> EmojiManifestRows(std::string_view text, std::string_view scope, const std::string& server,
                                         const std::string& owner = {});
/// Whether `text` is a manifest this instance keeps: an array of at most
/// kEmojiManifestMaxEntries objects within kEmojiManifestMaxBytes, each
/// with a string id.
bool AcceptableEmojiManifest(std::string_view text);

/// The emoji_sync frame of one personal emoji (its owner's manifest and
/// hash as they are now); an upsert carries the image from `dir` unless
/// `deleted`.
json::Value BuildEmojiSyncFrame(const db::DB& h, const std::string& dir, bool deleted, const ChatEmoji& row);
/// A manifest-only frame: `emojiId` empty.
json::Value BuildManifestSyncFrame(const db::DB& h, const std::string& pubkey, bool deleted);
/// The frames of a full resend: one upsert per personal emoji in manifest
/// order, or one deleted frame with an empty id when there is none.
std::vector<json::Value> FullEmojiSyncFrames(const db::DB& h, const std::string& dir, const std::string& pubkey);

/// Where a joined instance keeps the images of a mirrored server's emojis:
/// the folder EmojiCacheFolder names inside kEmojiCacheDir; the server id
/// enters the path only as its hash.
std::string EmojiCacheFolder(const std::string& server);
std::string MirroredEmojiCacheDir(const std::string& server);
/// The joined instance's copy of the host's server manifest: stored when it
/// differs and is acceptable; true when it changed. Cached images that the
/// new manifest no longer names leave the server's cache directory.
bool ConvergeServerEmojiManifest(const db::DB& h, const std::string& server, const std::string& text);

/// The bounds of a received copy.
struct SyncLimits {
  std::int64_t max_bytes = 0;
  std::int64_t per_member_cap = 0;
  std::vector<std::string> allowed;
};

/// What the host did with one received frame: `profile_changed` asks for a
/// profile broadcast; `note` is the line to log at info level (a refusal,
/// or what was stored; empty when nothing is to be said); `failure` one to
/// log as an error.
struct SyncOutcome {
  bool profile_changed = false;
  std::string note;
  std::string failure;
};

/// The host's handling of an emoji_sync frame of `member` on `server`;
/// images go to `store`'s directory.
SyncOutcome ApplyEmojiSync(const EmojiStore& store, const db::DB& h, const std::string& server,
                           const std::string& member, const json::Value& f, const SyncLimits& limits);
/// Stores a member's manifest and hash in its profile on `server` (made
/// when missing and the manifest is not empty); true when they changed.
bool ConvergeEmojiProfile(const db::DB& h, const std::string& server, const std::string& member,
                          const std::string& manifest, const std::string& hash);

/// The avatar hash of a file; empty when it cannot be read.
std::string AvatarHashFile(const std::string& path);
/// The avatar_sync frame of `path`; a clear when it is empty or unreadable.
json::Value BuildAvatarSyncFrame(const std::string& path);
/// The host's handling of an avatar_sync frame; copies go to `dir`.
SyncOutcome ApplyAvatarSync(const db::DB& h, const std::string& dir, const std::string& server,
                            const std::string& member, const json::Value& f, const SyncLimits& limits);

/// Fetches of emoji images from one host: a token bucket per host, at most
/// kMaxHosts of them (the oldest goes first). Thread-safe.
class HostFetchRate {
 public:
  static constexpr std::size_t kMaxHosts = 1024;
  HostFetchRate(double rps, int burst) : rps_(rps), burst_(burst) {}
  bool Allow(const std::string& host);

 private:
  const double rps_;
  const int burst_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<concurrency::TokenBucket>> buckets_;
  std::vector<std::string> order_;
};

}  // namespace chat
