// Restoring and copying versions, and the trash, on both databases.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/whiteboard/snapshot.hpp"
#include "global/random.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

class WhiteboardRestore : public WhiteboardStore {
 protected:
  void SetUp() override {
    WhiteboardStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc_.SetNonceSource([this] { return nonces_(); });
  }

  Checkpoint Save(const Board& b, const std::string& name) {
    auto c = svc_.SaveNamedVersion(kOwner, b.ID, name);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Checkpoint{};
  }
  // Element ID -> (version, nonce, deleted, changed_rev) as stored.
  struct RowState {
    std::int64_t version, nonce;
    bool deleted;
    std::int64_t changed_rev;
  };
  std::map<std::string, RowState> Rows(const std::string& board_id) {
    auto rows = store_.Query(
        "SELECT element_id, version, version_nonce, is_deleted, changed_rev, data FROM whiteboard_elements "
        "WHERE board_id = ?",
        {board_id});
    EXPECT_TRUE(rows.ok());
    std::map<std::string, RowState> out;
    for (const auto& r : rows->rows) {
      auto data = json::Parse(r[5].Text());
      EXPECT_EQ(data->at("version").get<std::int64_t>(), r[1].Int()) << "the row's columns follow its record";
      out[r[0].Text()] = {r[1].Int(), r[2].Int(), r[3].Bool(), r[4].Int()};
    }
    return out;
  }
  std::int64_t CountRows(const std::string& table, const std::string& board_id) {
    auto n = store_.Query("SELECT COUNT(*) FROM " + table + " WHERE board_id = ?", {board_id});
    EXPECT_TRUE(n.ok());
    return n->rows[0][0].Int();
  }
  // Stores a version whose records are given as they are.
  std::string Forge(const Board& b, const std::vector<Value>& recs, const std::string& label) {
    std::vector<std::string> texts;
    for (const Value& r : recs) texts.push_back(EncodeRecord(r));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    CheckpointRow row;
    row.Head = {.ID = global::GenerateRandomString(21).value(), .BoardID = b.ID, .UserID = b.UserID,
                .Label = label, .Trigger = "manual", .CreatedAt = global::Time::Now()};
    row.Snapshot = DeflateJSON("#abcdef", true, views, 30).value();
    const Board now = Reload(b);
    EXPECT_FALSE(store_.Transaction([&](const db::DB& tx) { return InsertCheckpoint(tx, now, row); }));
    return row.Head.ID;
  }

  std::mt19937_64 nonces_{42};
};

TEST_P(WhiteboardRestore, NewestVersionRaisesEveryElementAndTheRevision) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1, 3), Rec(2, 1)}));
  Checkpoint v = Save(b, "now");
  const auto before = Rows(b.ID);

  std::mt19937_64 expect{42};
  auto r = svc_.RestoreCheckpoint(kOwner, v.ID);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Submit.Rev, 2);
  EXPECT_EQ(r->Submit.Accepted.size(), 2u);
  EXPECT_EQ(r->Label, "Restore version now");
  EXPECT_EQ(r->Submit.Actor, "restore:" + v.ID);
  const auto after = Rows(b.ID);
  std::set<std::int64_t> nonces;
  for (const auto& [id, row] : after) {
    EXPECT_EQ(row.version, before.at(id).version + 1) << id;
    EXPECT_EQ(row.changed_rev, 2) << id;
    EXPECT_GE(row.nonce, 0);
    EXPECT_LT(row.nonce, std::int64_t{1} << 31);
    nonces.insert(row.nonce);
  }
  // Both nonces come from the installed source, top 31 bits of each draw.
  const std::int64_t n1 = static_cast<std::int64_t>(expect() >> 33), n2 = static_cast<std::int64_t>(expect() >> 33);
  EXPECT_EQ(nonces, (std::set<std::int64_t>{n1, n2}));

  Board now = Reload(b);
  EXPECT_EQ(now.Rev, 2);
  EXPECT_EQ(now.CheckpointRev, 2) << "the restore leaves no uncaptured edits";
  auto list = svc_.ListCheckpoints(kOwner, b.ID, "", 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Label, "Before restore");
  EXPECT_EQ((*list)[0].Trigger, "restore");
  EXPECT_EQ((*list)[0].Actor, "user:7");
}

