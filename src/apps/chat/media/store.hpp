#pragma once
// Media blobs: the encrypted files members attach to channel and direct
// messages. The client encrypts; this store keeps exactly the bytes it got,
// one file under `media/<serverId>/` (direct-message media under
// `media/dm/`) named by a random UUID, plus one row. Uploads come in one
// request or as a chunked session; each member has a daily quota per server
// and the instance may cap the total it keeps.
//
// Locks: one named mutex per blob (every chunk and finalise of a session)
// and one per "quota:<server>:<uploader>" key (quota test and insert). The
// blob lock is always taken before the quota lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/keyed_mutexes.hpp"
#include "clk/clock.hpp"
#include "concurrency/parked_calls.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// One stored blob. Chunked sessions are FormatVersion 2 rows that are
/// "pending" while chunks arrive, "complete" once finalised and "failed"
/// when a chunk broke the declared geometry.
struct ChatMediaBlob {
  std::uint64_t ID = 0;
  std::string BlobID;
  std::string ServerID;
  std::string ChannelID;
  std::string UploaderPubkey;
  std::string PeerPubkey;
  std::uint64_t UploaderUserID = 0;
  std::string MimeType;
  std::int64_t SizeBytes = 0;
  std::string DiskFilename;
  int FormatVersion = 0;
  int ChunkSize = 0;
  int TotalChunks = 0;
  int ReceivedChunks = 0;
  std::string Status;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatMediaBlob>& r);
};

inline constexpr std::string_view kDMMediaServer = "dm";
inline constexpr std::string_view kBlobComplete = "complete";
inline constexpr std::string_view kBlobPending = "pending";
inline constexpr std::string_view kBlobFailed = "failed";
/// The suffix of a download's file until it is complete and renamed.
inline constexpr std::string_view kPartSuffix = ".part";
/// Bytes a chunk's encoding may add to its plaintext range.
inline constexpr std::int64_t kChunkOverhead = 32;
inline constexpr auto kStaleUploadSweepEvery = std::chrono::hours(6);
/// Sessions one sweep removes at most, oldest first.
inline constexpr int kPendingSweepBatch = 200;

/// A new blob id: "blob_" and 16 letters and digits.
std::string NewBlobID();
/// Whether `id` has the form NewBlobID makes.
bool ValidBlobID(std::string_view id);
/// Whether `server` may name a media directory: letters, digits, '_' and
/// '-' only, at most 128 characters.
bool ValidMediaServerID(std::string_view server);

/// The blob ids a message body references, in body order, duplicates kept;
/// empty for an empty body, a kind that carries no media or a body that does
/// not decode.
std::vector<std::string> ExtractMediaBlobIDs(std::string_view kind, std::string_view body);

/// The refusal of a chunk layout, or empty: `total_chunks` must be the
/// smallest number of `chunk_size` chunks that holds `total_size`.
std::string ChunkGeometryRejects(std::int64_t total_size, std::int64_t chunk_size, std::int64_t total_chunks);

/// How long a verdict of the media route stands without being read again.
inline constexpr auto kMediaViewTTL = std::chrono::seconds(2);
/// Verdicts kept at most; a full cache drops its expired entries, then all.
inline constexpr std::size_t kMediaViewEntries = 4096;

/// Recent verdicts of the media route: a viewer just allowed a complete
/// blob (a player asking for range after range) is served it again for a
/// short while without the row and the viewer's rights being read again.
/// Deleting a blob forgets its entries, a change of rights, membership or
/// blocks forgets them all, and every entry ends after kMediaViewTTL.
/// Thread-safe.
class MediaViewCache {
 public:
  /// The count of forgets so far: a verdict read after Epoch() is kept by
  /// Put only when nothing was forgotten in between.
  std::uint64_t Epoch() const;
  /// The row `viewer` was allowed, while its entry stands at `now`.
  std::optional<ChatMediaBlob> Get(const std::string& blob, std::uint64_t viewer, clk::TimePoint now) const;
  void Put(std::uint64_t epoch, const ChatMediaBlob& row, std::uint64_t viewer, clk::TimePoint now);
  void ForgetBlobs(const std::vector<std::string>& ids);
  void ForgetAll();
  std::size_t Size() const;

