#include "apps/whiteboard/service.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "apps/whiteboard/internal/rows.hpp"
#include "db/dialect.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace whiteboard {

namespace internal {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string CutCodePoints(std::string text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && chars++ == n) break;
  }
  text.resize(at);
  return text;
}

std::string ByteOrder(db::Dialect d, std::string_view column) {
  return d == db::Dialect::kPostgres ? std::string(column) + " COLLATE \"C\"" : std::string(column);
}

const json::Value* Member(const ElementRecord& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

bool IsDeletedRecord(const ElementRecord& rec) {
  const json::Value* v = Member(rec, "isDeleted");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string IDOf(const ElementRecord& rec) {
  const json::Value* v = Member(rec, "id");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace internal

const std::vector<std::string> kTagPalette = {"#868e96", "#fa5252", "#e64980", "#be4bdb", "#7950f2", "#228be6",
                                              "#15aabf", "#12b886", "#40c057", "#fab005", "#fd7e14", "#a18072"};

namespace {

using internal::ByteOrder;
using internal::IDOf;
using internal::IsDeletedRecord;
using internal::Member;
using internal::Trim;

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxTagLabelChars = 40;
// IDs bound to one IN list when the batch's rows are read.
constexpr std::size_t kReadGroup = 500;

bool IsHex6Color(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The element IDs a record's references name.
void ReferencedIDs(const ElementRecord& rec, std::unordered_set<std::string>& out) {
  for (const char* key : {"frameId", "containerId", "attachedTo"}) {
    if (const json::Value* v = Member(rec, key); v != nullptr && v->is_string()) out.insert(v->get<std::string>());
  }
  for (const char* key : {"startBinding", "endBinding"}) {
    const json::Value* v = Member(rec, key);
    if (v == nullptr || !v->is_object()) continue;
    auto id = v->find("elementId");
    if (id != v->end() && id->is_string()) out.insert(id->get<std::string>());
  }
}

// One stored element row as the change path reads it.
struct StoredState {
  ElementRecord rec;
  std::string raw;
  bool live = false;
};
using StoredStates = std::unordered_map<std::string, StoredState>;

global::Error LoadStates(const db::DB& tx, const std::string& board_id, const std::vector<std::string>& ids,
                         StoredStates& out) {
  for (std::size_t at = 0; at < ids.size(); at += kReadGroup) {
    std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kReadGroup)));
    auto rows = tx.Query("SELECT element_id, data FROM whiteboard_elements WHERE board_id = ? AND element_id IN (?)",
                         {board_id, group});
    if (!rows.ok()) return global::Errorf("load elements: %w", rows.error());
    for (auto& row : rows->rows) {
      const std::string& id = row[0].Text();
      auto rec = DecodeRecord(row[1].Text());
      if (!rec.ok()) return global::Errorf("decode stored element %s: %w", id, rec.error());
      StoredState st{.rec = std::move(*rec), .raw = row[1].Text(), .live = false};
      st.live = !IsDeletedRecord(st.rec);
      out.emplace(id, std::move(st));
    }
  }
  return {};
}

global::Result<std::string> NewBoardID() {
  auto id = global::GenerateRandomString(kBoardIDLength);
  if (!id.ok()) return global::Errorf("generate board id: %w", id.error());
  return std::move(*id);
}

global::Result<std::string> TagColorFor(std::string_view color) {
  if (!color.empty()) {
    if (auto err = CheckTagColor(color)) return err;
    return std::string(color);
  }
  auto pick = global::GenerateRandomString(1, "abcdefghijkl");
  if (!pick.ok()) return global::Errorf("pick tag color: %w", pick.error());
  return kTagPalette[static_cast<std::size_t>((*pick)[0] - 'a')];
}

std::string TagOrder(db::Dialect d) { return db::OrderNoCase(d, "label") + ", id ASC"; }

}  // namespace

// ---- rules ----

global::Result<std::string> BoardNameFor(std::string_view text) {
  std::string_view name = Trim(text);
  if (name.empty()) return RequestError("Enter a board name.");
  if (CodePoints(name) > kMaxNameChars) return RequestError("Board names can have at most 120 characters.");
  return std::string(name);
}

global::Result<std::string> CreateBoardName(std::string_view text) {
  if (Trim(text).empty()) return std::string("Untitled board");
  return BoardNameFor(text);
}

global::Error ValidateBoardMeta(const BoardMetaUpdate& u) {
  if (u.Background && !IsHex6Color(*u.Background)) return RequestError("Enter a hex color like #1e1e1e.");
  if (u.GridSize && !(*u.GridSize >= 5 && *u.GridSize <= 100)) {
    return RequestError("Grid size must be between 5 and 100.");
  }
  if (u.Appearance && *u.Appearance != "follow" && *u.Appearance != "light" && *u.Appearance != "dark") {
    return RequestError("Appearance must be follow, light or dark.");
  }
  return {};
}

global::Result<std::string> SafetyCheckpointLabel(const std::string& trigger, const std::vector<ElementRecord>& records,
                                                  const std::function<bool(const std::string&)>& stored_live) {
  if (trigger == "clear") return std::string("Before clear");
  if (trigger == "import") return std::string("Before import");
  if (trigger == "bulk-delete") {
    int n = 0;
    for (const ElementRecord& r : records) {
      if (IsDeletedRecord(r) && stored_live(IDOf(r))) ++n;
    }
    return global::Sprintf("Before deleting %d elements", n);
  }
  return RequestError(global::Sprintf("unknown checkpoint trigger %q", trigger));
}

void ClearReferences(ElementRecord& rec, const std::function<bool(const std::string&)>& live) {
  if (!rec.is_object()) return;
  for (const char* key : {"frameId", "containerId", "attachedTo"}) {
    auto it = rec.find(key);
    if (it == rec.end()) continue;
    if (!(it->is_string() && live(it->get<std::string>()))) *it = nullptr;
  }
  for (const char* key : {"startBinding", "endBinding"}) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_object()) continue;
    auto id = it->find("elementId");
    if (!(id != it->end() && id->is_string() && live(id->get<std::string>()))) *it = nullptr;
  }
}

