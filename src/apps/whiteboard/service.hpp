#pragma once
// The whiteboard's data operations on the app's own store: board access and
// the board write lock, the change path and catch-up, the board operations
// and the tags. Every writer of a board goes through `InWritableBoard` (or
// `LockBoard` in a transaction of its own), so writers of one board take
// turns: on PostgreSQL through the board row's lock, on SQLite through the
// store's write lock, which every transaction takes when it begins.
//
// A Service is a small value (the store handle and the hooks); copies share
// the store. `For(ctx)` gives a copy whose statements end with the request.
// Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <chrono>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "apps/whiteboard/assets.hpp"
#include "apps/whiteboard/library.hpp"
#include "apps/whiteboard/records.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"

namespace whiteboard {

/// Batch limits.
inline constexpr std::size_t kMaxBatchRecords = 5000;
inline constexpr std::int64_t kMaxLiveElements = 20000;
inline constexpr std::int64_t kMaxBoardBytes = 26214400;  // 25 MiB
/// Elements copied per insert statement by a duplicate.
inline constexpr std::size_t kCopyGroup = 500;

/// The default tag colours, one picked at random for a tag made without one.
extern const std::vector<std::string> kTagPalette;

/// Housekeeping constants.
inline constexpr std::chrono::minutes kSessionIdle{10};
inline constexpr std::chrono::hours kTombstoneAge{720};
inline constexpr std::chrono::hours kAssetGrace{168};
inline constexpr std::size_t kAutomaticVersionsKept = 200;

/// A user's retention setting in days, as stored (clamped by the jobs).
using RetentionOf = std::function<std::int64_t(std::uint64_t user_id)>;

/// The boards that got a session version, and the failure that ended the
/// run early, if one did.
/// A board's live element rows and the revision they were read at.
struct LiveSet {
  std::int64_t Rev = 0;
  std::vector<LiveRow> Rows;
};

struct SessionRun {
  std::vector<std::string> board_ids;
  global::Error err;
};
/// The boards deleted forever by owner, and the failure that ended the run.
struct TrashRun {
  std::map<std::uint64_t, std::vector<std::string>> purged;
  global::Error err;
};

/// What a restore wrote, and the version it brought back.
struct RestoreResult {
  SubmitResult Submit;
  Checkpoint Version;
  std::string Label;  // the label of the write
};

/// What a safety version before a batch is made of.
struct SafetyVersion {
  std::string label;
  std::string trigger;  // "clear", "import" or "bulk-delete"
  std::string actor;
  global::Time created_at;
};

/// Makes a version of the locked board's live elements as stored, inside
/// the batch's transaction.
using VersionMaker = std::function<global::Error(const db::DB& tx, const Board& board, const SafetyVersion& v)>;
/// Ends a user's editing session of a board; tells whether it made a version.
using SessionEnder = std::function<global::Result<bool>(std::uint64_t user_id, const Board& board, global::Time now)>;

/// The partial change of a tag; an absent value stays.
struct TagUpdate {
  std::optional<std::string> Label;
  std::optional<std::string> Color;
};

struct UpdatedTag {
  Tag tag;
  std::vector<std::string> board_ids;
};

class Service {
 public:
  Service() = default;
  explicit Service(db::DB store) : store_(std::move(store)) {}

  const db::DB& Store() const { return store_; }
  /// A copy whose statements are cancelled with `c`.
  Service For(const context::Context& c) const;

  /// Installs the version maker (the versions' set-up); without one no
  /// safety version is made. Call before serving.
  void SetVersionMaker(VersionMaker m) { make_version_ = std::move(m); }
  void SetSessionEnder(SessionEnder e) { end_session_ = std::move(e); }
  /// Replaces the source of restored records' version nonces (64 random
  /// bits a call); tests install a seeded one.
  void SetNonceSource(std::function<std::uint64_t()> next) { next_nonce_ = std::move(next); }
  /// The directory that holds the asset files ("<dir>/<user>/<hash>.<ext>").
  void SetAssetDir(std::string dir) { assets_dir_ = std::move(dir); }

  // ---- board access ----

