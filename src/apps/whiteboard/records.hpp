#pragma once
// The whiteboard's stored rows and the bodies of its board and change
// routes. A board is a row of whiteboard_boards; its drawing is one row of
// whiteboard_elements per element, holding the element's whole record as
// JSON beside the few columns the server queries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/whiteboard/live_cache.hpp"
#include "apps/whiteboard/validate.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace whiteboard {

/// A board ID: 21 characters of a-z, A-Z, 0-9.
inline constexpr int kBoardIDLength = 21;

struct Board {
  std::string ID;
  std::uint64_t UserID = 0;
  std::string Name;
  bool Pinned = false;
  std::string Background;
  bool GridEnabled = false;
  double GridSize = 0;
  std::string Appearance;
  bool AIEditsAllowed = false;
  int SchemaVersion = 0;
  std::int64_t Rev = 0;
  std::int64_t PurgeHorizonRev = 0;
  std::int64_t ElementCount = 0;
  std::int64_t ContentBytes = 0;
  std::string ThumbnailAsset;
  std::int64_t ThumbnailRev = 0;
  std::int64_t CheckpointRev = 0;  // never sent
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> LastOpenedAt;
  std::optional<global::Time> LastAgentChangeAt;
  std::string LastAgentActor;
  std::optional<global::Time> DeletedAt;  // set while in the trash
  std::string DeletedBy;
  static void Describe(rec::Record<Board>& r);
};

/// One element row; never sent as such.
struct Element {
  std::string BoardID;
  std::string ElementID;
  std::uint64_t UserID = 0;
  std::string Type;
  std::int64_t Version = 1;
  std::int64_t VersionNonce = 0;
  bool IsDeleted = false;
  std::string ZIndex;
  std::optional<std::string> FrameID;
  std::int64_t ChangedRev = 0;
  std::int64_t UpdatedAtMs = 0;
  std::string UpdatedBy;
  std::string SearchText;
  std::string Data;
  static void Describe(rec::Record<Element>& r);
};

struct Tag {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Label;
  std::string Color;
  global::Time CreatedAt;
  static void Describe(rec::Record<Tag>& r);
};

/// The link of one board to one tag of the same owner.
struct BoardTag {
  std::string BoardID;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<BoardTag>& r);
};

struct CreateBoardOptions {
  std::string Name;
  bool GridEnabled = false;
};

/// The board with its tags, as the settings routes send it: the board's
/// keys at top level, then "tags".
struct BoardMeta {
  whiteboard::Board Board;
  std::vector<Tag> Tags;
  static void Describe(rec::Record<BoardMeta>& r);
};

/// The body of POST /boards/{id}/meta: an absent or null key leaves its
/// value.
struct BoardMetaUpdate {
  std::optional<bool> Pinned;
  std::optional<std::string> Background;
  std::optional<bool> GridEnabled;
  std::optional<double> GridSize;
  std::optional<std::string> Appearance;
  std::optional<bool> AIEditsAllowed;
  std::optional<std::vector<std::uint64_t>> TagIDs;
  static void Describe(rec::Record<BoardMetaUpdate>& r);
};

struct LoadBoardResult {
  whiteboard::Board Board;
  std::vector<Tag> Tags;
  std::vector<json::Raw> Records;
  std::int64_t Rev = 0;
  std::int64_t PurgeHorizonRev = 0;
  static void Describe(rec::Record<LoadBoardResult>& r);
};

/// A batch of element changes. A null entry of `Records` is a record that
/// decoded to nothing.
struct SubmitTx {
  std::int64_t BaseRev = 0;
  std::string Label;
  std::string Origin;
  std::string Actor;
  std::string Checkpoint;
  std::vector<ElementRecord> Records;
};

struct RejectedChange {
  std::string ID;
  json::Raw Record;
  static void Describe(rec::Record<RejectedChange>& r);
};

struct SubmitResult {
  std::int64_t Rev = 0;
  std::vector<std::string> Accepted;
  std::vector<RejectedChange> Rejected;
  /// Not sent: the records that stand for the accepted IDs, in the same
  /// order, and the actor used.
  std::vector<json::Raw> Records;
  std::string Actor;
  /// Not sent: the element rows the batch wrote, for the agents' cache of
  /// live texts.
  std::vector<WrittenElement> Written;
  static void Describe(rec::Record<SubmitResult>& r);
};

struct CatchUpResult {
  std::int64_t Rev = 0;
  std::optional<std::vector<json::Raw>> Records;
  bool Reload = false;  // left out when false
  static void Describe(rec::Record<CatchUpResult>& r);
};

/// A version: a whole copy of one board at one moment (its live elements,
/// background and grid), never changed afterwards but for a named version's
/// label. Its compressed snapshot lives beside it in the row
/// (`CheckpointRow`) and is read only when the version is opened.
struct Checkpoint {
  std::string ID;
  std::string BoardID;
  std::uint64_t UserID = 0;
  std::string Label;
  bool Named = false;
  std::string Trigger;
  std::string Actor;
  std::string Source;
  std::string SessionRef;
  std::int64_t Added = 0;
  std::int64_t Changed = 0;
  std::int64_t Removed = 0;
  std::int64_t ElementCount = 0;
  /// The "assetId" of every image element, in element order.
  std::vector<std::string> AssetRefs;
  global::Time CreatedAt;
  static void Describe(rec::Record<Checkpoint>& r);
};

/// The stored row of a version: the record and its snapshot bytes.
struct CheckpointRow {
  Checkpoint Head;
  std::string Snapshot;  // one raw DEFLATE stream
  static void Describe(rec::Record<CheckpointRow>& r);
};

/// The caller-chosen fields of a new version.
struct CheckpointInput {
  std::string Label;
  bool Named = false;
  std::string Trigger;
  std::string Actor;
  std::string Source;
  std::string SessionRef;
};

/// One version opened: the record and the snapshot's content.
struct CheckpointPreview {
  whiteboard::Checkpoint Checkpoint;
  std::string Background;
  bool GridEnabled = false;
  double GridSize = 0;
  std::vector<json::Raw> Records;
  static void Describe(rec::Record<CheckpointPreview>& r);
};

/// An image of a user's boards: a file beneath the app's directory named by
/// the SHA-256 of the bytes as uploaded, and this row.
struct Asset {
  std::uint64_t UserID = 0;
  std::string Hash;
  std::string Kind;  // "image" or "thumbnail"
  std::string MimeType;
  std::int64_t Bytes = 0;
  int Width = 0;
  int Height = 0;
  global::Time CreatedAt;
  std::optional<global::Time> LastReferencedAt;  // never set
  static void Describe(rec::Record<Asset>& r);
};

/// The columns of an element row that come from its record: "type",
/// "version" (1 when not a number), "versionNonce" (0), "isDeleted",
/// "index", "frameId" (null unless non-empty text) and the search text.
Element BuildElementRow(const Board& board, const std::string& element_id, const ElementRecord& rec, bool is_delete,
                        std::string encoded, std::int64_t rev, std::int64_t now_ms, const std::string& actor);

/// The record's "text" and "name", the non-empty ones joined by one space.
std::string SearchableText(const ElementRecord& rec);

/// The stored form of a record: compact JSON, keys in ascending order,
/// shortest numbers, "<", ">" and "&" escaped. The same record always gives
/// the same bytes.
std::string EncodeRecord(const ElementRecord& rec);

/// A stored record; a JSON null decodes to nothing (a null value).
global::Result<ElementRecord> DecodeRecord(std::string_view text);

}  // namespace whiteboard