 private:
  struct Entry {
    ChatMediaBlob row;
    clk::TimePoint until;
  };
  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
};

/// The limits the settings hold now; nothing when they cannot be read.
struct MediaLimits {
  std::int64_t quota_per_day_mb = 1024;
  std::int64_t total_cap_gb = 0;
  std::int64_t chunked_max_mb = 2048;
};

/// The result of one chunk request.
struct ChunkOutcome {
  int code = 0;  // 0: success
  std::string sentence;
  int received = 0;
  std::int64_t written = 0;
  /// Set by CheckChunkIndex when the chunk is the next one and must be read.
  bool store = false;
};

/// The blob store of one instance: rows in the chat store, files under
/// `root` (the app's data directory).
class MediaStore {
 public:
  /// `views`, when given, forgets the verdicts of the blobs deleted here.
  MediaStore(db::DB h, std::string root, std::function<std::optional<MediaLimits>()> limits, KeyedMutexes& locks,
             MediaViewCache* views = nullptr)
      : h_(std::move(h)), root_(std::move(root)), limits_(std::move(limits)), locks_(locks), views_(views) {}

  /// A copy on another handle (a request's context), sharing files and locks.
  MediaStore With(const db::DB& h) const { return MediaStore(h, root_, limits_, locks_, views_); }
  const db::DB& DB() const { return h_; }
  KeyedMutexes& Locks() const { return locks_; }
  /// The media route's recent verdicts; null when none are kept.
  MediaViewCache* Views() const { return views_; }

  std::string DirOf(std::string_view server) const;
  std::string PathOf(const ChatMediaBlob& b) const;
  /// Creates the server's media directory.
  global::Error EnsureDir(std::string_view server) const;
  std::optional<MediaLimits> Limits() const { return limits_(); }

  /// The member's daily quota in bytes: the largest positive role quota
  /// (@everyone left out for guests), else the default setting.
  std::int64_t EffectiveQuotaBytes(const std::string& server, const std::string& pubkey) const;
  /// Bytes of complete blobs the member stored on the server since 00:00 UTC.
  global::Result<std::int64_t> UploadedTodayBytes(const std::string& server, const std::string& pubkey,
                                                  global::Time now) const;
  /// The refusal of `size` more bytes today, or empty. Sizes of 0 or less
  /// always pass.
  std::string QuotaRejects(const std::string& server, const std::string& pubkey, std::int64_t size) const;
  /// The refusal of `size` more bytes against the instance cap, or empty.
  std::string CapRejects(std::int64_t size) const;
  /// Tests quota and cap of a new complete row and inserts it, under the
  /// uploader's quota lock: (refusal, error).
  std::pair<std::string, global::Error> StoreChecked(ChatMediaBlob& row) const;

  /// Deletes the rows and then their files; a row whose delete fails keeps
  /// its file. With `server` (and `channel`) set, only blobs of that server
  /// (and channel or conversation) go: a body cannot name another place's
  /// blobs into the deletion.
  void DeleteBlobs(const std::vector<std::string>& ids, std::string_view server = {},
                   std::string_view channel = {}) const;
  /// Forgets the media route's verdicts of `ids`; for deletions made
  /// without DeleteBlobs.
  void ForgetViews(const std::vector<std::string>& ids) const {
    if (views_) views_->ForgetBlobs(ids);
  }
  /// Deletes those of `ids` that no other live message of the server names.
  /// Nothing is deleted when the messages cannot be read.
  void DeleteIfUnreferenced(const std::vector<std::string>& ids, const std::string& server,
                            std::uint64_t message_id) const;

