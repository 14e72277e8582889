// The housekeeping work on both databases, with times from a fake clock:
// session versions, closing a board, trash expiry, tombstones, version
// pruning and the asset clean-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "crypto/digest.hpp"
#include "image_fixtures.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

namespace fs = std::filesystem;

class WhiteboardHousekeeping : public WhiteboardStore {
 protected:
  void SetUp() override {
    WhiteboardStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Asset>(&store_);
    svc_.SetAssetDir(dir_.Path() + "/assets");
    clock_.Set(clk::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
  }
  global::Time Now() const {
    return global::Time::FromUnixNano(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count());
  }
  void Set(const std::string& table, const std::string& column, const db::Value& v, const std::string& where,
           const db::Args& args) {
    db::Args all = {v};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(store_.Exec("UPDATE " + table + " SET " + column + " = ? WHERE " + where, all).ok());
  }
  void EditedAt(const Board& b, global::Time t) { Set("whiteboard_boards", "updated_at", t, "id = ?", {b.ID}); }
  std::vector<Checkpoint> Versions(const Board& b) {
    auto l = svc_.ListCheckpoints(b.UserID, b.ID, "", 200);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<Checkpoint>{};
  }
  std::int64_t Count(const std::string& sql, const db::Args& args) {
    auto n = store_.Query(sql, args);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? n->rows[0][0].Int() : -1;
  }
  clk::Fake clock_;
};

TEST_P(WhiteboardHousekeeping, SessionVersionsAfterTenQuietMinutes) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2), Rec(3)}));
  EditedAt(b, Now().Add(-std::chrono::minutes(9)));
  SessionRun early = svc_.RunSessionCheckpoints(Now());
  ASSERT_FALSE(early.err);
  EXPECT_TRUE(early.board_ids.empty()) << "edited 9 minutes ago";

  clock_.Advance(std::chrono::minutes(1));
  SessionRun run = svc_.RunSessionCheckpoints(Now());
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.board_ids, std::vector<std::string>{b.ID});
  std::vector<Checkpoint> v = Versions(b);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Label, "Edited \u00b7 3 changes");
  EXPECT_EQ(v[0].Trigger, "session");
  EXPECT_EQ(v[0].Actor, "user:7");
  EXPECT_TRUE(v[0].CreatedAt.Equal(Now()));
  EXPECT_TRUE(svc_.RunSessionCheckpoints(Now()).board_ids.empty()) << "nothing new to capture";

  // One change is singular; edits that go on make nothing.
  Submit(b, Batch({Rec(1, 2)}));
  EditedAt(b, Now());
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(svc_.RunSessionCheckpoints(Now()).board_ids.empty()) << "still being edited";
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_EQ(svc_.RunSessionCheckpoints(Now()).board_ids.size(), 1u);
  EXPECT_EQ(Versions(b)[0].Label, "Edited \u00b7 1 change");

  // Edits that cancel out: no version, and the board is not picked again.
  Submit(b, Batch({Rec(9)}));
  Submit(b, Batch({Deleted(9, 2)}));
  EditedAt(b, Now().Add(-std::chrono::hours(1)));
  EXPECT_TRUE(svc_.RunSessionCheckpoints(Now()).board_ids.empty());
  EXPECT_EQ(Reload(b).CheckpointRev, Reload(b).Rev);
  EXPECT_EQ(Versions(b).size(), 2u);

  // A trashed board with uncaptured edits gets none.
  Board t = NewBoard();
  Submit(t, Batch({Rec(1)}));
  EditedAt(t, Now().Add(-std::chrono::hours(1)));
  ASSERT_FALSE(svc_.TrashBoard(kOwner, t.ID, "user:7"));
  EXPECT_TRUE(svc_.RunSessionCheckpoints(Now()).board_ids.empty());
}

TEST_P(WhiteboardHousekeeping, ClosingABoardMakesASessionVersionAtOnce) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  EditedAt(b, Now());
  auto made = svc_.EndSession(kOwner, b.ID, Now());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_TRUE(*made) << "seconds after the last edit";
  Submit(b, Batch({Rec(2)}));
  clock_.Advance(std::chrono::minutes(3));
  EXPECT_FALSE(*svc_.EndSession(kOwner, b.ID, Now())) << "a session version 3 minutes ago";
  clock_.Advance(std::chrono::minutes(8));
  EXPECT_TRUE(*svc_.EndSession(kOwner, b.ID, Now()));
  EXPECT_EQ(ReplyFor(svc_.EndSession(kOther, b.ID, Now()).error()).code, 1018);

  // A trashed board is read, never written: closing it makes no version.
  Board t = NewBoard();
  Submit(t, Batch({Rec(1)}));
  ASSERT_FALSE(svc_.TrashBoard(kOwner, t.ID, "user:7"));
  auto closed = svc_.EndSession(kOwner, t.ID, Now());
  ASSERT_TRUE(closed.ok()) << closed.error().Text();
  EXPECT_FALSE(*closed);
  EXPECT_TRUE(Versions(t).empty());
}