global::Result<std::string> TagLabelFor(std::string_view text) {
  std::string_view label = Trim(text);
  if (label.empty()) return RequestError("Enter a tag name.");
  if (CodePoints(label) > kMaxTagLabelChars) return RequestError("Tag names can have at most 40 characters.");
  return std::string(label);
}

global::Error CheckTagColor(std::string_view color) {
  if (!IsHex6Color(color)) return RequestError("Enter a hex color like #1e1e1e.");
  return {};
}

// ---- board access ----

Service Service::For(const context::Context& c) const {
  Service s = *this;
  s.store_ = store_.WithContext(c);
  return s;
}

global::Result<Board> Service::FindBoard(const db::DB& h, const std::string& board_id) const {
  auto rows = h.Find<Board>("id = ?", {board_id}, {.limit = 1, .unscoped = true});
  if (!rows.ok()) return global::Errorf("load board: %w", rows.error());
  if (rows->empty()) return kBoardNotFound;
  return std::move(rows->front());
}

global::Result<Board> Service::LoadReadableBoard(std::uint64_t user_id, const std::string& board_id) const {
  auto b = FindBoard(store_, board_id);
  if (!b.ok()) return b.error();
  if (!CanRead(&*b, user_id)) return kBoardNotFound;
  return b;
}

bool Service::CanRead(const Board* board, std::uint64_t user_id) {
  return board != nullptr && user_id != 0 && board->UserID == user_id;
}

global::Error Service::CheckWritable(const Board* board, std::uint64_t user_id) {
  if (!CanRead(board, user_id)) return kBoardNotFound;
  if (board->DeletedAt) return kBoardInTrash;
  return {};
}

