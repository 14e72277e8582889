// Restoring a version onto its board, copying a version to a new board,
// and the trash: trash, restore from it, delete forever, empty it.

#include <cmath>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/snapshot.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace whiteboard {

namespace {

constexpr std::size_t kMaxNameChars = 120;

// 64 bits from the system's random source, or a generator seeded from it
// when that source fails.
std::uint64_t SystemRandom64() {
  if (auto b = global::GenerateRandomBytes(8); b.ok()) {
    std::uint64_t v = 0;
    for (std::uint8_t byte : *b) v = (v << 8) | byte;
    return v;
  }
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

double VersionOf(const ElementRecord* rec) {
  const json::Value* v = rec == nullptr ? nullptr : internal::Member(*rec, "version");
  if (v == nullptr) return 1;
  auto n = NumberOf(*v);
  return n && std::isfinite(*n) ? *n : 1;
}

global::Result<std::vector<ElementRecord>> DecodeSnapshotRecords(const SnapshotBody& body) {
  std::vector<ElementRecord> out;
  out.reserve(body.Records.size());
  for (const json::Raw& r : body.Records) {
    auto rec = DecodeRecord(r.text);
    if (!rec.ok()) return global::Errorf("decode snapshot record: %w", rec.error());
    if (!rec->is_object()) return global::Errorf("decode snapshot record: %s, not an object", rec->type_name());
    out.push_back(std::move(*rec));
  }
  return out;
}

global::Error SetBoardLook(const db::DB& tx, const std::string& board_id, const SnapshotBody& body) {
  auto n = tx.Exec("UPDATE whiteboard_boards SET background = ?, grid_enabled = ?, grid_size = ? WHERE id = ?",
                   {body.Background, body.GridEnabled, body.GridSize, board_id});
  if (!n.ok()) return global::Errorf("update board settings: %w", n.error());
  return {};
}

}  // namespace

ElementRecord BumpRecord(const ElementRecord& rec, const ElementRecord* stored, std::int64_t now_ms,
                         const std::string& source, std::uint64_t random64) {
  ElementRecord out = rec;
  double version = VersionOf(&rec);
  if (stored != nullptr) version = std::max(version, VersionOf(stored));
  version += 1;
  if (std::abs(version) < 9e15 && version == std::floor(version)) {
    out["version"] = static_cast<std::int64_t>(version);
  } else {
    out["version"] = version;
  }
  out["versionNonce"] = static_cast<std::int64_t>(random64 >> 33);
  out["updated"] = now_ms;
  out["updatedBy"] = source;
  return out;
}

global::Result<RestoreResult> Service::RestoreCheckpoint(std::uint64_t user_id,
                                                         const std::string& checkpoint_id) const {
  auto row = OwnedCheckpoint(user_id, checkpoint_id);
  if (!row.ok()) return row.error();
  auto body = InflateSnapshot(row->Snapshot);
  if (!body.ok()) return body.error();
  auto snapshot = DecodeSnapshotRecords(*body);
  if (!snapshot.ok()) return snapshot.error();
  const std::string source = "restore:" + checkpoint_id;
  const auto next = next_nonce_ ? next_nonce_ : std::function<std::uint64_t()>(SystemRandom64);

  RestoreResult out;
  out.Label = "Restore version " + row->Head.Label;
  // One transaction from the safety version to the grid settings: the
  // records are built from the rows as they stand under the board's lock,
  // and a failure at any step leaves the board as it was.
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto board = LockBoard(tx, row->Head.BoardID);
    if (!board.ok()) return board.error();
    if (auto err = CheckWritable(&*board, user_id)) return err;
    CheckpointInput safety{.Label = "Before restore", .Named = false, .Trigger = "restore",
                           .Actor = global::Sprintf("user:%d", user_id)};
    if (auto c = CreateCheckpointTx(tx, *board, safety, global::Time::Now()); !c.ok()) return c.error();

    auto rows = tx.Query("SELECT element_id, data FROM whiteboard_elements WHERE board_id = ?", {board->ID});
    if (!rows.ok()) return global::Errorf("load elements: %w", rows.error());
    std::unordered_map<std::string, ElementRecord> stored;
    std::vector<std::string> stored_order;
    for (const auto& r : rows->rows) {
      auto rec = DecodeRecord(r[1].Text());
      if (!rec.ok()) return global::Errorf("decode stored element %s: %w", r[0].Text(), rec.error());
      stored_order.push_back(r[0].Text());
      stored.emplace(r[0].Text(), std::move(*rec));
    }
    const std::int64_t now_ms = global::Time::Now().UnixMilli();
    SubmitTx write{.BaseRev = 0, .Label = out.Label, .Origin = "restore", .Actor = source};
    std::unordered_set<std::string> seen;
    for (const ElementRecord& rec : *snapshot) {
      const std::string id = internal::IDOf(rec);
      seen.insert(id);
      auto s = stored.find(id);
      write.Records.push_back(BumpRecord(rec, s == stored.end() ? nullptr : &s->second, now_ms, source, next()));
    }
    for (const std::string& id : stored_order) {
      const ElementRecord& s = stored[id];
      if (seen.contains(id) || internal::IsDeletedRecord(s)) continue;
      ElementRecord gone = s;
      gone["isDeleted"] = true;
      write.Records.push_back(BumpRecord(gone, &s, now_ms, source, next()));
    }
    if (auto err = CheckBatch(write)) return err;
    auto result = ApplyChangesTx(tx, *board, user_id, write);
    if (!result.ok()) return result.error();
    if (auto err = SettleBoardRev(tx, board->ID, result->Rev)) return err;
    if (auto err = SetBoardLook(tx, board->ID, *body)) return err;
    out.Submit = std::move(*result);
    return {};
  });
  if (err) return err;
  out.Version = std::move(row->Head);
  return out;
}

