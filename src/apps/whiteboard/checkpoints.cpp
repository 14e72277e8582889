// Versions: building one from the locked board's live rows, storing,
// listing, opening, naming and deleting them.

#include <unordered_map>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/snapshot.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace whiteboard {

namespace {

constexpr std::size_t kMaxVersionNameChars = 80;
constexpr int kMaxListedCheckpoints = 200;

std::string NewestFirst(db::Dialect d) { return "created_at DESC, " + internal::ByteOrder(d, "id") + " DESC"; }

// Element ID -> version number of the records of the board's newest version.
global::Result<std::unordered_map<std::string, std::int64_t>> PreviousVersions(const db::DB& tx,
                                                                               const std::string& board_id) {
  std::unordered_map<std::string, std::int64_t> out;
  auto rows = tx.Query("SELECT snapshot FROM whiteboard_checkpoints WHERE board_id = ? ORDER BY " +
                           NewestFirst(tx.GetDialect()) + " LIMIT 1",
                       {board_id});
  if (!rows.ok()) return global::Errorf("load previous checkpoint: %w", rows.error());
  if (rows->empty()) return out;
  auto body = InflateSnapshot(rows->rows[0][0].Text());
  if (!body.ok()) return body.error();
  for (const json::Raw& r : body->Records) {
    auto rec = json::Parse(r.text);
    if (!rec.ok() || !rec->is_object()) continue;
    auto id = rec->find("id");
    auto version = rec->find("version");
    if (id == rec->end() || !id->is_string() || version == rec->end()) continue;
    if (version->is_number_integer()) {
      out[id->get<std::string>()] = version->get<std::int64_t>();
    } else if (version->is_number_float()) {
      const double v = version->get<double>();
      if (v == static_cast<double>(static_cast<std::int64_t>(v))) out[id->get<std::string>()] = static_cast<std::int64_t>(v);
    }
  }
  return out;
}

}  // namespace

// ---- rules ----

global::Result<std::string> CheckpointLabelFor(std::string_view text) {
  std::string_view label = internal::Trim(text);
  if (label.empty()) return RequestError("Enter a version name.");
  if (CodePoints(label) > kMaxVersionNameChars) return RequestError("Version names can have at most 80 characters.");
  return std::string(label);
}

void AppendAssetRef(std::vector<std::string>& refs, std::string_view type, std::string_view data) {
  if (type != "image") return;
  auto v = json::Parse(data);
  if (!v.ok() || !v->is_object()) return;
  auto it = v->find("assetId");
  if (it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    refs.push_back(it->get<std::string>());
  }
}

// ---- inside a transaction ----

global::Result<CheckpointRow> BuildCheckpoint(const db::DB& tx, const Board& board, const CheckpointInput& in,
                                              global::Time now) {
  auto rows = tx.Query("SELECT element_id, version, type, data FROM whiteboard_elements WHERE board_id = ? AND "
                       "is_deleted = ?",
                       {board.ID, false});
  if (!rows.ok()) return global::Errorf("load live elements: %w", rows.error());
  CheckpointRow out;
  auto previous = PreviousVersions(tx, board.ID);
  if (!previous.ok()) return previous.error();
  std::vector<std::string_view> records;
  records.reserve(rows->size());
  std::size_t matched = 0;
  for (const auto& row : rows->rows) {
    records.push_back(row[3].Text());
    AppendAssetRef(out.Head.AssetRefs, row[2].Text(), row[3].Text());
    auto p = previous->find(row[0].Text());
    if (p == previous->end()) {
      ++out.Head.Added;
      continue;
    }
    ++matched;
    if (p->second != row[1].Int()) ++out.Head.Changed;
  }
  // Live element IDs are unique, so the previous IDs not matched are gone.
  out.Head.Removed = static_cast<std::int64_t>(previous->size() - matched);
  auto snapshot = DeflateJSON(board.Background, board.GridEnabled, records, board.GridSize);
  if (!snapshot.ok()) return snapshot.error();
  auto id = global::GenerateRandomString(kBoardIDLength);
  if (!id.ok()) return global::Errorf("generate checkpoint id: %w", id.error());
  Checkpoint& c = out.Head;
  c.ID = std::move(*id);
  c.BoardID = board.ID;
  c.UserID = board.UserID;
  c.Label = in.Label;
  c.Named = in.Named;
  c.Trigger = in.Trigger;
  c.Actor = in.Actor;
  c.Source = in.Source;
  c.SessionRef = in.SessionRef;
  c.ElementCount = static_cast<std::int64_t>(rows->size());
  c.CreatedAt = now;
  out.Snapshot = std::move(*snapshot);
  return out;
}

global::Error SettleBoardRev(const db::DB& tx, const std::string& board_id, std::int64_t rev) {
  auto n = tx.Exec("UPDATE whiteboard_boards SET checkpoint_rev = ? WHERE id = ? AND checkpoint_rev < ?",
                   {rev, board_id, rev});
  if (!n.ok()) return global::Errorf("mark board rev captured: %w", n.error());
  return {};
}