global::Result<Board> Service::LockBoard(const db::DB& tx, const std::string& board_id) const {
  if (tx.GetDialect() == db::Dialect::kPostgres) {
    // The row lock is held to the end of the transaction; the row is read
    // after it, so it is the one the last writer committed.
    auto locked = tx.Query("SELECT id FROM whiteboard_boards WHERE id = ?" + db::ForUpdate(tx.GetDialect()),
                           {board_id});
    if (!locked.ok()) return global::Errorf("load board: %w", locked.error());
    if (locked->empty()) return kBoardNotFound;
  }
  // SQLite: the transaction began IMMEDIATE and holds the store's write lock.
  return FindBoard(tx, board_id);
}

global::Error Service::InWritableBoard(std::uint64_t user_id, const std::string& board_id,
                                       const std::function<global::Error(const db::DB& tx, Board& board)>& work) const {
  return store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto b = LockBoard(tx, board_id);
    if (!b.ok()) return b.error();
    if (auto err = CheckWritable(&*b, user_id)) return err;
    return work(tx, *b);
  });
}

// ---- change path ----

global::Result<SubmitResult> Service::SubmitChanges(std::uint64_t user_id, const std::string& board_id,
                                                    const SubmitTx& tx) const {
  if (tx.Records.size() > kMaxBatchRecords) {
    return RequestError(
        global::Sprintf("transaction contains %d records, limit is %d", tx.Records.size(), kMaxBatchRecords));
  }
  return ApplyChanges(user_id, board_id, tx);
}

global::Error CheckBatch(const SubmitTx& tx) {
  for (std::size_t i = 0; i < tx.Records.size(); ++i) {
    if (tx.Records[i].is_null()) return RequestError(global::Sprintf("record %d is empty", i));
    if (auto v = ValidateElement(tx.Records[i])) return AsError(*v);
  }
  return {};
}

global::Result<SubmitResult> Service::ApplyChanges(std::uint64_t user_id, const std::string& board_id,
                                                   const SubmitTx& tx) const {
  if (auto err = CheckBatch(tx)) return err;
  SubmitResult result;
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& h, Board& board) -> global::Error {
    auto r = ApplyChangesTx(h, board, user_id, tx);
    if (!r.ok()) return r.error();
    result = std::move(*r);
    return {};
  });
  if (err) return err;
  return result;
}