  /// The answer to a chunk's index before its bytes are read: a refusal, the
  /// acknowledgement of a chunk already stored, or `store` for the next one.
  static ChunkOutcome CheckChunkIndex(const ChatMediaBlob& row, std::string_view index_text);
  /// Appends the next chunk of a pending session (CheckChunkIndex said
  /// `store`), with the blob's lock held by the caller; a chunk over the
  /// declared geometry fails the session and removes its file.
  ChunkOutcome AppendChunk(const ChatMediaBlob& row, std::string_view data) const;
  /// Finalises a session whose chunks all arrived: (refusal, error). A
  /// refusal deleted the row and the file.
  std::pair<std::string, global::Error> FinalizeChecked(ChatMediaBlob& row, std::int64_t file_size) const;
  /// Removes at most 200 pending or failed sessions older than a day, oldest
  /// first; the number removed.
  int SweepStalePending(global::Time now) const;
  /// Removes the unfinished download files (".part") under the media
  /// directories last written before `cutoff`; the number removed.
  int SweepPartFiles(global::Time cutoff) const;

 private:
  db::DB h_;
  std::string root_;
  std::function<std::optional<MediaLimits>()> limits_;
  KeyedMutexes& locks_;
  MediaViewCache* views_ = nullptr;
};

struct OneShotCap {
  std::int64_t limit = 0;
  bool clamped = false;
};

struct BlobIDChoice {
  std::string id;
  std::optional<ChatMediaBlob> existing;
  bool taken = false;
};

/// A caller's own blob id: new (`id`), already the caller's (`existing`),
/// or another uploader's (`taken`). An id of the wrong form is replaced by a
/// new one.
BlobIDChoice SettleBlobID(const db::DB& h, const std::string& wanted, const std::string& caller);

/// Downloads from hosts, whole or by range, that one local user may run at
/// once.
inline constexpr int kProxySlotsPerUser = 4;

/// The most bytes one range passed through from a host carries: a longer
/// or open range is answered in part, as a 206 may be.
inline constexpr std::int64_t kProxyRangeCap = std::int64_t{8} << 20;
inline constexpr auto kProxyRangeTimeout = std::chrono::seconds(60);

/// The Range header to send a host for the client's `header`: its first
/// range, shortened to `cap` bytes; nothing for a header that is not a
/// byte range (the request is then served whole).
std::optional<std::string> ClampProxyRange(std::string_view header, std::int64_t cap = kProxyRangeCap);

/// "too many concurrent proxy fetches"
extern const global::Error kErrTooManyProxyFetches;

/// Threads that carry downloads from hosts (started as they come, ended
/// when idle).
inline constexpr std::size_t kHostFetchThreads = 16;

/// Downloads of blobs from hosts, whole or by range: each runs on a pool of
/// its own while the request's task is parked, so a slow or silent host
/// holds none of the web layer's workers. Each local user has at most
/// kProxySlotsPerUser under way, and concurrent first requests for one blob
/// share a single download. Thread-safe.
class HostFetchGate {
 public:
  /// `fetch`'s outcome once it has run for `user`; kErrTooManyProxyFetches
  /// without running it when the user's slots are taken or the pool has no
  /// room; an error when it throws. Outside a task it runs in place.
  global::Error Run(std::uint64_t user, const std::function<global::Error()>& fetch);
  /// Downloads `user` has under way now.
  int Held(std::uint64_t user) const { return calls_.Held(user); }
  /// Lets the downloads under way finish, then refuses new ones.
  void Stop() { calls_.Stop(); }

  /// The lock of one blob's download, shared by everyone asking for it
  /// while it is held.
  std::shared_ptr<std::mutex> BlobLock(const std::string& blob_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> blobs_;
  concurrency::ParkedCalls calls_{kHostFetchThreads, kProxySlotsPerUser};
};

/// 00:00:00 UTC of `now`'s UTC date.
global::Time TodayUTC(global::Time now);

}  // namespace chat
