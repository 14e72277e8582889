// The board service on a store of its own, on SQLite and PostgreSQL: the
// change path with its conflict rule, limits and counters, catch-up, the
// board operations and the tags.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/service.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

TEST_P(WhiteboardStore, SameBatchTwiceIsNoopAndKeepsRevAndBytes) {
  Board b = NewBoard();
  SubmitResult first = Submit(b, Batch({Rec(1), Rec(2)}));
  EXPECT_EQ(first.Rev, 1);
  EXPECT_EQ(first.Accepted, (std::vector<std::string>{EID(1), EID(2)}));
  auto stored = store_.Query("SELECT data FROM whiteboard_elements WHERE board_id = ? ORDER BY element_id", {b.ID});
  ASSERT_TRUE(stored.ok());

  SubmitResult again = Submit(b, Batch({Rec(1), Rec(2)}));
  EXPECT_EQ(again.Rev, 1);
  EXPECT_EQ(again.Accepted, first.Accepted);
  EXPECT_TRUE(again.Rejected.empty());
  ASSERT_EQ(again.Records.size(), 2u);
  EXPECT_EQ(again.Records[0].text, stored->rows[0][0].Text());
  auto after = store_.Query("SELECT data, changed_rev FROM whiteboard_elements WHERE board_id = ? ORDER BY element_id",
                            {b.ID});
  EXPECT_EQ(after->rows[0][0].Text(), stored->rows[0][0].Text());
  EXPECT_EQ(after->rows[1][1].Int(), 1);
  EXPECT_EQ(Reload(b).Rev, 1);
  EXPECT_EQ(first.Actor, "user:7");
}

TEST_P(WhiteboardStore, OlderRecordsAreRejectedWithTheStoredOne) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1, 3), Rec(2, 3)}));
  SubmitResult r = Submit(b, Batch({Rec(1, 2), Rec(2, 1)}));
  EXPECT_EQ(r.Rev, 1);
  EXPECT_TRUE(r.Accepted.empty());
  ASSERT_EQ(r.Rejected.size(), 2u);
  EXPECT_EQ(r.Rejected[0].ID, EID(1));
  EXPECT_EQ(r.Rejected[0].Record.text, EncodeRecord(Rec(1, 3)));
}

TEST_P(WhiteboardStore, RefusedBatchesStoreNothing) {
  Board b = NewBoard();
  std::vector<Value> many;
  for (int i = 0; i < 5001; ++i) many.push_back(Rec(i));
  EXPECT_EQ(Refusal(b, Batch(many)).message, "transaction contains 5001 records, limit is 5000");
  // The limit is the route's: the change path itself takes them.
  auto direct = svc_.ApplyChanges(kOwner, b.ID, Batch(many));
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(direct->Accepted.size(), 5001u);
  // More new rows than one INSERT binds: every one is stored.
  EXPECT_EQ(Recount(b.ID).first, 5001);

  Board c = NewBoard();
  EXPECT_EQ(Refusal(c, Batch({Rec(1), Rec(2), nullptr})).message, "record 2 is empty");
  EXPECT_EQ(Refusal(c, Batch({Rec(1)}, "archive")).message, "unknown checkpoint trigger \"archive\"");
  EXPECT_EQ(Refusal(c, Batch({Rec(1)}), kOther).code, 1018);
  Value bad = Rec(1);
  bad["opacity"] = 50.5;
  EXPECT_EQ(Refusal(c, Batch({bad})).message, "element " + EID(1) + ": field opacity: must be an integer between 0 "
                                                                  "and 100, got 50.5");
  EXPECT_EQ(Reload(c).Rev, 0);
  EXPECT_EQ(Recount(c.ID).first, 0);

  ASSERT_TRUE(store_.Exec("UPDATE whiteboard_boards SET deleted_at = ? WHERE id = ?", {global::Time::Now(), c.ID}).ok());
  EXPECT_EQ(Refusal(c, Batch({Rec(1)})).code, 1028);
  EXPECT_EQ(ReplyFor(svc_.RenameBoard(kOwner, c.ID, "x").error()).code, 1028);
  EXPECT_FALSE(svc_.OpenBoard(kOwner, c.ID)) << "opening works in the trash";
  EXPECT_TRUE(Reload(c).LastOpenedAt.has_value());
}

