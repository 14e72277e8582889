#include "apps/whiteboard/records.hpp"

#include <cmath>

namespace whiteboard {

void Board::Describe(rec::Record<Board>& r) {
  r.Name("whiteboard.Board").Table("whiteboard_boards");
  r.Field("ID", &Board::ID).Json("id").PrimaryKey().Size(kBoardIDLength);
  r.Field("UserID", &Board::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &Board::Name).Json("name");
  r.Field("Pinned", &Board::Pinned).Json("pinned").Default("false");
  r.Field("Background", &Board::Background).Json("background");
  r.Field("GridEnabled", &Board::GridEnabled).Json("gridEnabled").Default("false");
  r.Field("GridSize", &Board::GridSize).Json("gridSize");
  r.Field("Appearance", &Board::Appearance).Json("appearance");
  r.Field("AIEditsAllowed", &Board::AIEditsAllowed).Json("aiEditsAllowed").Column("ai_edits_allowed").Default("true");
  r.Field("SchemaVersion", &Board::SchemaVersion).Json("schemaVersion");
  r.Field("Rev", &Board::Rev).Json("rev");
  r.Field("PurgeHorizonRev", &Board::PurgeHorizonRev).Json("purgeHorizonRev");
  r.Field("ElementCount", &Board::ElementCount).Json("elementCount");
  r.Field("ContentBytes", &Board::ContentBytes).Json("contentBytes");
  r.Field("ThumbnailAsset", &Board::ThumbnailAsset).Json("thumbnailAsset");
  r.Field("ThumbnailRev", &Board::ThumbnailRev).Json("thumbnailRev");
  r.Field("CheckpointRev", &Board::CheckpointRev).NoJson();
  r.Field("CreatedAt", &Board::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Board::UpdatedAt).Json("updatedAt");
  r.Field("LastOpenedAt", &Board::LastOpenedAt).Json("lastOpenedAt");
  r.Field("LastAgentChangeAt", &Board::LastAgentChangeAt).Json("lastAgentChangeAt");
  r.Field("LastAgentActor", &Board::LastAgentActor).Json("lastAgentActor");
  r.Field("DeletedAt", &Board::DeletedAt).Json("deletedAt").Index().SoftDelete();
  r.Field("DeletedBy", &Board::DeletedBy).Json("deletedBy");
}

void Element::Describe(rec::Record<Element>& r) {
  r.Name("whiteboard.Element").Table("whiteboard_elements");
  r.Field("BoardID", &Element::BoardID).PrimaryKey().Size(kBoardIDLength).Index("idx_whiteboard_elements_board_changed");
  r.Field("ElementID", &Element::ElementID).PrimaryKey().Size(21);
  r.Field("UserID", &Element::UserID).NotNull();
  r.Field("Type", &Element::Type);
  r.Field("Version", &Element::Version);
  r.Field("VersionNonce", &Element::VersionNonce);
  r.Field("IsDeleted", &Element::IsDeleted).Default("false");
  r.Field("ZIndex", &Element::ZIndex);
  r.Field("FrameID", &Element::FrameID);
  r.Field("ChangedRev", &Element::ChangedRev).Index("idx_whiteboard_elements_board_changed");
  r.Field("UpdatedAtMs", &Element::UpdatedAtMs);
  r.Field("UpdatedBy", &Element::UpdatedBy);
  r.Field("SearchText", &Element::SearchText);
  r.Field("Data", &Element::Data);
}

void Tag::Describe(rec::Record<Tag>& r) {
  r.Name("whiteboard.Tag").Table("whiteboard_tags");
  r.Field("ID", &Tag::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Tag::UserID).Json("userId").NotNull().Index();
  r.Field("Label", &Tag::Label).Json("label");
  r.Field("Color", &Tag::Color).Json("color");
  r.Field("CreatedAt", &Tag::CreatedAt).Json("createdAt");
}

void BoardTag::Describe(rec::Record<BoardTag>& r) {
  r.Name("whiteboard.BoardTag").Table("whiteboard_board_tags");
  r.Field("BoardID", &BoardTag::BoardID).Json("boardId").PrimaryKey().Size(kBoardIDLength);
  r.Field("TagID", &BoardTag::TagID).Json("tagId").PrimaryKey().Index();
}

void BoardMeta::Describe(rec::Record<BoardMeta>& r) {
  r.Name("whiteboard.BoardMeta");
  r.Field("Board", &BoardMeta::Board).Embedded();
  r.Field("Tags", &BoardMeta::Tags).Json("tags");
}

void BoardMetaUpdate::Describe(rec::Record<BoardMetaUpdate>& r) {
  r.Name("whiteboard.BoardMetaUpdate");
  r.Field("Pinned", &BoardMetaUpdate::Pinned).Json("pinned");
  r.Field("Background", &BoardMetaUpdate::Background).Json("background");
  r.Field("GridEnabled", &BoardMetaUpdate::GridEnabled).Json("gridEnabled");
  r.Field("GridSize", &BoardMetaUpdate::GridSize).Json("gridSize");
  r.Field("Appearance", &BoardMetaUpdate::Appearance).Json("appearance");
  r.Field("AIEditsAllowed", &BoardMetaUpdate::AIEditsAllowed).Json("aiEditsAllowed");
  r.Field("TagIDs", &BoardMetaUpdate::TagIDs).Json("tagIds");
}

void LoadBoardResult::Describe(rec::Record<LoadBoardResult>& r) {
  r.Name("whiteboard.LoadBoardResult");
  r.Field("Board", &LoadBoardResult::Board).Json("board");
  r.Field("Tags", &LoadBoardResult::Tags).Json("tags");
  r.Field("Records", &LoadBoardResult::Records).Json("records");
  r.Field("Rev", &LoadBoardResult::Rev).Json("rev");
  r.Field("PurgeHorizonRev", &LoadBoardResult::PurgeHorizonRev).Json("purgeHorizonRev");
}

void RejectedChange::Describe(rec::Record<RejectedChange>& r) {
  r.Name("whiteboard.RejectedChange");
  r.Field("ID", &RejectedChange::ID).Json("id");
  r.Field("Record", &RejectedChange::Record).Json("record");
}

void SubmitResult::Describe(rec::Record<SubmitResult>& r) {
  r.Name("whiteboard.SubmitResult");
  r.Field("Rev", &SubmitResult::Rev).Json("rev");
  r.Field("Accepted", &SubmitResult::Accepted).Json("accepted");
  r.Field("Rejected", &SubmitResult::Rejected).Json("rejected");
  r.Field("Records", &SubmitResult::Records).NoJson();
  r.Field("Actor", &SubmitResult::Actor).NoJson();
}

void CatchUpResult::Describe(rec::Record<CatchUpResult>& r) {
  r.Name("whiteboard.CatchUpResult");
  r.Field("Rev", &CatchUpResult::Rev).Json("rev");
  r.Field("Records", &CatchUpResult::Records).Json("records");
  r.Field("Reload", &CatchUpResult::Reload).Json("reload").OmitEmpty();
}

void Asset::Describe(rec::Record<Asset>& r) {
  r.Name("whiteboard.Asset").Table("whiteboard_assets");
  r.Field("UserID", &Asset::UserID).Json("userId").PrimaryKey();
  r.Field("Hash", &Asset::Hash).Json("hash").PrimaryKey().Size(64);
  r.Field("Kind", &Asset::Kind).Json("kind");
  r.Field("MimeType", &Asset::MimeType).Json("mimeType");
  r.Field("Bytes", &Asset::Bytes).Json("bytes");
  r.Field("Width", &Asset::Width).Json("width");
  r.Field("Height", &Asset::Height).Json("height");
  r.Field("CreatedAt", &Asset::CreatedAt).Json("createdAt");
  r.Field("LastReferencedAt", &Asset::LastReferencedAt).Json("lastReferencedAt");
}

void Checkpoint::Describe(rec::Record<Checkpoint>& r) {
  r.Name("whiteboard.Checkpoint").Table("whiteboard_checkpoints");
  r.Field("ID", &Checkpoint::ID).Json("id").PrimaryKey().Size(kBoardIDLength);
  r.Field("BoardID", &Checkpoint::BoardID).Json("boardId").Size(kBoardIDLength).Index();
  r.Field("UserID", &Checkpoint::UserID).Json("userId").NotNull().Index();
  r.Field("Label", &Checkpoint::Label).Json("label");
  r.Field("Named", &Checkpoint::Named).Json("named").Default("false");
  r.Field("Trigger", &Checkpoint::Trigger).Json("trigger");
  r.Field("Actor", &Checkpoint::Actor).Json("actor");
  r.Field("Source", &Checkpoint::Source).Json("source");
  r.Field("SessionRef", &Checkpoint::SessionRef).Json("sessionRef");
  r.Field("Added", &Checkpoint::Added).Json("added");
  r.Field("Changed", &Checkpoint::Changed).Json("changed");
  r.Field("Removed", &Checkpoint::Removed).Json("removed");
  r.Field("ElementCount", &Checkpoint::ElementCount).Json("elementCount");
  r.Field("AssetRefs", &Checkpoint::AssetRefs).Json("assetRefs").JsonColumn();
  r.Field("CreatedAt", &Checkpoint::CreatedAt).Json("createdAt");
}

void CheckpointRow::Describe(rec::Record<CheckpointRow>& r) {
  r.Name("whiteboard.CheckpointRow").Table("whiteboard_checkpoints");
  r.Field("Head", &CheckpointRow::Head).Embedded();
  // Compressed bytes: a binary column keeps them unchanged on both engines.
  r.Field("Snapshot", &CheckpointRow::Snapshot).NoJson().Column("snapshot").Type("bytea");
}

void CheckpointPreview::Describe(rec::Record<CheckpointPreview>& r) {
  r.Name("whiteboard.CheckpointPreview");
  r.Field("Checkpoint", &CheckpointPreview::Checkpoint).Json("checkpoint");
  r.Field("Background", &CheckpointPreview::Background).Json("background");
  r.Field("GridEnabled", &CheckpointPreview::GridEnabled).Json("gridEnabled");
  r.Field("GridSize", &CheckpointPreview::GridSize).Json("gridSize");
  r.Field("Records", &CheckpointPreview::Records).Json("records");
}

namespace {

const json::Value* Member(const ElementRecord& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

std::string TextOr(const ElementRecord& rec, const char* key) {
  const json::Value* v = Member(rec, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t IntOr(const ElementRecord& rec, const char* key, std::int64_t fallback) {
  const json::Value* v = Member(rec, key);
  if (v == nullptr) return fallback;
  auto n = NumberOf(*v);
  if (!n || !std::isfinite(*n) || *n < -9.2e18 || *n > 9.2e18) return fallback;
  return static_cast<std::int64_t>(*n);
}

}  // namespace

std::string SearchableText(const ElementRecord& rec) {
  std::string text = TextOr(rec, "text");
  const std::string name = TextOr(rec, "name");
  if (!name.empty()) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

Element BuildElementRow(const Board& board, const std::string& element_id, const ElementRecord& rec, bool is_delete,
                        std::string encoded, std::int64_t rev, std::int64_t now_ms, const std::string& actor) {
  Element e;
  e.BoardID = board.ID;
  e.ElementID = element_id;
  e.UserID = board.UserID;
  e.Type = TextOr(rec, "type");
  e.Version = IntOr(rec, "version", 1);
  e.VersionNonce = IntOr(rec, "versionNonce", 0);
  e.IsDeleted = is_delete;
  e.ZIndex = TextOr(rec, "index");
  if (std::string frame = TextOr(rec, "frameId"); !frame.empty()) e.FrameID = std::move(frame);
  e.ChangedRev = rev;
  e.UpdatedAtMs = now_ms;
  e.UpdatedBy = actor;
  e.SearchText = SearchableText(rec);
  e.Data = std::move(encoded);
  return e;
}

std::string EncodeRecord(const ElementRecord& rec) { return json::Dump(rec); }

global::Result<ElementRecord> DecodeRecord(std::string_view text) { return json::Parse(text); }

}  // namespace whiteboard