global::Result<SubmitResult> Service::ApplyChangesTx(const db::DB& h, const Board& board, std::uint64_t user_id,
                                                     const SubmitTx& tx) const {
  SubmitResult result;
  result.Actor = tx.Actor.empty() ? global::Sprintf("user:%d", user_id) : tx.Actor;
  // Only the rows the batch can touch or refer to are read: the batch's
  // own IDs and the IDs its references name. The board row's counters
  // stand for the rest.
  std::unordered_set<std::string> wanted;
  for (const ElementRecord& r : tx.Records) {
    wanted.insert(IDOf(r));
    ReferencedIDs(r, wanted);
  }
  StoredStates stored;
  if (auto err = LoadStates(h, board.ID, std::vector<std::string>(wanted.begin(), wanted.end()), stored)) {
    return err;
  }

  if (!tx.Checkpoint.empty()) {
    auto label = SafetyCheckpointLabel(tx.Checkpoint, tx.Records, [&](const std::string& id) {
      auto it = stored.find(id);
      return it != stored.end() && it->second.live;
    });
    if (!label.ok()) return label.error();
    if (make_version_) {
      SafetyVersion v{.label = *label, .trigger = tx.Checkpoint, .actor = result.Actor,
                      .created_at = global::Time::Now()};
      if (auto err = make_version_(h, board, v)) return err;
    }
  }

  // Plan: the copies that win, one per ID (a later record of an ID
  // replaces an earlier one), and the result in batch order.
  std::deque<ElementRecord> copies;
  std::unordered_map<std::string, std::size_t> writes;  // ID -> index into copies
  std::vector<std::string> write_order;
  struct Standing {
    std::size_t copy = 0;
    const std::string* raw = nullptr;  // noop: the stored text
  };
  std::vector<Standing> standing;
  for (const ElementRecord& r : tx.Records) {
    const std::string id = IDOf(r);
    auto it = stored.find(id);
    const ElementRecord* s = it == stored.end() ? nullptr : &it->second.rec;
    switch (Reconcile(s, &r).decision) {
      case Decision::kNoop:
        result.Accepted.push_back(id);
        standing.push_back({.raw = &it->second.raw});
        break;
      case Decision::kAccept: {
        copies.push_back(r);
        NormalizeAngle(copies.back());
        if (!writes.contains(id)) write_order.push_back(id);
        writes[id] = copies.size() - 1;
        result.Accepted.push_back(id);
        standing.push_back({.copy = copies.size() - 1});
        break;
      }
      case Decision::kReject:
        result.Rejected.push_back({.ID = id, .Record = {it->second.raw}});
        break;
    }
  }

  std::unordered_map<std::size_t, std::string> encoded;  // copy index -> stored text
  if (writes.empty()) {
    result.Rev = board.Rev;
  } else {
    const std::int64_t rev = board.Rev + 1;
    auto live = [&](const std::string& id) {
      if (auto w = writes.find(id); w != writes.end()) return !IsDeletedRecord(copies[w->second]);
      auto s = stored.find(id);
      return s != stored.end() && s->second.live;
    };
    std::int64_t count = board.ElementCount;
    std::int64_t bytes = board.ContentBytes;
    for (const std::string& id : write_order) {
      ElementRecord& rec = copies[writes[id]];
      ClearReferences(rec, live);
      std::string text = EncodeRecord(rec);
      if (auto s = stored.find(id); s != stored.end() && s->second.live) {
        count -= 1;
        bytes -= static_cast<std::int64_t>(s->second.raw.size());
      }
      if (!IsDeletedRecord(rec)) {
        count += 1;
        bytes += static_cast<std::int64_t>(text.size());
      }
      encoded[writes[id]] = std::move(text);
    }
    // The limits apply to the board as it would be after the batch; a
    // refusal stores nothing, so it is decided before the first write.
    if (count > kMaxLiveElements) {
      return RequestError(global::Sprintf("board would hold %d live elements, limit is %d", count, kMaxLiveElements));
    }
    if (bytes > kMaxBoardBytes) {
      return RequestError(global::Sprintf("board JSON would be %d bytes, limit is %d", bytes, kMaxBoardBytes));
    }

    const std::int64_t now_ms = global::Time::Now().UnixMilli();
    std::vector<Element> created;  // inserted together: one statement instead of one per row
    for (const std::string& id : write_order) {
      const std::size_t at = writes[id];
      const ElementRecord& rec = copies[at];
      Element row = BuildElementRow(board, id, rec, IsDeletedRecord(rec), encoded[at], rev, now_ms, result.Actor);
      result.Written.push_back({.ID = id, .ZIndex = row.ZIndex, .Deleted = row.IsDeleted, .Text = row.Data});
      if (stored.contains(id)) {
        auto n = h.Exec(
            "UPDATE whiteboard_elements SET type = ?, version = ?, version_nonce = ?, is_deleted = ?, z_index = ?, "
            "frame_id = ?, changed_rev = ?, updated_at_ms = ?, updated_by = ?, search_text = ?, data = ? "
            "WHERE board_id = ? AND element_id = ?",
            {row.Type, row.Version, row.VersionNonce, row.IsDeleted, row.ZIndex, row.FrameID, row.ChangedRev,
             row.UpdatedAtMs, row.UpdatedBy, row.SearchText, row.Data, row.BoardID, row.ElementID});
        if (!n.ok()) return global::Errorf("update element %s: %w", id, n.error());
      } else {
        created.push_back(std::move(row));
      }
    }
    if (!created.empty()) {
      if (auto err = h.InsertMany(created)) return global::Errorf("create elements: %w", err);
    }

    const global::Time now = global::Time::Now();
    std::string sql =
        "UPDATE whiteboard_boards SET rev = ?, element_count = ?, content_bytes = ?, updated_at = ?";
    db::Args args = {rev, count, bytes, now};
    if (result.Actor.starts_with("agent:")) {
      sql += ", last_agent_change_at = ?, last_agent_actor = ?";
      args.emplace_back(now);
      args.emplace_back(result.Actor);
    }
    sql += " WHERE id = ?";
    args.emplace_back(board.ID);
    if (auto n = h.Exec(sql, args); !n.ok()) return global::Errorf("update board counters: %w", n.error());
    result.Rev = rev;
  }

  result.Records.reserve(standing.size());
  for (const Standing& s : standing) {
    if (s.raw != nullptr) {
      result.Records.push_back({*s.raw});
    } else if (auto e = encoded.find(s.copy); e != encoded.end()) {
      result.Records.push_back({e->second});
    } else {
      // An earlier record of an ID that a later one of the batch replaced.
      result.Records.push_back({EncodeRecord(copies[s.copy])});
    }
  }
  return result;
}