TEST_P(WhiteboardRestore, BringsBackDeletesLaterElementsAndSetsTheLook) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2), Rec(3), Rec(4)}));
  Checkpoint v = Save(b, "four");
  // 1 deleted with a high version, 2's tombstone purged, 3 untouched, 4
  // deleted before; 5 created after the version, 6 created and deleted.
  Submit(b, Batch({Deleted(1, 9), Deleted(2, 2), Rec(5), Rec(6), Deleted(4, 2)}));
  Submit(b, Batch({Deleted(6, 2)}));
  ASSERT_TRUE(store_.Exec("DELETE FROM whiteboard_elements WHERE board_id = ? AND element_id = ?", {b.ID, EID(2)}).ok());
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.Background = "#000000", .GridEnabled = true, .GridSize = 50}).ok());
  ASSERT_TRUE(svc_.RenameBoard(kOwner, b.ID, "renamed").ok());
  const auto six_before = Rows(b.ID).at(EID(6));

  auto r = svc_.RestoreCheckpoint(kOwner, v.ID);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto rows = Rows(b.ID);
  EXPECT_EQ(rows.at(EID(1)).version, 10);
  EXPECT_FALSE(rows.at(EID(1)).deleted);
  EXPECT_EQ(rows.at(EID(2)).version, 2) << "the snapshot's version plus 1";
  EXPECT_FALSE(rows.at(EID(2)).deleted);
  EXPECT_FALSE(rows.at(EID(4)).deleted);
  EXPECT_EQ(rows.at(EID(4)).version, 3);
  EXPECT_TRUE(rows.at(EID(5)).deleted);
  EXPECT_EQ(rows.at(EID(5)).version, 2);
  EXPECT_EQ(rows.at(EID(6)).changed_rev, six_before.changed_rev) << "an element already deleted is left alone";
  EXPECT_EQ(rows.at(EID(6)).version, six_before.version);

  Board now = Reload(b);
  EXPECT_EQ(now.Background, "#ffffff");
  EXPECT_FALSE(now.GridEnabled);
  EXPECT_EQ(now.GridSize, 20);
  EXPECT_EQ(now.Name, "renamed");
  EXPECT_EQ(now.ElementCount, 4);
  EXPECT_EQ(Recount(b.ID).first, 4);
}

TEST_P(WhiteboardRestore, EmptyVersionsRefusalsAndAllOrNothing) {
  Board b = NewBoard();
  Checkpoint empty = Save(b, "empty");
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.Background = "#000000"}).ok());
  auto r = svc_.RestoreCheckpoint(kOwner, empty.ID);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Submit.Rev, 0) << "nothing to write";
  EXPECT_TRUE(r->Submit.Accepted.empty());
  EXPECT_EQ(Reload(b).Background, "#ffffff");

  Submit(b, Batch({Rec(1), Rec(2)}));
  ASSERT_TRUE(svc_.RestoreCheckpoint(kOwner, empty.ID).ok());
  EXPECT_EQ(Recount(b.ID).first, 0) << "a version of an empty board deletes every live element";

  EXPECT_EQ(ReplyFor(svc_.RestoreCheckpoint(kOther, empty.ID).error()).message, "Version not found.");
  EXPECT_EQ(ReplyFor(svc_.RestoreCheckpoint(kOwner, "nosuchversion00000000").error()).code, 1018);

  // A snapshot record that breaks a rule fails the restore as a whole:
  // no safety version, no element written, the look unchanged.
  Board c = NewBoard();
  Submit(c, Batch({Rec(1)}));
  Value bad = Rec(2);
  bad["opacity"] = 500;
  const std::string forged = Forge(c, {Rec(1), bad}, "bad");
  const std::int64_t versions = CountRows("whiteboard_checkpoints", c.ID);
  const auto rows = Rows(c.ID);
  auto refused = svc_.RestoreCheckpoint(kOwner, forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReplyFor(refused.error()).code, 1009);
  EXPECT_EQ(CountRows("whiteboard_checkpoints", c.ID), versions);
  EXPECT_EQ(Rows(c.ID).size(), rows.size());
  EXPECT_EQ(Rows(c.ID).at(EID(1)).version, rows.at(EID(1)).version);
  EXPECT_EQ(Reload(c).Background, "#ffffff");
  EXPECT_EQ(Reload(c).Rev, 1);

  ASSERT_FALSE(svc_.TrashBoard(kOwner, c.ID, "user:7"));
  const std::string good = Forge(c, {Rec(1)}, "good");
  auto trashed = svc_.RestoreCheckpoint(kOwner, good);
  ASSERT_FALSE(trashed.ok());
  EXPECT_EQ(ReplyFor(trashed.error()).code, 1028);
  EXPECT_EQ(CountRows("whiteboard_checkpoints", c.ID), versions + 1) << "only the forged one was added";
}