TEST_P(WhiteboardStore, LiveLimitsCountTheBoardAfterTheBatch) {
  Board b = NewBoard();
  Fill(b, 20000);
  const Board full = Reload(b);
  ServiceReply over = Refusal(b, Batch({Rec(20000)}));
  EXPECT_EQ(over.message, "board would hold 20001 live elements, limit is 20000");
  EXPECT_EQ(Reload(b).Rev, full.Rev);
  // Deleting one and adding one stays at the limit.
  SubmitResult swap = Submit(b, Batch({Deleted(0, 2), Rec(20000)}));
  EXPECT_EQ(swap.Rev, full.Rev + 1);
  const Board after = Reload(b);
  EXPECT_EQ(after.ElementCount, 20000);
  EXPECT_EQ(std::pair(after.ElementCount, after.ContentBytes), Recount(b.ID));

  // 25 MiB: a board just under the byte limit refuses one byte more.
  Board big = NewBoard();
  Fill(big, 25, 1024 * 1024 - 200);
  const Board filled = Reload(big);
  const std::int64_t room = kMaxBoardBytes - filled.ContentBytes;
  Value exact = Rec(100);
  exact["pad"] = "";
  const std::int64_t base = static_cast<std::int64_t>(EncodeRecord(exact).size());
  ASSERT_GT(room, base);
  exact["pad"] = std::string(static_cast<std::size_t>(room - base + 1), 'q');
  EXPECT_EQ(Refusal(big, Batch({exact})).message,
            global::Sprintf("board JSON would be %d bytes, limit is 26214400", kMaxBoardBytes + 1));
  exact["pad"] = std::string(static_cast<std::size_t>(room - base), 'q');
  EXPECT_EQ(Submit(big, Batch({exact})).Rev, filled.Rev + 1);
  EXPECT_EQ(Reload(big).ContentBytes, kMaxBoardBytes);
}

TEST_P(WhiteboardStore, ReferencesToElementsThatAreNotLiveAreCleared) {
  Board b = NewBoard();
  Value frame = Rec(1);
  frame["type"] = "frame";
  Value inside = Rec(2);
  inside["frameId"] = EID(1);
  Value other = Rec(3);
  other["frameId"] = EID(1);
  Submit(b, Batch({frame, inside, other}));

  Value moved = Rec(2, 2);
  moved["frameId"] = EID(1);
  Value arrow = Rec(4);
  arrow["type"] = "arrow";
  arrow["startBinding"] = {{"elementId", EID(99)}};
  arrow["endBinding"] = {{"elementId", EID(3)}};
  Value text_arrow = Rec(5);
  text_arrow["startBinding"] = "kept";
  SubmitResult r = Submit(b, Batch({Deleted(1, 2), moved, arrow, text_arrow}));
  auto data = [&](int n) {
    auto rows = store_.Query("SELECT data FROM whiteboard_elements WHERE board_id = ? AND element_id = ?", {b.ID, EID(n)});
    return json::Parse(rows->rows[0][0].Text()).value();
  };
  EXPECT_TRUE(data(2)["frameId"].is_null());
  EXPECT_EQ(data(3)["frameId"], EID(1)) << "elements outside the batch keep their references";
  EXPECT_TRUE(data(4)["startBinding"].is_null());
  EXPECT_EQ(data(4)["endBinding"]["elementId"], EID(3));
  EXPECT_EQ(data(5)["startBinding"], "kept");
  auto frame_col = store_.Query("SELECT frame_id FROM whiteboard_elements WHERE board_id = ? AND element_id = ?",
                                {b.ID, EID(2)});
  EXPECT_TRUE(frame_col->rows[0][0].IsNull());
  EXPECT_TRUE(json::Parse(r.Records[1].text).value()["frameId"].is_null()) << "the answer carries the stored form";
}

