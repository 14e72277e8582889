// The housekeeping work: session versions of boards whose editing went
// quiet, closing a board, and the daily clean-ups of the trash, element
// tombstones, automatic versions and unreferenced image assets. Each board's
// or asset's step is a short transaction of its own; the first failure ends
// a run and leaves the rest for the next one.

#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "apps/whiteboard/service.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"

namespace whiteboard {

namespace {

constexpr std::size_t kDeleteGroup = 500;

std::string SessionLabel(std::int64_t total) {
  return total == 1 ? std::string("Edited \u00b7 1 change") : global::Sprintf("Edited \u00b7 %d changes", total);
}

// The same local clock time `days` calendar days before `now`.
global::Time DaysBefore(global::Time now, int days) {
  return now.In(global::Location::Local()).AddDate(0, 0, -days);
}

std::string LiveBoardsOf() { return "SELECT id FROM whiteboard_boards WHERE user_id = ? AND deleted_at IS NULL"; }

global::Error DeleteIDs(const db::DB& h, const std::vector<std::string>& ids) {
  for (std::size_t at = 0; at < ids.size(); at += kDeleteGroup) {
    std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kDeleteGroup)));
    auto n = h.Exec("DELETE FROM whiteboard_checkpoints WHERE id IN (?)", {group});
    if (!n.ok()) return global::Errorf("delete excess versions: %w", n.error());
  }
  return {};
}

}  // namespace

global::Result<bool> Service::SessionCheckpoint(const std::string& board_id, global::Time now,
                                                bool require_idle) const {
  bool made = false;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto board = LockBoard(tx, board_id);
    if (!board.ok()) return board.error().Is(kBoardNotFound) ? global::Error() : board.error();
    if (board->DeletedAt || board->CheckpointRev >= board->Rev) return {};
    if (require_idle && board->UpdatedAt.After(now.Add(-kSessionIdle))) return {};
    CheckpointInput in{.Trigger = "session", .Actor = global::Sprintf("user:%d", board->UserID)};
    auto row = BuildCheckpoint(tx, *board, in, now);
    if (!row.ok()) return row.error();
    const std::int64_t total = row->Head.Added + row->Head.Changed + row->Head.Removed;
    if (total == 0) return SettleBoardRev(tx, board->ID, board->Rev);
    row->Head.Label = SessionLabel(total);
    if (auto err = InsertCheckpoint(tx, *board, *row)) return err;
    made = true;
    return {};
  });
  if (err) return err;
  return made;
}

SessionRun Service::RunSessionCheckpoints(global::Time now) const {
  SessionRun run;
  auto rows = store_.Query("SELECT id FROM whiteboard_boards WHERE deleted_at IS NULL AND rev > checkpoint_rev AND "
                           "updated_at <= ? ORDER BY id",
                           {now.Add(-kSessionIdle)});
  if (!rows.ok()) {
    run.err = global::Errorf("list edited boards: %w", rows.error());
    return run;
  }
  for (const auto& r : rows->rows) {
    auto made = SessionCheckpoint(r[0].Text(), now, true);
    if (!made.ok()) {
      run.err = made.error();
      break;
    }
    if (*made) run.board_ids.push_back(r[0].Text());
  }
  return run;
}

global::Result<bool> Service::EndSession(std::uint64_t user_id, const std::string& board_id, global::Time now) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  auto recent = store_.Query("SELECT COUNT(*) FROM whiteboard_checkpoints WHERE board_id = ? AND \"trigger\" = ? AND "
                             "created_at > ?",
                             {board_id, "session", now.Add(-kSessionIdle)});
  if (!recent.ok()) return global::Errorf("count recent session versions: %w", recent.error());
  if (recent->rows[0][0].Int() > 0) return false;
  return SessionCheckpoint(board_id, now, false);
}