TEST_P(WhiteboardHousekeeping, TrashExpiresAfterTheOwnersRetention) {
  struct Case {
    std::int64_t setting;
    int days_in_trash;
    bool purged;
  };
  const std::vector<Case> cases = {{30, 31, true}, {30, 29, false}, {0, 2, true},
                                   {1000, 364, false}, {1000, 366, true}, {7, 8, true}};
  for (const Case& c : cases) {
    const std::uint64_t user = 100 + static_cast<std::uint64_t>(&c - cases.data());
    Board b = NewBoard(user);
    ASSERT_TRUE(svc_.SubmitChanges(user, b.ID, Batch({Rec(1)})).ok());
    ASSERT_FALSE(svc_.SaveNamedVersion(user, b.ID, "v").error());
    ASSERT_FALSE(svc_.TrashBoard(user, b.ID, "user:x"));
    Set("whiteboard_boards", "deleted_at", Now().AddDate(0, 0, -c.days_in_trash), "id = ?", {b.ID});
    TrashRun run = svc_.RunTrashPurge(Now(), [&](std::uint64_t uid) { return uid == user ? c.setting : 30; });
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_EQ(run.purged.contains(user), c.purged) << c.setting << " " << c.days_in_trash;
    EXPECT_EQ(svc_.FindBoard(store_, b.ID).ok(), !c.purged);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM whiteboard_checkpoints WHERE board_id = ?", {b.ID}), c.purged ? 0 : 1);
    if (!c.purged) ASSERT_FALSE(svc_.PurgeBoard(user, b.ID));  // out of the next case's way
  }
  Board live = NewBoard();
  EXPECT_TRUE(svc_.RunTrashPurge(Now(), [](std::uint64_t) { return 1; }).purged.empty());
  EXPECT_TRUE(svc_.FindBoard(store_, live.ID).ok());
}

TEST_P(WhiteboardHousekeeping, TombstonesAgeOutAndRaiseThePurgeHorizon) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2), Rec(3), Rec(4)}));
  Submit(b, Batch({Deleted(1, 2)}));               // rev 2
  Submit(b, Batch({Deleted(2, 2), Deleted(3, 2)}));  // rev 3
  const std::int64_t day = 24 * 3600 * 1000LL;
  const std::int64_t now_ms = Now().UnixMilli();
  Set("whiteboard_elements", "updated_at_ms", now_ms - 31 * day, "board_id = ? AND element_id IN (?)",
      {b.ID, std::vector<std::string>{EID(1), EID(2)}});
  Set("whiteboard_elements", "updated_at_ms", now_ms - 29 * day, "board_id = ? AND element_id = ?", {b.ID, EID(3)});
  Set("whiteboard_elements", "updated_at_ms", now_ms - 40 * day, "board_id = ? AND element_id = ?", {b.ID, EID(4)});
  auto n = svc_.RunTombstonePurge(Now());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM whiteboard_elements WHERE board_id = ?", {b.ID}), 2) << "3 and the live 4";
  EXPECT_EQ(Reload(b).PurgeHorizonRev, 3);
  auto caught = svc_.CatchUp(kOwner, b.ID, 1);
  ASSERT_TRUE(caught.ok());
  EXPECT_TRUE(caught->Reload) << "deletions below the horizon cannot be replayed";
  // The horizon never falls.
  Set("whiteboard_boards", "purge_horizon_rev", db::Value(std::int64_t{9}), "id = ?", {b.ID});
  Set("whiteboard_elements", "updated_at_ms", now_ms - 31 * day, "board_id = ? AND element_id = ?", {b.ID, EID(3)});
  ASSERT_EQ(*svc_.RunTombstonePurge(Now()), 1);
  EXPECT_EQ(Reload(b).PurgeHorizonRev, 9);
}