TEST_P(WhiteboardStore, CatchUpSinceARevisionAndBelowThePurgeHorizon) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2)}));
  Submit(b, Batch({Deleted(1, 2)}));
  Submit(b, Batch({Rec(3)}));
  auto all = svc_.CatchUp(kOwner, b.ID, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Rev, 3);
  ASSERT_EQ(all->Records->size(), 3u);
  EXPECT_EQ(json::Parse((*all->Records)[0].text).value()["id"], EID(2));
  EXPECT_EQ(json::Parse((*all->Records)[1].text).value()["isDeleted"], true);
  EXPECT_EQ(rec::ToJSON(*svc_.CatchUp(kOwner, b.ID, 3)), R"({"rev":3,"records":[]})");

  ASSERT_TRUE(store_.Exec("UPDATE whiteboard_boards SET purge_horizon_rev = 2 WHERE id = ?", {b.ID}).ok());
  EXPECT_EQ(rec::ToJSON(*svc_.CatchUp(kOwner, b.ID, 1)), R"({"rev":0,"records":null,"reload":true})");
  auto since2 = svc_.CatchUp(kOwner, b.ID, 2);
  ASSERT_TRUE(since2.ok());
  EXPECT_FALSE(since2->Reload);
  EXPECT_EQ(since2->Records->size(), 1u);
  EXPECT_EQ(ReplyFor(svc_.CatchUp(kOther, b.ID, 0).error()).code, 1018);
}

TEST_P(WhiteboardStore, AgentActorsStampTheBoard) {
  Board b = NewBoard();
  SubmitTx tx = Batch({Rec(1)});
  tx.Actor = "agent:Planner";
  EXPECT_EQ(Submit(b, tx).Actor, "agent:Planner");
  Board after = Reload(b);
  EXPECT_EQ(after.LastAgentActor, "agent:Planner");
  EXPECT_TRUE(after.LastAgentChangeAt.has_value());
  auto by = store_.Query("SELECT updated_by FROM whiteboard_elements WHERE board_id = ?", {b.ID});
  EXPECT_EQ(by->rows[0][0].Text(), "agent:Planner");
}

TEST_P(WhiteboardStore, CountersMatchARecountAfterRandomBatches) {
  Board b = NewBoard();
  std::mt19937 rng(42);
  std::map<int, int> versions;  // element -> last version sent
  for (int batch = 0; batch < 1000; ++batch) {
    std::vector<Value> recs;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      const int id = static_cast<int>(rng() % 40);
      const int roll = static_cast<int>(rng() % 10);
      int& v = versions[id];
      Value r;
      if (roll < 2 && v > 1) {
        r = Rec(id, v - 1);  // stale
      } else {
        r = Rec(id, ++v, static_cast<int>(rng() % 3));
        if (roll < 4) r["isDeleted"] = true;
        if (roll == 9) r["pad"] = std::string(rng() % 300, 'x');
        if (roll == 8) r["frameId"] = EID(static_cast<int>(rng() % 40));
      }
      recs.push_back(std::move(r));
    }
    ASSERT_TRUE(svc_.SubmitChanges(kOwner, b.ID, Batch(recs)).ok());
  }
  const Board after = Reload(b);
  EXPECT_EQ(std::pair(after.ElementCount, after.ContentBytes), Recount(b.ID));
  EXPECT_GT(after.ElementCount, 0);
}

TEST_P(WhiteboardStore, LoadOpenRenameAndSettings) {
  Board b = NewBoard();
  EXPECT_EQ(b.Name, "b");
  auto blank = svc_.CreateBoard(kOwner, {.Name = "   ", .GridEnabled = true});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->Name, "Untitled board");
  const Value j = json::Parse(rec::ToJSON(*blank)).value();
  EXPECT_EQ(j["background"], "#ffffff");
  EXPECT_EQ(j["gridSize"], 20);
  EXPECT_EQ(j["gridEnabled"], true);
  EXPECT_EQ(j["appearance"], "follow");
  EXPECT_EQ(j["aiEditsAllowed"], true);
  EXPECT_EQ(j["schemaVersion"], 1);
  EXPECT_EQ(j["rev"], 0);
  EXPECT_TRUE(j.contains("deletedAt") && j["deletedAt"].is_null());
  EXPECT_FALSE(j.contains("checkpointRev"));
  EXPECT_EQ(blank->ID.size(), 21u);

  Value late = Rec(1);
  late["index"] = "b";
  Submit(b, Batch({late, Rec(2), Deleted(3, 1)}));
  auto loaded = svc_.LoadBoard(kOwner, b.ID);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->Records.size(), 2u);
  EXPECT_EQ(json::Parse(loaded->Records[0].text).value()["id"], EID(2)) << "z_index order";
  EXPECT_EQ(json::Parse(rec::ToJSON(*loaded)).value()["tags"], Value::array());

  const global::Time edited = Reload(b).UpdatedAt;
  auto renamed = svc_.RenameBoard(kOwner, b.ID, "  New name ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->Name, "New name");
  EXPECT_EQ(renamed->UpdatedAt, edited) << "a rename leaves the time of the last edit";
  EXPECT_NE(edited, b.UpdatedAt) << "a batch moves it";
  EXPECT_EQ(ReplyFor(svc_.RenameBoard(kOwner, b.ID, "   ").error()).message, "Enter a board name.");
  EXPECT_EQ(ReplyFor(svc_.RenameBoard(kOwner, b.ID, std::string(121, 'n')).error()).message,
            "Board names can have at most 120 characters.");
  EXPECT_EQ(ReplyFor(svc_.RenameBoard(kOther, b.ID, "mine").error()).message, "Board not found.");

  auto pinned = svc_.UpdateBoardMeta(kOwner, b.ID, {.Pinned = true});
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned->Board.Pinned);
  EXPECT_EQ(pinned->Board.Background, "#ffffff");
  EXPECT_EQ(ReplyFor(svc_.UpdateBoardMeta(kOwner, b.ID, {.Background = "#FFF"}).error()).message,
            "Enter a hex color like #1e1e1e.");
  EXPECT_EQ(ReplyFor(svc_.GetBoardMeta(kOther, b.ID).error()).code, 1018);
}