TrashRun Service::RunTrashPurge(global::Time now, const RetentionOf& days_of) const {
  TrashRun run;
  auto owners = store_.Query("SELECT DISTINCT user_id FROM whiteboard_boards WHERE deleted_at IS NOT NULL", {});
  if (!owners.ok()) {
    run.err = global::Errorf("list trash owners: %w", owners.error());
    return run;
  }
  for (const auto& o : owners->rows) {
    const auto uid = static_cast<std::uint64_t>(o[0].Int());
    const global::Time cutoff = DaysBefore(now, ClampRetentionDays(days_of(uid)));
    auto ids = store_.Query(
        "SELECT id FROM whiteboard_boards WHERE user_id = ? AND deleted_at IS NOT NULL AND deleted_at < ? ORDER BY id",
        {uid, cutoff});
    if (!ids.ok()) {
      run.err = global::Errorf("list expired trash: %w", ids.error());
      return run;
    }
    for (const auto& r : ids->rows) {
      const std::string id = r[0].Text();
      bool purged = false;
      auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
        auto board = LockBoard(tx, id);
        if (!board.ok()) return board.error().Is(kBoardNotFound) ? global::Error() : board.error();
        // Restored from the trash since the selection: it stays.
        if (!board->DeletedAt || !board->DeletedAt->Before(cutoff)) return {};
        if (auto err = PurgeBoardTx(tx, id)) return err;
        purged = true;
        return {};
      });
      if (err) {
        run.err = err;
        return run;
      }
      if (purged) run.purged[uid].push_back(id);
    }
  }
  return run;
}

global::Result<std::int64_t> Service::RunTombstonePurge(global::Time now) const {
  const std::int64_t cutoff = now.Add(-kTombstoneAge).UnixMilli();
  auto boards = store_.Query(
      "SELECT DISTINCT board_id FROM whiteboard_elements WHERE is_deleted = ? AND updated_at_ms < ? ORDER BY board_id",
      {true, cutoff});
  if (!boards.ok()) return global::Errorf("list boards with old tombstones: %w", boards.error());
  std::int64_t total = 0;
  for (const auto& r : boards->rows) {
    const std::string id = r[0].Text();
    auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
      auto board = LockBoard(tx, id);
      if (!board.ok()) return board.error().Is(kBoardNotFound) ? global::Error() : board.error();
      const db::Args where = {id, true, cutoff};
      auto horizon = tx.Query("SELECT COALESCE(MAX(changed_rev), 0) FROM whiteboard_elements WHERE board_id = ? AND "
                              "is_deleted = ? AND updated_at_ms < ?",
                              where);
      if (!horizon.ok()) return global::Errorf("find purge horizon: %w", horizon.error());
      auto n = tx.Exec("DELETE FROM whiteboard_elements WHERE board_id = ? AND is_deleted = ? AND updated_at_ms < ?",
                       where);
      if (!n.ok()) return global::Errorf("delete tombstones: %w", n.error());
      total += *n;
      const std::int64_t h = horizon->rows[0][0].Int();
      auto raised = tx.Exec("UPDATE whiteboard_boards SET purge_horizon_rev = ? WHERE id = ? AND purge_horizon_rev < ?",
                            {h, id, h});
      if (!raised.ok()) return global::Errorf("raise purge horizon: %w", raised.error());
      return {};
    });
    if (err) return err;
  }
  return total;
}

global::Result<std::int64_t> Service::RunCheckpointRetention(global::Time now, const RetentionOf& days_of) const {
  auto owners = store_.Query("SELECT DISTINCT user_id FROM whiteboard_checkpoints WHERE named = ?", {false});
  if (!owners.ok()) return global::Errorf("list version owners: %w", owners.error());
  const db::Dialect d = store_.GetDialect();
  std::int64_t total = 0;
  for (const auto& o : owners->rows) {
    const auto uid = static_cast<std::uint64_t>(o[0].Int());
    const global::Time cutoff = DaysBefore(now, ClampRetentionDays(days_of(uid)));
    auto aged = store_.Exec("DELETE FROM whiteboard_checkpoints WHERE user_id = ? AND named = ? AND created_at < ? AND "
                            "board_id IN (" + LiveBoardsOf() + ")",
                            {uid, false, cutoff, uid});
    if (!aged.ok()) return global::Errorf("delete expired versions: %w", aged.error());
    total += *aged;
    // The count limit: the newest automatic versions of each live board.
    auto over = store_.Query("SELECT board_id FROM whiteboard_checkpoints WHERE user_id = ? AND named = ? AND board_id "
                             "IN (" + LiveBoardsOf() + ") GROUP BY board_id HAVING COUNT(*) > ?",
                             {uid, false, uid, kAutomaticVersionsKept});
    if (!over.ok()) return global::Errorf("find boards over the version limit: %w", over.error());
    for (const auto& b : over->rows) {
      auto ids = store_.Query("SELECT id FROM whiteboard_checkpoints WHERE board_id = ? AND named = ? ORDER BY "
                              "created_at DESC, " + internal::ByteOrder(d, "id") + " DESC",
                              {b[0].Text(), false});
      if (!ids.ok()) return global::Errorf("list excess versions: %w", ids.error());
      std::vector<std::string> excess;
      for (std::size_t i = kAutomaticVersionsKept; i < ids->size(); ++i) excess.push_back(ids->rows[i][0].Text());
      if (auto err = DeleteIDs(store_, excess)) return err;
      total += static_cast<std::int64_t>(excess.size());
    }
  }
  return total;
}