global::Result<CatchUpResult> Service::CatchUp(std::uint64_t user_id, const std::string& board_id,
                                               std::int64_t since) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  CatchUpResult out;
  if (since < board->PurgeHorizonRev) {
    out.Reload = true;
    return out;
  }
  const db::Dialect d = store_.GetDialect();
  auto rows = store_.Query("SELECT data FROM whiteboard_elements WHERE board_id = ? AND changed_rev > ? ORDER BY "
                           "changed_rev, " + ByteOrder(d, "element_id"),
                           {board_id, since});
  if (!rows.ok()) return global::Errorf("load changes: %w", rows.error());
  out.Rev = board->Rev;
  out.Records.emplace();
  out.Records->reserve(rows->size());
  for (auto& row : rows->rows) out.Records->push_back({row[0].Text()});
  return out;
}

// ---- board operations ----

global::Result<Board> Service::CreateBoard(std::uint64_t user_id, const CreateBoardOptions& o) const {
  return CreateBoardTx(store_, user_id, o);
}

global::Result<Board> Service::CreateBoardTx(const db::DB& h, std::uint64_t user_id, const CreateBoardOptions& o) const {
  auto name = CreateBoardName(o.Name);
  if (!name.ok()) return name.error();
  auto id = NewBoardID();
  if (!id.ok()) return id.error();
  Board b;
  b.ID = *id;
  b.UserID = user_id;
  b.Name = *name;
  b.Background = "#ffffff";
  b.GridEnabled = o.GridEnabled;
  b.GridSize = 20;
  b.Appearance = "follow";
  b.AIEditsAllowed = true;
  b.SchemaVersion = 1;
  b.CreatedAt = global::Time::Now();
  b.UpdatedAt = b.CreatedAt;
  if (auto err = h.Insert(b)) return global::Errorf("create board: %w", err);
  return b;
}

global::Result<LoadBoardResult> Service::LoadBoard(std::uint64_t user_id, const std::string& board_id) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  auto tags = BoardTags(store_, user_id, board_id);
  if (!tags.ok()) return tags.error();
  auto records = LiveRecords(board_id);
  if (!records.ok()) return records.error();
  LoadBoardResult out;
  out.Rev = board->Rev;
  out.PurgeHorizonRev = board->PurgeHorizonRev;
  out.Board = std::move(*board);
  out.Tags = std::move(*tags);
  out.Records = std::move(*records);
  return out;
}

global::Result<std::vector<json::Raw>> Service::LiveRecords(const std::string& board_id) const {
  const db::Dialect d = store_.GetDialect();
  auto rows = store_.Query("SELECT data FROM whiteboard_elements WHERE board_id = ? AND is_deleted = ? ORDER BY " +
                               ByteOrder(d, "z_index") + ", " + ByteOrder(d, "element_id"),
                           {board_id, false});
  if (!rows.ok()) return global::Errorf("load elements: %w", rows.error());
  std::vector<json::Raw> out;
  out.reserve(rows->size());
  for (auto& row : rows->rows) out.push_back({row[0].Text()});
  return out;
}