global::Error InsertCheckpoint(const db::DB& tx, const Board& board, const CheckpointRow& row) {
  const Checkpoint& c = row.Head;
  auto n = tx.Exec(
      "INSERT INTO whiteboard_checkpoints (id, board_id, user_id, label, named, \"trigger\", actor, source, "
      "session_ref, added, changed, removed, element_count, asset_refs, created_at, snapshot) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.BoardID, c.UserID, c.Label, c.Named, c.Trigger, c.Actor, c.Source, c.SessionRef, c.Added, c.Changed,
       c.Removed, c.ElementCount, json::Dump(json::Value(c.AssetRefs)), c.CreatedAt, db::Value::Blob(row.Snapshot)});
  if (!n.ok()) return global::Errorf("create checkpoint: %w", n.error());
  return SettleBoardRev(tx, board.ID, board.Rev);
}

global::Result<Checkpoint> CreateCheckpointTx(const db::DB& tx, const Board& board, const CheckpointInput& in,
                                              global::Time now) {
  auto row = BuildCheckpoint(tx, board, in, now);
  if (!row.ok()) return row.error();
  if (auto err = InsertCheckpoint(tx, board, *row)) return err;
  return std::move(row->Head);
}

VersionMaker CheckpointMaker() {
  return [](const db::DB& tx, const Board& board, const SafetyVersion& v) -> global::Error {
    CheckpointInput in{.Label = v.label, .Named = false, .Trigger = v.trigger, .Actor = v.actor};
    return CreateCheckpointTx(tx, board, in, v.created_at).error();
  };
}

// ---- service ----

global::Result<Checkpoint> Service::CreateCheckpoint(std::uint64_t user_id, const std::string& board_id,
                                                     const CheckpointInput& in, global::Time now) const {
  Checkpoint made;
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& tx, Board& board) -> global::Error {
    auto c = CreateCheckpointTx(tx, board, in, now);
    if (!c.ok()) return c.error();
    made = std::move(*c);
    return {};
  });
  if (err) return err;
  return made;
}

global::Result<std::vector<Checkpoint>> Service::ListCheckpoints(std::uint64_t user_id, const std::string& board_id,
                                                                 const std::string& filter, int limit) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  std::string where = "board_id = ?";
  db::Args args = {board_id};
  if (filter == "named") {
    where += " AND named = ?";
    args.emplace_back(true);
  } else if (filter == "ai") {
    where += " AND \"trigger\" = ?";
    args.emplace_back("agent");
  } else if (!filter.empty() && filter != "all") {
    return RequestError(global::Sprintf("Unknown version filter %q.", filter));
  }
  if (limit < 1 || limit > kMaxListedCheckpoints) limit = kMaxListedCheckpoints;
  auto rows = store_.Find<Checkpoint>(where, args, {.order = NewestFirst(store_.GetDialect()), .limit = limit});
  if (!rows.ok()) return global::Errorf("list checkpoints: %w", rows.error());
  return rows;
}

global::Result<CheckpointRow> Service::OwnedCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const {
  auto rows = store_.Find<CheckpointRow>("id = ? AND user_id = ?", {checkpoint_id, user_id}, {.limit = 1});
  if (!rows.ok()) return global::Errorf("load checkpoint: %w", rows.error());
  if (rows->empty() || user_id == 0) return kCheckpointNotFound;
  return std::move(rows->front());
}

global::Result<CheckpointPreview> Service::GetCheckpoint(std::uint64_t user_id,
                                                         const std::string& checkpoint_id) const {
  auto row = OwnedCheckpoint(user_id, checkpoint_id);
  if (!row.ok()) return row.error();
  auto body = InflateSnapshot(row->Snapshot);
  if (!body.ok()) return body.error();
  return CheckpointPreview{.Checkpoint = std::move(row->Head),
                           .Background = std::move(body->Background),
                           .GridEnabled = body->GridEnabled,
                           .GridSize = body->GridSize,
                           .Records = std::move(body->Records)};
}

global::Result<Checkpoint> Service::SaveNamedVersion(std::uint64_t user_id, const std::string& board_id,
                                                     const std::string& name) const {
  auto label = CheckpointLabelFor(name);
  if (!label.ok()) return label.error();
  return CreateCheckpoint(user_id, board_id,
                          {.Label = *label, .Named = true, .Trigger = "manual",
                           .Actor = global::Sprintf("user:%d", user_id)},
                          global::Time::Now());
}

global::Result<Checkpoint> Service::RenameCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id,
                                                     const std::string& name) const {
  auto label = CheckpointLabelFor(name);
  if (!label.ok()) return label.error();
  auto row = OwnedCheckpoint(user_id, checkpoint_id);
  if (!row.ok()) return row.error();
  if (!row->Head.Named) return RequestError("Only named versions can be renamed.");
  auto n = store_.Exec("UPDATE whiteboard_checkpoints SET label = ? WHERE id = ?", {*label, checkpoint_id});
  if (!n.ok()) return global::Errorf("rename checkpoint: %w", n.error());
  row->Head.Label = *label;
  return std::move(row->Head);
}

global::Result<std::string> Service::DeleteCheckpoint(std::uint64_t user_id, const std::string& checkpoint_id) const {
  auto row = OwnedCheckpoint(user_id, checkpoint_id);
  if (!row.ok()) return row.error();
  auto n = store_.Exec("DELETE FROM whiteboard_checkpoints WHERE id = ?", {checkpoint_id});
  if (!n.ok()) return global::Errorf("delete checkpoint: %w", n.error());
  return std::move(row->Head.BoardID);
}

}  // namespace whiteboard