TEST_P(WhiteboardRestore, CopyMakesANewBoardFromTheVersion) {
  Board b = NewBoard();
  ASSERT_TRUE(svc_.RenameBoard(kOwner, b.ID, "Plan").ok());
  Submit(b, Batch({Rec(1, 4), Rec(2, 2)}));
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.Background = "#101010", .GridEnabled = true, .GridSize = 40}).ok());
  Submit(b, Batch({Deleted(1, 5)}, "clear"));
  auto list = svc_.ListCheckpoints(kOwner, b.ID, "", 0);
  ASSERT_TRUE(list.ok() && list->size() == 1u);

  auto copy = svc_.CopyCheckpointToBoard(kOwner, (*list)[0].ID);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(copy->Name, "Plan (Before clear)");
  EXPECT_EQ(copy->Background, "#101010");
  EXPECT_TRUE(copy->GridEnabled);
  EXPECT_EQ(copy->GridSize, 40);
  EXPECT_EQ(copy->Rev, 1);
  EXPECT_EQ(copy->CheckpointRev, 1) << "copied content makes no session version";
  auto rows = Rows(copy->ID);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(EID(1)).version, 4) << "records are copied as they are";
  EXPECT_EQ(rows.at(EID(2)).version, 2);
  EXPECT_FALSE(copy->DeletedAt.has_value());

  // A long source name is cut after 120 code points; a trashed source works.
  ASSERT_TRUE(svc_.RenameBoard(kOwner, b.ID, std::string(118, 'n')).ok());
  Checkpoint v = Save(b, "label");
  ASSERT_FALSE(svc_.TrashBoard(kOwner, b.ID, "user:7"));
  auto cut = svc_.CopyCheckpointToBoard(kOwner, v.ID);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  EXPECT_EQ(cut->Name, std::string(118, 'n') + " (");
  EXPECT_FALSE(cut->DeletedAt.has_value());
  EXPECT_EQ(ReplyFor(svc_.CopyCheckpointToBoard(kOther, v.ID).error()).message, "Version not found.");

  // An empty version gives an empty board; a bad record leaves no board.
  Board e = NewBoard();
  auto blank = svc_.CopyCheckpointToBoard(kOwner, Save(e, "none").ID);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->Rev, 0);
  Value bad = Rec(3);
  bad["opacity"] = 500;
  auto boards_before = store_.Query("SELECT COUNT(*) FROM whiteboard_boards", {});
  auto refused = svc_.CopyCheckpointToBoard(kOwner, Forge(e, {Rec(1), bad}, "bad"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReplyFor(refused.error()).code, 1009);
  EXPECT_EQ(store_.Query("SELECT COUNT(*) FROM whiteboard_boards", {})->rows[0][0].Int(),
            boards_before->rows[0][0].Int());
}

TEST_P(WhiteboardRestore, TrashRestoreAndDeleteForever) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2)}));
  auto tag = svc_.CreateTag(kOwner, "keep", "");
  ASSERT_TRUE(tag.ok());
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.TagIDs = std::vector<std::uint64_t>{tag->ID}}).ok());
  Save(b, "v");

  EXPECT_EQ(ReplyFor(svc_.PurgeBoard(kOwner, b.ID)).message, "Only boards in the trash can be deleted forever.");
  EXPECT_EQ(ReplyFor(svc_.PurgeBoard(kOther, b.ID)).message, "Board not found.");
  EXPECT_EQ(ReplyFor(svc_.TrashBoard(kOther, b.ID, "user:8")).code, 1018);
  auto live = svc_.RestoreBoard(kOwner, b.ID);
  ASSERT_TRUE(live.ok());
  EXPECT_FALSE(live->DeletedAt.has_value());

  const global::Time updated = Reload(b).UpdatedAt;
  ASSERT_FALSE(svc_.TrashBoard(kOwner, b.ID, "user:7"));
  const Board first = Reload(b);
  ASSERT_TRUE(first.DeletedAt.has_value());
  ASSERT_FALSE(svc_.TrashBoard(kOwner, b.ID, "agent:other"));
  EXPECT_TRUE(Reload(b).DeletedAt->Equal(*first.DeletedAt)) << "the first trashing stays";
  EXPECT_EQ(Reload(b).DeletedBy, "user:7");
  EXPECT_TRUE(Reload(b).UpdatedAt.Equal(updated));

  auto back = svc_.RestoreBoard(kOwner, b.ID);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->DeletedAt.has_value());
  EXPECT_EQ(back->DeletedBy, "");

  ASSERT_FALSE(svc_.TrashBoard(kOwner, b.ID, "user:7"));
  ASSERT_FALSE(svc_.PurgeBoard(kOwner, b.ID));
  EXPECT_EQ(CountRows("whiteboard_elements", b.ID), 0);
  EXPECT_EQ(CountRows("whiteboard_board_tags", b.ID), 0);
  EXPECT_EQ(CountRows("whiteboard_checkpoints", b.ID), 0);
  EXPECT_EQ(ReplyFor(svc_.FindBoard(store_, b.ID).error()).code, 1018);
  EXPECT_EQ(svc_.ListTags(kOwner)->size(), 1u) << "the tags stay";
}

TEST_P(WhiteboardRestore, EmptyTrashTakesAllTrashedBoardsOfTheUser) {
  auto none = svc_.EmptyTrash(kOwner);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Board t1 = NewBoard(), t2 = NewBoard(), keep = NewBoard(), foreign = NewBoard(kOther);
  Submit(t1, Batch({Rec(1)}));
  for (const Board* b : {&t1, &t2}) ASSERT_FALSE(svc_.TrashBoard(kOwner, b->ID, "user:7"));
  ASSERT_FALSE(svc_.TrashBoard(kOther, foreign.ID, "user:8"));
  auto ids = svc_.EmptyTrash(kOwner);
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), (std::set<std::string>{t1.ID, t2.ID}));
  EXPECT_EQ(CountRows("whiteboard_elements", t1.ID), 0);
  EXPECT_TRUE(svc_.FindBoard(store_, keep.ID).ok());
  EXPECT_TRUE(svc_.FindBoard(store_, foreign.ID).ok()) << "another user's trash stays";
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardRestore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