global::Result<LiveSet> Service::LiveRows(const std::string& board_id) const {
  // One statement, so the revision and the rows are of one moment.
  auto rows = store_.Query(
      "SELECT b.rev, e.element_id, e.z_index, e.data FROM whiteboard_boards b LEFT JOIN whiteboard_elements e ON "
      "e.board_id = b.id AND e.is_deleted = ? WHERE b.id = ?",
      {false, board_id});
  if (!rows.ok()) return global::Errorf("load elements: %w", rows.error());
  if (rows->rows.empty()) return kBoardNotFound;
  LiveSet out;
  out.Rev = rows->rows[0][0].Int();
  out.Rows.reserve(rows->size());
  for (auto& row : rows->rows) {
    if (row[1].IsNull()) continue;  // a board without live elements
    out.Rows.push_back({.ID = row[1].Text(), .ZIndex = row[2].Text(), .Text = row[3].Text()});
  }
  return out;
}

global::Error Service::OpenBoard(std::uint64_t user_id, const std::string& board_id) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  auto n = store_.Exec("UPDATE whiteboard_boards SET last_opened_at = ? WHERE id = ?", {global::Time::Now(), board_id});
  if (!n.ok()) return global::Errorf("stamp lastOpenedAt: %w", n.error());
  return {};
}

global::Result<bool> Service::CloseBoard(std::uint64_t user_id, const std::string& board_id) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  if (!end_session_) return false;
  return end_session_(user_id, *board, global::Time::Now());
}

global::Result<Board> Service::RenameBoard(std::uint64_t user_id, const std::string& board_id,
                                           const std::string& name) const {
  auto checked = BoardNameFor(name);
  if (!checked.ok()) return checked.error();
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& tx, Board&) -> global::Error {
    auto n = tx.Exec("UPDATE whiteboard_boards SET name = ? WHERE id = ?", {*checked, board_id});
    if (!n.ok()) return global::Errorf("update board columns: %w", n.error());
    return {};
  });
  if (err) return err;
  return LoadReadableBoard(user_id, board_id);
}

global::Result<BoardMeta> Service::GetBoardMeta(std::uint64_t user_id, const std::string& board_id) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  auto tags = BoardTags(store_, user_id, board_id);
  if (!tags.ok()) return tags.error();
  return BoardMeta{.Board = std::move(*board), .Tags = std::move(*tags)};
}

global::Result<BoardMeta> Service::UpdateBoardMeta(std::uint64_t user_id, const std::string& board_id,
                                                   const BoardMetaUpdate& u) const {
  if (auto err = ValidateBoardMeta(u)) return err;
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& tx, Board&) -> global::Error {
    if (u.TagIDs) {
      if (auto err = ReplaceBoardTags(tx, user_id, board_id, *u.TagIDs)) return err;
    }
    std::string set;
    db::Args args;
    auto add = [&](const char* column, db::Value v) {
      if (!set.empty()) set += ", ";
      set += column;
      set += " = ?";
      args.push_back(std::move(v));
    };
    if (u.Pinned) add("pinned", *u.Pinned);
    if (u.Background) add("background", *u.Background);
    if (u.GridEnabled) add("grid_enabled", *u.GridEnabled);
    if (u.GridSize) add("grid_size", *u.GridSize);
    if (u.Appearance) add("appearance", *u.Appearance);
    if (u.AIEditsAllowed) add("ai_edits_allowed", *u.AIEditsAllowed);
    if (set.empty()) return {};
    args.emplace_back(board_id);
    auto n = tx.Exec("UPDATE whiteboard_boards SET " + set + " WHERE id = ?", args);
    if (!n.ok()) return global::Errorf("update board columns: %w", n.error());
    return {};
  });
  if (err) return err;
  return GetBoardMeta(user_id, board_id);
}