TEST_P(WhiteboardStore, DuplicateCopiesLiveElementsAndTags) {
  Board b = NewBoard();
  std::vector<Value> recs;
  for (int i = 0; i < 13; ++i) recs.push_back(Rec(i));
  Submit(b, Batch(recs));
  Submit(b, Batch({Deleted(10, 2), Deleted(11, 2), Deleted(12, 2)}));
  auto tag = svc_.CreateTag(kOwner, "Ideas", "");
  ASSERT_TRUE(tag.ok());
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.TagIDs = std::vector<std::uint64_t>{tag->ID}}).ok());
  ASSERT_TRUE(store_.Exec("UPDATE whiteboard_boards SET name = ? WHERE id = ?", {std::string(118, 'n'), b.ID}).ok());

  auto copy = svc_.DuplicateBoard(kOwner, b.ID);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(copy->Rev, 1);
  EXPECT_EQ(copy->ElementCount, 10);
  EXPECT_EQ(copy->Name, "Copy of " + std::string(112, 'n'));
  EXPECT_EQ(std::pair(copy->ElementCount, copy->ContentBytes), Recount(copy->ID));
  auto revs = store_.Query("SELECT DISTINCT changed_rev FROM whiteboard_elements WHERE board_id = ?", {copy->ID});
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ(revs->rows[0][0].Int(), 1);
  auto meta = svc_.GetBoardMeta(kOwner, copy->ID);
  ASSERT_EQ(meta->Tags.size(), 1u);
  EXPECT_EQ(meta->Tags[0].ID, tag->ID);

  auto empty = svc_.DuplicateBoard(kOwner, NewBoard().ID);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Rev, 0);
  EXPECT_TRUE(empty->ThumbnailAsset.empty());
  EXPECT_EQ(ReplyFor(svc_.DuplicateBoard(kOther, b.ID).error()).code, 1018);
}