TEST_P(WhiteboardHousekeeping, AutomaticVersionsByAgeAndCount) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  auto make = [&](const Board& on, const std::string& trigger, global::Time at) {
    auto c = svc_.CreateCheckpoint(kOwner, on.ID, {.Label = "x", .Named = trigger == "manual", .Trigger = trigger,
                                                   .Actor = "user:7"}, at);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? c->ID : std::string();
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(make(b, "session", Now().Add(-std::chrono::minutes(201 - i))));
  const std::string old_named = make(b, "manual", Now().AddDate(0, 0, -90));
  const std::string old_auto = make(b, "session", Now().AddDate(0, 0, -31));
  const std::string recent_auto = make(b, "session", Now().AddDate(0, 0, -29));
  Board trashed = NewBoard();
  Submit(trashed, Batch({Rec(1)}));
  const std::string trashed_old = make(trashed, "session", Now().AddDate(0, 0, -90));
  ASSERT_FALSE(svc_.TrashBoard(kOwner, trashed.ID, "user:7"));

  auto n = svc_.RunCheckpointRetention(Now(), [](std::uint64_t) { return 30; });
  ASSERT_TRUE(n.ok()) << n.error().Text();
  // 203 automatic versions of the live board within the count: the aged one
  // goes, then the oldest two beyond 200.
  EXPECT_EQ(*n, 3);
  auto exists = [&](const std::string& id) {
    return Count("SELECT COUNT(*) FROM whiteboard_checkpoints WHERE id = ?", {id}) == 1;
  };
  EXPECT_TRUE(exists(old_named));
  EXPECT_FALSE(exists(old_auto));
  EXPECT_FALSE(exists(recent_auto)) << "the oldest beyond the newest 200";
  EXPECT_FALSE(exists(ids[0]));
  EXPECT_TRUE(exists(ids[1]));
  EXPECT_TRUE(exists(ids[200]));
  EXPECT_TRUE(exists(trashed_old)) << "versions of a trashed board are left alone";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM whiteboard_checkpoints WHERE board_id = ? AND named = ?", {b.ID, false}), 200);
}

TEST_P(WhiteboardHousekeeping, UnreferencedAssetsGoAfterTheGrace) {
  auto put = [&](std::uint32_t side, int days_old) {
    const std::string png = fixtures::PNG(side, side);
    auto a = svc_.PutAsset(kOwner, crypto::Sha256Hex(png), "image/png", png, 1 << 20);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    Set("whiteboard_assets", "created_at", Now().AddDate(0, 0, -days_old), "hash = ?", {a->Hash});
    return a->Hash;
  };
  const std::string young = put(1, 6), old = put(2, 8), in_version = put(3, 8), in_tombstone = put(4, 8),
                    as_thumb = put(5, 8), in_trash = put(6, 8);
  Board b = NewBoard();
  auto image = [&](int n, const std::string& hash) {
    Value r = Rec(n);
    r["type"] = "image";
    r["assetId"] = hash;
    return r;
  };
  Submit(b, Batch({image(1, in_version), image(2, in_tombstone)}));
  ASSERT_FALSE(svc_.SaveNamedVersion(kOwner, b.ID, "with pictures").error());
  Submit(b, Batch({Deleted(1, 2)}));
  ASSERT_TRUE(store_.Exec("DELETE FROM whiteboard_elements WHERE element_id = ?", {EID(1)}).ok());
  Submit(b, Batch({Deleted(2, 2)}));
  Set("whiteboard_boards", "thumbnail_asset", as_thumb, "id = ?", {b.ID});
  Board t = NewBoard();
  Submit(t, Batch({image(1, in_trash)}));
  ASSERT_FALSE(svc_.TrashBoard(kOwner, t.ID, "user:7"));

  auto n = svc_.RunAssetGC(Now());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  for (const std::string& h : {young, in_version, in_tombstone, as_thumb, in_trash}) {
    EXPECT_TRUE(svc_.AssetFile(kOwner, h).ok()) << h;
    EXPECT_TRUE(fs::exists(dir_.Path() + "/assets/7/" + h + ".png")) << h;
  }
  EXPECT_TRUE(svc_.AssetFile(kOwner, old).error().Is(kAssetNotFound));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/assets/7/" + old + ".png"));

  // A file already gone is no failure.
  const std::string gone = put(7, 9);
  fs::remove(dir_.Path() + "/assets/7/" + gone + ".png");
  auto again = svc_.RunAssetGC(Now());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardHousekeeping,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