global::Result<Board> Service::DuplicateBoard(std::uint64_t user_id, const std::string& board_id) const {
  Board copy;
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& tx, Board& src) -> global::Error {
    auto id = NewBoardID();
    if (!id.ok()) return id.error();
    auto rows = tx.Find<Element>("board_id = ? AND is_deleted = ?", {src.ID, false});
    if (!rows.ok()) return global::Errorf("load live elements: %w", rows.error());
    std::string name = "Copy of " + src.Name;
    name = internal::CutCodePoints(std::move(name), kMaxNameChars);
    copy.ID = *id;
    copy.UserID = user_id;
    copy.Name = std::move(name);
    copy.Background = src.Background;
    copy.GridEnabled = src.GridEnabled;
    copy.GridSize = src.GridSize;
    copy.Appearance = src.Appearance;
    copy.AIEditsAllowed = src.AIEditsAllowed;
    copy.SchemaVersion = src.SchemaVersion;
    copy.ElementCount = static_cast<std::int64_t>(rows->size());
    for (const Element& e : *rows) copy.ContentBytes += static_cast<std::int64_t>(e.Data.size());
    copy.Rev = rows->empty() ? 0 : 1;
    copy.CheckpointRev = copy.Rev;
    copy.CreatedAt = global::Time::Now();
    copy.UpdatedAt = copy.CreatedAt;
    if (!src.ThumbnailAsset.empty() && src.ThumbnailRev == src.Rev && copy.Rev > 0) {
      copy.ThumbnailAsset = src.ThumbnailAsset;
      copy.ThumbnailRev = copy.Rev;
    }
    if (auto err = tx.Insert(copy)) return global::Errorf("create board copy: %w", err);
    for (std::size_t at = 0; at < rows->size(); at += kCopyGroup) {
      std::vector<Element> group(rows->begin() + static_cast<std::ptrdiff_t>(at),
                                 rows->begin() + static_cast<std::ptrdiff_t>(std::min(rows->size(), at + kCopyGroup)));
      for (Element& e : group) {
        e.BoardID = copy.ID;
        e.ChangedRev = 1;
      }
      if (auto err = tx.InsertMany(group)) return global::Errorf("copy elements: %w", err);
    }
    auto links = tx.Find<BoardTag>("board_id = ?", {src.ID});
    if (!links.ok()) return global::Errorf("load board tags: %w", links.error());
    for (BoardTag& l : *links) l.BoardID = copy.ID;
    if (auto err = tx.InsertMany(*links)) return global::Errorf("copy board tags: %w", err);
    return {};
  });
  if (err) return err;
  return copy;
}

// ---- tags ----

global::Result<std::vector<Tag>> Service::ListTags(std::uint64_t user_id) const {
  auto tags = store_.Find<Tag>("user_id = ?", {user_id}, {.order = TagOrder(store_.GetDialect())});
  if (!tags.ok()) return global::Errorf("list tags: %w", tags.error());
  return tags;
}

global::Result<Tag> Service::CreateTag(std::uint64_t user_id, const std::string& label, const std::string& color) const {
  auto checked = TagLabelFor(label);
  if (!checked.ok()) return checked.error();
  auto chosen = TagColorFor(color);
  if (!chosen.ok()) return chosen.error();
  const db::Dialect d = store_.GetDialect();
  auto found = store_.Find<Tag>("user_id = ? AND " + db::CaseInsensitiveEquals(d, "label"), {user_id, *checked},
                                {.order = "id ASC", .limit = 1});
  if (!found.ok()) return global::Errorf("find tag: %w", found.error());
  if (!found->empty()) return std::move(found->front());
  Tag t{.UserID = user_id, .Label = *checked, .Color = *chosen, .CreatedAt = global::Time::Now()};
  if (auto err = store_.Insert(t)) return global::Errorf("create tag: %w", err);
  return t;
}

namespace {

global::Result<Tag> OwnedTag(const db::DB& h, std::uint64_t user_id, std::uint64_t tag_id) {
  auto t = h.First<Tag>("id = ? AND user_id = ?", {tag_id, user_id});
  if (!t.ok()) {
    if (t.error().Is(global::errs::kNotFound)) return kTagNotFound;
    return global::Errorf("load tag: %w", t.error());
  }
  return t;
}

global::Result<std::vector<std::string>> BoardIDsForTag(const db::DB& h, std::uint64_t tag_id) {
  auto rows = h.Query("SELECT board_id FROM whiteboard_board_tags WHERE tag_id = ? ORDER BY board_id", {tag_id});
  if (!rows.ok()) return global::Errorf("list tagged boards: %w", rows.error());
  std::vector<std::string> ids;
  for (auto& r : rows->rows) ids.push_back(r[0].Text());
  return ids;
}

}  // namespace