global::Result<Board> Service::CopyCheckpointToBoard(std::uint64_t user_id, const std::string& checkpoint_id) const {
  auto row = OwnedCheckpoint(user_id, checkpoint_id);
  if (!row.ok()) return row.error();
  auto source = LoadReadableBoard(user_id, row->Head.BoardID);
  if (!source.ok()) return source.error();
  auto body = InflateSnapshot(row->Snapshot);
  if (!body.ok()) return body.error();
  auto records = DecodeSnapshotRecords(*body);
  if (!records.ok()) return records.error();
  SubmitTx write{.Label = "Copy of version", .Origin = "import", .Actor = global::Sprintf("user:%d", user_id),
                 .Records = std::move(*records)};
  if (auto err = CheckBatch(write)) return err;
  const std::string name =
      internal::CutCodePoints(global::Sprintf("%s (%s)", source->Name, row->Head.Label), kMaxNameChars);

  // One transaction, so that a failure leaves no empty board behind.
  std::string new_id;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto board = CreateBoardTx(tx, user_id, {.Name = name, .GridEnabled = false});
    if (!board.ok()) return board.error();
    new_id = board->ID;
    if (auto err = SetBoardLook(tx, board->ID, *body)) return err;
    if (write.Records.empty()) return {};
    auto result = ApplyChangesTx(tx, *board, user_id, write);
    if (!result.ok()) return result.error();
    return SettleBoardRev(tx, board->ID, result->Rev);
  });
  if (err) return err;
  return LoadReadableBoard(user_id, new_id);
}

// ---- trash ----

global::Error PurgeBoardTx(const db::DB& tx, const std::string& board_id) {
  struct Step {
    const char* sql;
    const char* what;
  };
  static constexpr Step kSteps[] = {
      {"DELETE FROM whiteboard_elements WHERE board_id = ?", "purge elements: %w"},
      {"DELETE FROM whiteboard_board_tags WHERE board_id = ?", "purge board tags: %w"},
      {"DELETE FROM whiteboard_checkpoints WHERE board_id = ?", "purge checkpoints: %w"},
      {"DELETE FROM whiteboard_boards WHERE id = ?", "purge board: %w"},
  };
  for (const Step& s : kSteps) {
    if (auto n = tx.Exec(s.sql, {board_id}); !n.ok()) return global::Errorf(s.what, n.error());
  }
  return {};
}

global::Error Service::TrashBoard(std::uint64_t user_id, const std::string& board_id,
                                  const std::string& deleted_by) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  if (board->DeletedAt) return {};
  auto n = store_.Exec("UPDATE whiteboard_boards SET deleted_at = ?, deleted_by = ? WHERE id = ? AND deleted_at IS NULL",
                       {global::Time::Now(), deleted_by, board_id});
  if (!n.ok()) return global::Errorf("trash board: %w", n.error());
  return {};
}

global::Result<Board> Service::RestoreBoard(std::uint64_t user_id, const std::string& board_id) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  if (!board->DeletedAt) return board;
  auto n = store_.Exec("UPDATE whiteboard_boards SET deleted_at = NULL, deleted_by = ? WHERE id = ?", {"", board_id});
  if (!n.ok()) return global::Errorf("restore board: %w", n.error());
  return LoadReadableBoard(user_id, board_id);
}

global::Error Service::PurgeBoard(std::uint64_t user_id, const std::string& board_id) const {
  return store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto board = LockBoard(tx, board_id);
    if (!board.ok()) return board.error();
    if (!CanRead(&*board, user_id)) return kBoardNotFound;
    if (!board->DeletedAt) return kBoardNotInTrash;
    return PurgeBoardTx(tx, board_id);
  });
}

global::Result<std::vector<std::string>> Service::EmptyTrash(std::uint64_t user_id) const {
  std::vector<std::string> ids;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto rows = tx.Query("SELECT id FROM whiteboard_boards WHERE user_id = ? AND deleted_at IS NOT NULL", {user_id});
    if (!rows.ok()) return global::Errorf("list trash: %w", rows.error());
    for (const auto& r : rows->rows) {
      if (auto err = PurgeBoardTx(tx, r[0].Text())) return err;
      ids.push_back(r[0].Text());
    }
    return {};
  });
  if (err) return err;
  return ids;
}

}  // namespace whiteboard