  /// The board row, trash included: kBoardNotFound, or "load board: %w".
  global::Result<Board> FindBoard(const db::DB& h, const std::string& board_id) const;
  /// The board when `user_id` owns it (trash included); another user's board
  /// is kBoardNotFound like a missing one.
  global::Result<Board> LoadReadableBoard(std::uint64_t user_id, const std::string& board_id) const;
  static bool CanRead(const Board* board, std::uint64_t user_id);
  /// kBoardNotFound for no board or another owner, kBoardInTrash in the trash.
  static global::Error CheckWritable(const Board* board, std::uint64_t user_id);
  /// Reads the board row and holds it for the rest of `tx` (see the header).
  global::Result<Board> LockBoard(const db::DB& tx, const std::string& board_id) const;
  /// One transaction: LockBoard, CheckWritable, then `work`; any error rolls
  /// everything back and is returned.
  global::Error InWritableBoard(std::uint64_t user_id, const std::string& board_id,
                                const std::function<global::Error(const db::DB& tx, Board& board)>& work) const;

  // ---- change path ----

  /// Refuses more than kMaxBatchRecords records, then ApplyChanges.
  global::Result<SubmitResult> SubmitChanges(std::uint64_t user_id, const std::string& board_id,
                                             const SubmitTx& tx) const;
  /// Validates every record, then stores the winners of the conflict rule
  /// under the next board revision and keeps the board's counters. Reads
  /// only the rows of the batch's IDs and of the IDs its references name.
  global::Result<SubmitResult> ApplyChanges(std::uint64_t user_id, const std::string& board_id,
                                            const SubmitTx& tx) const;
  /// ApplyChanges inside the caller's transaction on a board it locked and
  /// checked; the records must have passed CheckBatch.
  global::Result<SubmitResult> ApplyChangesTx(const db::DB& h, const Board& board, std::uint64_t user_id,
                                              const SubmitTx& tx) const;
  /// The rows changed after `since`, or a reload when `since` lies below the
  /// board's purge horizon.
  global::Result<CatchUpResult> CatchUp(std::uint64_t user_id, const std::string& board_id, std::int64_t since) const;

  // ---- board operations ----

  global::Result<Board> CreateBoard(std::uint64_t user_id, const CreateBoardOptions& o) const;
  /// CreateBoard on `h` (a transaction, say).
  global::Result<Board> CreateBoardTx(const db::DB& h, std::uint64_t user_id, const CreateBoardOptions& o) const;
  /// The board, its tags and its live records in drawing order.
  global::Result<LoadBoardResult> LoadBoard(std::uint64_t user_id, const std::string& board_id) const;
  /// The stored texts of the board's live records in drawing order, without
  /// the owner check: for callers that have checked the board already.
  global::Result<std::vector<json::Raw>> LiveRecords(const std::string& board_id) const;
  /// The board's live element rows, unordered, with the revision they are of.
  global::Result<LiveSet> LiveRows(const std::string& board_id) const;
  /// Stamps the open time (boards in the trash too).
  global::Error OpenBoard(std::uint64_t user_id, const std::string& board_id) const;
  /// Whether a session version was made.
  global::Result<bool> CloseBoard(std::uint64_t user_id, const std::string& board_id) const;
  global::Result<Board> RenameBoard(std::uint64_t user_id, const std::string& board_id, const std::string& name) const;
  global::Result<BoardMeta> GetBoardMeta(std::uint64_t user_id, const std::string& board_id) const;
  global::Result<BoardMeta> UpdateBoardMeta(std::uint64_t user_id, const std::string& board_id,
                                            const BoardMetaUpdate& u) const;
  /// A copy of the live elements and tag links under a new ID.
  global::Result<Board> DuplicateBoard(std::uint64_t user_id, const std::string& board_id) const;

  // ---- library ----

  /// One page of the user's boards as the library shows them.
  /// `retention_days` dates each trashed board's deletion for good.
  global::Result<ListBoardsResult> ListBoards(std::uint64_t user_id, const ListBoardsRequest& request,
                                              int retention_days) const;

  // ---- versions ----

  /// Locks the board, checks it is writable by `user_id` and stores a
  /// version of it made at `now`.
  global::Result<Checkpoint> CreateCheckpoint(std::uint64_t user_id, const std::string& board_id,
                                              const CheckpointInput& in, global::Time now) const;
  /// The versions of the user's board (trash included), newest first, at
  /// most `limit` (1 to 200; anything else is 200). `filter` is "", "all",
  /// "named" or "ai".
  global::Result<std::vector<Checkpoint>> ListCheckpoints(std::uint64_t user_id, const std::string& board_id,
                                                          const std::string& filter, int limit) const;
  global::Result<CheckpointPreview> GetCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const;
  /// A version under the user's name for it.
  global::Result<Checkpoint> SaveNamedVersion(std::uint64_t user_id, const std::string& board_id,
                                              const std::string& name) const;
  global::Result<Checkpoint> RenameCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id,
                                              const std::string& name) const;
  /// The deleted version's board ID.
  global::Result<std::string> DeleteCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const;
  /// Brings the board back to the version: a "Before restore" version, then
  /// every snapshot element written with a raised version, every other live
  /// element deleted and the snapshot's background and grid, in one
  /// transaction.
  global::Result<RestoreResult> RestoreCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const;
  /// A new board "<board> (<label>)" holding the version's content, made in
  /// one transaction.
  global::Result<Board> CopyCheckpointToBoard(std::uint64_t user_id, const std::string& checkpoint_id) const;