global::Result<UpdatedTag> Service::UpdateTag(std::uint64_t user_id, std::uint64_t tag_id, const TagUpdate& u) const {
  std::string set;
  db::Args args;
  if (u.Label) {
    auto label = TagLabelFor(*u.Label);
    if (!label.ok()) return label.error();
    set = "label = ?";
    args.emplace_back(*label);
  }
  if (u.Color) {
    if (auto err = CheckTagColor(*u.Color)) return err;
    set += set.empty() ? "color = ?" : ", color = ?";
    args.emplace_back(*u.Color);
  }
  auto tag = OwnedTag(store_, user_id, tag_id);
  if (!tag.ok()) return tag.error();
  if (!set.empty()) {
    args.emplace_back(tag_id);
    if (auto n = store_.Exec("UPDATE whiteboard_tags SET " + set + " WHERE id = ?", args); !n.ok()) {
      return global::Errorf("update tag: %w", n.error());
    }
  }
  auto ids = BoardIDsForTag(store_, tag_id);
  if (!ids.ok()) return ids.error();
  auto again = OwnedTag(store_, user_id, tag_id);
  if (!again.ok()) return again.error();
  return UpdatedTag{.tag = std::move(*again), .board_ids = std::move(*ids)};
}

global::Result<std::vector<std::string>> Service::DeleteTag(std::uint64_t user_id, std::uint64_t tag_id) const {
  auto tag = OwnedTag(store_, user_id, tag_id);
  if (!tag.ok()) return tag.error();
  auto ids = BoardIDsForTag(store_, tag_id);
  if (!ids.ok()) return ids.error();
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto n = tx.Exec("DELETE FROM whiteboard_board_tags WHERE tag_id = ?", {tag_id}); !n.ok()) {
      return global::Errorf("unlink tag: %w", n.error());
    }
    if (auto n = tx.Exec("DELETE FROM whiteboard_tags WHERE id = ?", {tag_id}); !n.ok()) {
      return global::Errorf("delete tag: %w", n.error());
    }
    return {};
  });
  if (err) return err;
  return ids;
}

global::Result<std::vector<Tag>> Service::BoardTags(const db::DB& h, std::uint64_t user_id,
                                                    const std::string& board_id) const {
  // Only tags of the asking user: links to missing or foreign tags drop out.
  auto tags = h.Find<Tag>("user_id = ? AND id IN (SELECT tag_id FROM whiteboard_board_tags WHERE board_id = ?)",
                          {user_id, board_id}, {.order = TagOrder(h.GetDialect())});
  if (!tags.ok()) return global::Errorf("load board tags: %w", tags.error());
  return tags;
}

global::Error Service::ReplaceBoardTags(const db::DB& tx, std::uint64_t user_id, const std::string& board_id,
                                        const std::vector<std::uint64_t>& tag_ids) const {
  std::vector<std::uint64_t> ids;
  std::unordered_set<std::uint64_t> seen;
  for (std::uint64_t id : tag_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  if (!ids.empty()) {
    auto n = tx.Count<Tag>("user_id = ? AND id IN (?)", {user_id, ids});
    if (!n.ok()) return global::Errorf("count tags: %w", n.error());
    if (*n != static_cast<std::int64_t>(ids.size())) return kTagNotFound;
  }
  if (auto n = tx.Exec("DELETE FROM whiteboard_board_tags WHERE board_id = ?", {board_id}); !n.ok()) {
    return global::Errorf("clear board tags: %w", n.error());
  }
  if (ids.empty()) return {};
  std::vector<BoardTag> links;
  links.reserve(ids.size());
  for (std::uint64_t id : ids) links.push_back({.BoardID = board_id, .TagID = id});
  if (auto err = tx.InsertMany(links)) return global::Errorf("link board tags: %w", err);
  return {};
}

}  // namespace whiteboard