TEST_P(WhiteboardStore, TagsAndBoardTagSets) {
  Board b = NewBoard();
  auto ideas = svc_.CreateTag(kOwner, "ideas", "#ABCDEF");
  ASSERT_TRUE(ideas.ok());
  EXPECT_EQ(ideas->Color, "#ABCDEF");
  auto again = svc_.CreateTag(kOwner, "  Ideas ", "#000000");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, ideas->ID);
  EXPECT_EQ(again->Label, "ideas");
  EXPECT_EQ(again->Color, "#ABCDEF");
  auto random = svc_.CreateTag(kOwner, "Other", "");
  ASSERT_TRUE(random.ok());
  EXPECT_NE(std::find(kTagPalette.begin(), kTagPalette.end(), random->Color), kTagPalette.end());
  EXPECT_EQ(ReplyFor(svc_.CreateTag(kOwner, "x", "#abc").error()).message, "Enter a hex color like #1e1e1e.");
  auto foreign = svc_.CreateTag(kOther, "theirs", "#111111");
  ASSERT_TRUE(foreign.ok());

  // [a, b, a] links two tags once each.
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.TagIDs = std::vector{random->ID, ideas->ID, random->ID}}).ok());
  auto meta = svc_.GetBoardMeta(kOwner, b.ID);
  ASSERT_EQ(meta->Tags.size(), 2u);
  EXPECT_EQ(meta->Tags[0].Label, "ideas") << "ordered by label without regard to case";
  EXPECT_EQ(meta->Tags[1].Label, "Other");
  // A foreign tag refuses the whole change and leaves the links.
  auto refused = svc_.UpdateBoardMeta(kOwner, b.ID, {.Pinned = true, .TagIDs = std::vector{foreign->ID}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReplyFor(refused.error()).message, "Tag not found.");
  EXPECT_EQ(svc_.GetBoardMeta(kOwner, b.ID)->Tags.size(), 2u);
  EXPECT_FALSE(svc_.GetBoardMeta(kOwner, b.ID)->Board.Pinned);

  auto updated = svc_.UpdateTag(kOwner, random->ID, {});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->board_ids, std::vector<std::string>{b.ID});
  EXPECT_EQ(ReplyFor(svc_.UpdateTag(kOwner, random->ID, {.Color = ""}).error()).message,
            "Enter a hex color like #1e1e1e.");
  EXPECT_EQ(ReplyFor(svc_.UpdateTag(kOther, random->ID, {.Label = "x"}).error()).code, 1018);
  auto renamed = svc_.UpdateTag(kOwner, random->ID, {.Label = "ideas"});
  ASSERT_TRUE(renamed.ok()) << "two tags may share a label";
  EXPECT_EQ(renamed->tag.Label, "ideas");

  auto gone = svc_.DeleteTag(kOwner, ideas->ID);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::vector<std::string>{b.ID});
  EXPECT_EQ(svc_.GetBoardMeta(kOwner, b.ID)->Tags.size(), 1u);
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.TagIDs = std::vector<std::uint64_t>{}}).ok());
  EXPECT_TRUE(svc_.GetBoardMeta(kOwner, b.ID)->Tags.empty());
  EXPECT_EQ(svc_.ListTags(kOwner)->size(), 1u);
}

// Letter case beyond ASCII: SQLite's NOCASE folds ASCII only, and so does
// PostgreSQL's LOWER under the C locale the test server runs with, so "Ä"
// and "ä" make two tags on both engines while ASCII letters fold on both.
TEST_P(WhiteboardStore, TagLabelCaseBeyondASCIIPerEngine) {
  auto upper = svc_.CreateTag(kOwner, "Äpfel", "#111111");
  auto lower = svc_.CreateTag(kOwner, "äpfel", "#222222");
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_NE(upper->ID, lower->ID);
  auto again = svc_.CreateTag(kOwner, "ÄPFEL", "#333333");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, upper->ID) << "the ASCII letters of a label fold";
  auto plain_a = svc_.CreateTag(kOwner, "Apfel", "#444444");
  auto plain_b = svc_.CreateTag(kOwner, "APFEL", "#555555");
  ASSERT_TRUE(plain_a.ok() && plain_b.ok());
  EXPECT_EQ(plain_a->ID, plain_b->ID);
  auto listed = svc_.ListTags(kOwner);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->front().Label, "Apfel") << "ASCII before the bytes of \"Ä\"";
}

// Two batches on one board at once both land; batches on two boards do not
// wait for each other.
TEST_P(WhiteboardStore, ConcurrentBatchesTakeTurnsPerBoard) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "SQLite serialises every writer of the store";
  Board b = NewBoard();
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::vector<Value> recs;
      for (int i = 0; i < 200; ++i) recs.push_back(Rec(w * 1000 + i));
      EXPECT_TRUE(svc_.SubmitChanges(kOwner, b.ID, Batch(recs)).ok());
    });
  }
  for (auto& t : writers) t.join();
  const Board after = Reload(b);
  EXPECT_EQ(after.Rev, 2);
  EXPECT_EQ(after.ElementCount, 400);
  EXPECT_EQ(std::pair(after.ElementCount, after.ContentBytes), Recount(b.ID));

  // A transaction holding one board's lock does not hold up another board.
  Board other = NewBoard();
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    (void)svc_.InWritableBoard(kOwner, b.ID, [&](const db::DB&, Board&) -> global::Error {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc_.SubmitChanges(kOwner, other.ID, Batch({Rec(1)})).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  holder.join();
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
}  // namespace whiteboard