  // ---- assets ----

  /// Checks and stores an upload under its digest; the same bytes again
  /// give the stored asset.
  global::Result<Asset> PutAsset(std::uint64_t user_id, const std::string& hash, std::string_view declared,
                                 std::string_view body, std::size_t limit) const;
  /// The user's asset and its file's path; kAssetNotFound otherwise.
  global::Result<std::pair<Asset, std::string>> AssetFile(std::uint64_t user_id, const std::string& hash) const;
  /// Makes the image the board's thumbnail for revision `rev` unless a later
  /// revision's is set; the board and whether it changed.
  global::Result<std::pair<Board, bool>> SetBoardThumbnail(std::uint64_t user_id, const std::string& board_id,
                                                           std::string_view declared, std::string_view body,
                                                           std::int64_t rev) const;
  /// The asset row, and its file when it has none yet.
  global::Result<Asset> StoreAssetTx(const db::DB& tx, std::uint64_t user_id, const std::string& hash,
                                     const std::string& kind, const AssetBlob& blob) const;
  /// Writes a file beneath the asset directory under a temporary name and
  /// renames it into place.
  global::Error WriteAssetFile(const std::string& relative_path, std::string_view data) const;

  // ---- housekeeping ----

  /// A session version of every board outside the trash whose edits no
  /// version holds and that nobody edited for kSessionIdle.
  SessionRun RunSessionCheckpoints(global::Time now) const;
  /// Whether a session version of the board was made (none when its edits
  /// cancel out; the captured revision rises then all the same).
  global::Result<bool> SessionCheckpoint(const std::string& board_id, global::Time now, bool require_idle) const;
  /// Closing a board: a session version at once, unless one was made within
  /// kSessionIdle.
  global::Result<bool> EndSession(std::uint64_t user_id, const std::string& board_id, global::Time now) const;
  /// Deletes forever the boards that have been in the trash longer than
  /// their owner's retention (calendar days in local time).
  TrashRun RunTrashPurge(global::Time now, const RetentionOf& days_of) const;
  /// Removes tombstones older than kTombstoneAge and raises each board's
  /// purge horizon to the highest revision removed; the rows removed.
  global::Result<std::int64_t> RunTombstonePurge(global::Time now) const;
  /// Ages out automatic versions of boards outside the trash, then keeps the
  /// newest kAutomaticVersionsKept of each; the versions deleted.
  global::Result<std::int64_t> RunCheckpointRetention(global::Time now, const RetentionOf& days_of) const;
  /// Deletes assets older than kAssetGrace that no element (deleted ones
  /// included), thumbnail or version uses; the assets deleted.
  global::Result<std::int64_t> RunAssetGC(global::Time now) const;
  global::Result<std::unordered_set<std::string>> ReferencedAssets(std::uint64_t user_id) const;
  /// The row, then the file (a missing file is no failure).
  global::Error DeleteAsset(const Asset& a) const;

  // ---- trash ----

  /// Moves the board to the trash; a board already there keeps its first
  /// time and deleted-by text.
  global::Error TrashBoard(std::uint64_t user_id, const std::string& board_id, const std::string& deleted_by) const;
  /// Takes the board out of the trash and answers it.
  global::Result<Board> RestoreBoard(std::uint64_t user_id, const std::string& board_id) const;
  /// Deletes a board in the trash forever (kBoardNotInTrash otherwise).
  global::Error PurgeBoard(std::uint64_t user_id, const std::string& board_id) const;
  /// Deletes every board of the user's trash forever, all or none; the IDs.
  global::Result<std::vector<std::string>> EmptyTrash(std::uint64_t user_id) const;

  /// The user's version with its snapshot; kCheckpointNotFound otherwise.
  global::Result<CheckpointRow> OwnedCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const;

  // ---- tags ----