global::Result<std::unordered_set<std::string>> Service::ReferencedAssets(std::uint64_t user_id) const {
  std::unordered_set<std::string> refs;
  // Deleted elements and elements of trashed boards count: either may come
  // back through a restore.
  auto images = store_.Query("SELECT type, data FROM whiteboard_elements WHERE user_id = ? AND type = ?",
                             {user_id, "image"});
  if (!images.ok()) return global::Errorf("load image elements: %w", images.error());
  std::vector<std::string> found;
  for (const auto& r : images->rows) AppendAssetRef(found, r[0].Text(), r[1].Text());
  refs.insert(found.begin(), found.end());
  auto thumbs = store_.Query("SELECT thumbnail_asset FROM whiteboard_boards WHERE user_id = ? AND thumbnail_asset <> ?",
                             {user_id, ""});
  if (!thumbs.ok()) return global::Errorf("load board thumbnails: %w", thumbs.error());
  for (const auto& r : thumbs->rows) refs.insert(r[0].Text());
  auto versions = store_.Query("SELECT asset_refs FROM whiteboard_checkpoints WHERE user_id = ?", {user_id});
  if (!versions.ok()) return global::Errorf("load version asset refs: %w", versions.error());
  for (const auto& r : versions->rows) {
    auto list = json::Parse(r[0].Text());
    if (!list.ok() || !list->is_array()) continue;
    for (const json::Value& v : *list) {
      if (v.is_string()) refs.insert(v.get<std::string>());
    }
  }
  return refs;
}

global::Error Service::DeleteAsset(const Asset& a) const {
  // The row goes first: an upload of the same bytes that races this step
  // then stores a new row with its own file, never a row without one.
  auto n = store_.Exec("DELETE FROM whiteboard_assets WHERE user_id = ? AND hash = ?", {a.UserID, a.Hash});
  if (!n.ok()) return global::Errorf("delete asset row: %w", n.error());
  auto rel = AssetRelativePath(a.UserID, a.Hash, a.MimeType);
  if (!rel.ok()) return rel.error();
  auto root = AssetRoot();
  if (!root.ok()) return global::Errorf("delete asset file: %w", root.error());
  const std::size_t slash = rel->find('/');
  auto dir = files::OpenBeneath(root->Get(), rel->substr(0, slash), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) {
    if (files::PathErrorCode(dir.error()) == ENOENT) return {};
    return global::Errorf("delete asset file: %w", dir.error());
  }
  const std::string name = rel->substr(slash + 1);
  if (::unlinkat(dir->Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return global::Errorf("delete asset file: %w", files::MakePathError("remove", *rel, errno));
  }
  return {};
}

global::Result<std::int64_t> Service::RunAssetGC(global::Time now) const {
  const global::Time cutoff = now.Add(-kAssetGrace);
  auto owners = store_.Query("SELECT DISTINCT user_id FROM whiteboard_assets WHERE created_at < ?", {cutoff});
  if (!owners.ok()) return global::Errorf("list asset owners: %w", owners.error());
  std::int64_t total = 0;
  for (const auto& o : owners->rows) {
    const auto uid = static_cast<std::uint64_t>(o[0].Int());
    auto refs = ReferencedAssets(uid);
    if (!refs.ok()) return refs.error();
    auto assets = store_.Find<Asset>("user_id = ? AND created_at < ?", {uid, cutoff});
    if (!assets.ok()) return global::Errorf("list assets: %w", assets.error());
    for (const Asset& a : *assets) {
      if (refs->contains(a.Hash)) continue;
      if (auto err = DeleteAsset(a)) return err;
      ++total;
    }
  }
  return total;
}

}  // namespace whiteboard