  global::Result<std::vector<Tag>> ListTags(std::uint64_t user_id) const;
  /// The user's tag of that label (without regard to case), or a new one.
  global::Result<Tag> CreateTag(std::uint64_t user_id, const std::string& label, const std::string& color) const;
  global::Result<UpdatedTag> UpdateTag(std::uint64_t user_id, std::uint64_t tag_id, const TagUpdate& u) const;
  /// The IDs of the boards that were linked to the tag.
  global::Result<std::vector<std::string>> DeleteTag(std::uint64_t user_id, std::uint64_t tag_id) const;
  /// The board's tags of `user_id`, by label without regard to case, then ID.
  global::Result<std::vector<Tag>> BoardTags(const db::DB& h, std::uint64_t user_id,
                                             const std::string& board_id) const;
  /// Makes `tag_ids` (first occurrences, in order) the board's whole tag
  /// set; kTagNotFound when one is not the user's.
  global::Error ReplaceBoardTags(const db::DB& tx, std::uint64_t user_id, const std::string& board_id,
                                 const std::vector<std::uint64_t>& tag_ids) const;

 private:
  db::DB store_;
  VersionMaker make_version_;
  SessionEnder end_session_;
  std::function<std::uint64_t()> next_nonce_;
  std::string assets_dir_;

  global::Result<files::UniqueFd> AssetRoot() const;
  bool AssetFileExists(const std::string& relative_path) const;
};

// ---- versions inside a caller's transaction, the board row locked ----

/// An unsaved version of the board's live elements: snapshot, asset
/// references and the counts against the board's newest version.
global::Result<CheckpointRow> BuildCheckpoint(const db::DB& tx, const Board& board, const CheckpointInput& in,
                                              global::Time now);
/// Stores the version and raises the board's captured revision to its rev.
global::Error InsertCheckpoint(const db::DB& tx, const Board& board, const CheckpointRow& row);
global::Result<Checkpoint> CreateCheckpointTx(const db::DB& tx, const Board& board, const CheckpointInput& in,
                                              global::Time now);
/// Raises the board's captured revision to `rev`; never lowers it.
global::Error SettleBoardRev(const db::DB& tx, const std::string& board_id, std::int64_t rev);
/// The version maker the change path calls for a batch's safety version.
VersionMaker CheckpointMaker();
/// Removes the board with its elements, tag links and versions.
global::Error PurgeBoardTx(const db::DB& tx, const std::string& board_id);
/// `rec` with "version" above both its own and the stored one's (1 when
/// missing), a new 31-bit "versionNonce", "updated" and "updatedBy".
ElementRecord BumpRecord(const ElementRecord& rec, const ElementRecord* stored, std::int64_t now_ms,
                         const std::string& source, std::uint64_t random64);

// ---- rules, exposed for their tests ----
/// A retention setting within 1 to 365 days.
int ClampRetentionDays(std::int64_t days);
/// The first record of a batch that is empty or breaks a rule.
global::Error CheckBatch(const SubmitTx& tx);
/// Trimmed version name of 1 to 80 code points, or a refusal.
global::Result<std::string> CheckpointLabelFor(std::string_view text);
/// Appends the "assetId" of an image element's data, when it has one.
void AppendAssetRef(std::vector<std::string>& refs, std::string_view type, std::string_view data);

/// Trimmed name, or a refusal ("Enter a board name.", more than 120 code
/// points).
global::Result<std::string> BoardNameFor(std::string_view text);
/// "Untitled board" for a blank text, else BoardNameFor.
global::Result<std::string> CreateBoardName(std::string_view text);
/// The first refusal among the given values of a settings change.
global::Error ValidateBoardMeta(const BoardMetaUpdate& u);
/// The label of the safety version a batch asks for, or a refusal of an
/// unknown trigger. `stored_live` tells whether an ID is stored and live.
global::Result<std::string> SafetyCheckpointLabel(const std::string& trigger, const std::vector<ElementRecord>& records,
                                                  const std::function<bool(const std::string&)>& stored_live);
/// Nulls "frameId", "containerId", "attachedTo" unless they name a live
/// element, and "startBinding"/"endBinding" objects whose "elementId" does
/// not.
void ClearReferences(ElementRecord& rec, const std::function<bool(const std::string&)>& live);
/// Trimmed label of 1 to 40 code points, or a refusal.
global::Result<std::string> TagLabelFor(std::string_view text);
/// A "#rrggbb" colour exactly as sent, or a refusal.
global::Error CheckTagColor(std::string_view color);

}  // namespace whiteboard
