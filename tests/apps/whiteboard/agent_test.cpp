// The AI agents' desk on both databases: the write gate's refusals and rate
// window, runs with their pre-run versions and timers on a fake clock, the
// announcements of an AI batch, and the board operations through the core's
// pool with the board's live records.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "apps/whiteboard/agent.hpp"
#include "apps/whiteboard/corert/corert.hpp"
#include "clk/clock.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::string board, event;
  Value data;
};

class AgentDesk : public WhiteboardStore {
 protected:
  static void SetUpTestSuite() { pool_ = new corert::Pool(); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  void SetUp() override {
    WhiteboardStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Asset>(&store_);
    AgentOptions o{
        .allow_edits = [this](std::uint64_t) { return allow_.load(); },
        .sinks = {.room = [this](const std::string& b, const std::string& e,
                                 const Value& d) { Hear({b, e, d}); },
                  .boards_updated = [this](std::uint64_t, const std::string& b,
                                           bool content) { Hear({b, "boards-updated", Value{{"content", content}}}); },
                  .app_log = [this](const std::string& t) { Hear({"", "log", t}); }}};
    desk_.emplace(svc_, clock_, *pool_, std::move(o));
  }
  void TearDown() override {
    desk_.reset();
    WhiteboardStore::TearDown();
  }

  void Hear(Heard h) {
    std::lock_guard lock(mu_);
    heard_.push_back(std::move(h));
  }
  std::vector<Heard> Events(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<Heard> out;
    for (const auto& h : heard_) {
      if (h.event == event) out.push_back(h);
    }
    return out;
  }
  // The versions of a board made before AI runs.
  std::vector<Checkpoint> PreRuns(const Board& b) {
    auto list = svc_.ListCheckpoints(kOwner, b.ID, "ai", 200);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<Checkpoint>{};
  }
  // Moves the fake time and lets the run timers that became due finish.
  void Advance(clk::Duration d) {
    clock_.Advance(d);
    desk_->Timers().WaitIdle();
  }
  static AIActor Actor(std::string session, std::string label = "draw") {
    return AIActor{.UserID = kOwner, .Label = std::move(label), .Source = "AI panel", .Session = std::move(session)};
  }
  // A stored rectangle with a size, for anchors.
  Value Box(int n, double x, double y, double w, double h) {
    Value r = Rec(n);
    r["x"] = x;
    r["y"] = y;
    r["width"] = w;
    r["height"] = h;
    return r;
  }
  // The live record of an element, by full id.
  Value Live(const Board& b, const std::string& id) {
    auto read = desk_->AgentBoard(kOwner, b.ID);
    EXPECT_TRUE(read.ok());
    if (read.ok()) {
      for (const Value& r : read->second) {
        if (r.value("id", "") == id) return r;
      }
    }
    return Value();
  }

  static corert::Pool* pool_;
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::atomic<bool> allow_{true};
  std::mutex mu_;
  std::vector<Heard> heard_;
  std::optional<Agents> desk_;
};

corert::Pool* AgentDesk::pool_ = nullptr;

TEST_P(AgentDesk, TheGateRefusesInOrderAndCountsAdmittedWritesPerBoard) {
  Board mine = NewBoard(), theirs = NewBoard(kOther), trashed = NewBoard(), closed = NewBoard();
  ASSERT_FALSE(svc_.TrashBoard(kOwner, trashed.ID, "user:7"));
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, closed.ID, {.AIEditsAllowed = false}).ok());

  struct Case {
    const char* what;
    std::string board;
    bool user_allows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another user's board", theirs.ID, true, "board not found"},
      {"a missing board", "nosuchboardatall12345", true, "board not found"},
      {"a trashed board", trashed.ID, true, "Board 'b' is in the trash \u2014 restore it first or use another board."},
      {"the user's switch off", mine.ID, false, "AI edits are turned off in Whiteboard settings."},
      {"the board's switch off", closed.ID, true, "AI edits are turned off for this board."},
  };
  for (const Case& c : cases) {
    allow_ = c.user_allows;
    auto pass = desk_->WriteGate(Actor("conv:1"), c.board);
    ASSERT_FALSE(pass.ok()) << c.what;
    EXPECT_EQ(pass.error().Text(), c.want) << c.what;
  }
  allow_ = true;
  EXPECT_EQ(desk_->Tracker().Runs(), 0u) << "a refused gate opens no run";
  EXPECT_EQ(desk_->Window().Boards(), 0u) << "a refused gate takes no rate slot";

  // 60 writes by any agents within a minute; the 61st is refused, and the
  // refusal takes no slot: when the oldest ages out one write fits again.
  ASSERT_TRUE(desk_->WriteGate(Actor("conv:1"), mine.ID).ok());
  clock_.Advance(30s);
  for (int i = 1; i < kAIWritesPerWindow; ++i) {
    ASSERT_TRUE(desk_->WriteGate(Actor(i % 2 ? "conv:2" : "mcp:5"), mine.ID).ok()) << i;
  }
  const std::string too_many = "Too many AI writes on this board \u2014 at most 60 per minute. Wait a moment and retry.";
  for (int i = 0; i < 3; ++i) {
    auto refused = desk_->WriteGate(Actor("conv:3"), mine.ID);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), too_many);
  }
  EXPECT_TRUE(desk_->WriteGate(Actor("conv:1"), NewBoard().ID).ok()) << "another board has its own window";
  clock_.Advance(30s);
  EXPECT_TRUE(desk_->WriteGate(Actor("conv:3"), mine.ID).ok()) << "the oldest write aged out";
  auto again = desk_->WriteGate(Actor("conv:3"), mine.ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), too_many);

  // A board nobody wrote to for a minute is dropped at the next pass.
  clock_.Advance(61s);
  EXPECT_TRUE(desk_->WriteGate(Actor("conv:1"), mine.ID).ok());
  EXPECT_EQ(desk_->Window().Boards(), 1u);
}

TEST_P(AgentDesk, RunsSaveOneVersionAndEndAMinuteAfterTheirLastActivity) {
  Board a = NewBoard(), b = NewBoard();
  auto first = desk_->WriteGate(Actor("conv:12"), a.ID);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  clock_.Advance(30s);
  auto second = desk_->WriteGate(Actor("conv:12"), a.ID);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->run->ID, second->run->ID);
  EXPECT_EQ(first->run->ID.size(), 12u);
  ASSERT_EQ(PreRuns(a).size(), 1u);
  EXPECT_EQ(PreRuns(a)[0].Label, "Before AI \u00b7 draw");
  EXPECT_EQ(PreRuns(a)[0].Actor, "agent:draw");
  EXPECT_EQ(PreRuns(a)[0].Source, "AI panel");
  EXPECT_EQ(PreRuns(a)[0].SessionRef, "conv:12");
  ASSERT_EQ(Events("whiteboard-agent-run").size(), 1u);
  EXPECT_EQ(Events("whiteboard-agent-run")[0].data,
            Value({{"boardId", a.ID}, {"runId", first->run->ID}, {"actorLabel", "draw"}, {"source", "AI panel"},
                   {"status", "started"}}));

  // Another conversation on the board and the same one on another board
  // are runs of their own; a long label is cut in the version only.
  const std::string long_label(100, 'L');
  ASSERT_TRUE(desk_->WriteGate(Actor("conv:13", long_label), a.ID).ok());
  ASSERT_TRUE(desk_->WriteGate(Actor("conv:12"), b.ID).ok());
  EXPECT_EQ(PreRuns(a).size(), 2u);
  EXPECT_EQ(PreRuns(b).size(), 1u);
  EXPECT_EQ(PreRuns(a)[0].Label, "Before AI \u00b7 " + std::string(60, 'L'));
  EXPECT_EQ(PreRuns(a)[0].Actor, "agent:" + long_label);
  EXPECT_EQ(desk_->Tracker().Runs(), 3u);

  // 59 s after the second write the first run is alive; at 60 s it ends.
  Advance(59s);
  EXPECT_EQ(Events("whiteboard-agent-run").size(), 3u);
  Advance(1s);
  auto runs = Events("whiteboard-agent-run");
  ASSERT_EQ(runs.size(), 6u);
  std::set<std::string> ended;
  for (std::size_t i = 3; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].data["status"], "ended");
    ended.insert(runs[i].data["runId"].get<std::string>());
  }
  EXPECT_TRUE(ended.contains(first->run->ID));
  EXPECT_EQ(desk_->Tracker().Runs(), 0u);

  // The next write starts a new run with a new version.
  auto third = desk_->WriteGate(Actor("conv:12"), a.ID);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->run->ID, first->run->ID);
  EXPECT_EQ(PreRuns(a).size(), 3u);
}

TEST_P(AgentDesk, AnAIBatchIsStoredAndAnnouncedWithTheAgentsPresence) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(3)}));
  auto pass = desk_->WriteGate(Actor("conv:1", "sketch"), b.ID);
  ASSERT_TRUE(pass.ok());

  auto none = desk_->ApplyAgentChanges(Actor("conv:1", "sketch"), pass->run, b.ID, "nothing", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Rev, 0);
  EXPECT_EQ(none->Actor, "agent:sketch");
  EXPECT_TRUE(Events("whiteboard-changes").empty());

  Value sized = Box(2, 10, 20, 100, 40);
  auto stored = desk_->ApplyAgentChanges(Actor("conv:1", "sketch"), pass->run, b.ID, "draw two",
                                         {Rec(1), Deleted(3, 2), sized});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->Accepted.size(), 3u);
  auto changes = Events("whiteboard-changes");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].data["runId"], pass->run->ID);
  EXPECT_EQ(changes[0].data["origin"], "ai");
  EXPECT_EQ(changes[0].data["actor"], "agent:sketch");
  EXPECT_EQ(changes[0].data["label"], "draw two");
  EXPECT_EQ(changes[0].data["records"].size(), 3u);
  auto presence = Events("whiteboard-presence");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].data["focus"], Value({{"x", 60.0}, {"y", 40.0}})) << "the centre of the last record";
  EXPECT_EQ(presence[0].data["kind"], "agent");
  EXPECT_EQ(presence[0].data["at"], 1'700'000'000'000LL);
  auto logs = Events("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data, "Whiteboard AI 'draw two' (AI panel) added 2, removed 1 elements on 'b'");
  EXPECT_EQ(Events("boards-updated").size(), 1u);

  // A batch whose every record loses the conflict rule says nothing.
  auto lost = desk_->ApplyAgentChanges(Actor("conv:1", "sketch"), pass->run, b.ID, "again", {Rec(3, 1)});
  ASSERT_TRUE(lost.ok());
  EXPECT_TRUE(lost->Accepted.empty());
  EXPECT_EQ(Events("whiteboard-changes").size(), 1u);
  EXPECT_EQ(Events("log").size(), 1u);

  // The stored batch kept the run alive: 50 s later it is still open.
  Advance(50s);
  ASSERT_TRUE(desk_->ApplyAgentChanges(Actor("conv:1", "sketch"), pass->run, b.ID, "more", {Rec(4)}).ok());
  Advance(50s);
  EXPECT_EQ(desk_->Tracker().Runs(), 1u);
  Advance(10s);
  EXPECT_EQ(desk_->Tracker().Runs(), 0u);
}

TEST_P(AgentDesk, CreatingOperationsPlaceAgainstTheBoardsLiveRecords) {
  auto made = desk_->AICreateBoard(Actor("conv:1", "create board"), "Plan", {" Ideas", "ideas ", "Work"}, "", "dark");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["url"], "/views/whiteboard/b/" + id);
  auto tags = svc_.ListTags(kOwner);
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(tags->size(), 2u) << "labels differing in case and spaces are one tag";
  auto listed = desk_->AIListBoards(kOwner, "", "IDEAS", "trash", 0);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ((*listed)["boards"].size(), 1u);
  EXPECT_EQ((*listed)["boards"][0]["tags"], Value({"Ideas", "Work"}));
  auto unknown = desk_->AIListBoards(kOwner, "", "nope", "", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "Unknown tag 'nope' \u2014 list tags first with a library read.");
  auto colour = desk_->AICreateBoard(Actor("conv:1"), "Red", {}, "red", "");
  ASSERT_FALSE(colour.ok()) << "a colour name is no hex colour";

  Board b = Reload(Board{.ID = id});
  Value frame = Box(9, 1000, 0, 100, 100);
  frame["type"] = "frame";
  Submit(b, Batch({Box(1, 300, 10, 200, 100), frame}));

  const AIActor me = Actor("conv:1");
  struct Case {
    const char* what;
    Value placement;
    double x, y;
    Value frame_id;
  };
  const std::vector<Case> cases = {
      {"auto keeps clear of the board", Value(), 0, 0, Value()},
      {"near the stored rectangle", {{"mode", "near"}, {"anchor", EID(1)}}, 580, 10, Value()},
      {"inside the stored frame", {{"mode", "inside-frame"}, {"anchor", EID(9)}}, 1040, 40, EID(9)},
  };
  for (const Case& c : cases) {
    std::optional<Value> placement;
    if (!c.placement.is_null()) placement = c.placement;
    auto added = desk_->AIAddElements(me, id, "", Value::array({{{"ref", "n"}, {"type", "rectangle"}}}), placement);
    ASSERT_TRUE(added.ok()) << c.what << ": " << added.error().Text();
    const std::string nid = (*added)["ids"]["n"];
    Value got = Live(b, nid);
    EXPECT_EQ(got["frameId"], c.frame_id) << c.what;
    if (c.placement.is_null()) {
      EXPECT_GT(got["x"].get<double>(), 1100) << c.what << ": right of the frame, the board's right edge";
    } else {
      EXPECT_EQ(got["x"], c.x) << c.what;
      EXPECT_EQ(got["y"], c.y) << c.what;
    }
    // Remove it again, so the next case meets the same board.
    auto gone = desk_->AIDeleteElements(me, id, "", Value::array({nid}));
    ASSERT_TRUE(gone.ok()) << gone.error().Text();
    EXPECT_EQ((*gone)["deleted"], Value::array({nid}));
  }

  // A diagram, then a relabel by id prefix, an arrange, a lint and a find.
  auto diagram = desk_->AICreateDiagram(
      me, id, "flow",
      {{"kind", "flowchart"},
       {"nodes", {{{"ref", "a"}, {"label", "Start"}}, {{"ref", "b"}, {"label", "End"}}}},
       {"edges", Value::array({Value{{"from", "a"}, {"to", "b"}}})}});
  ASSERT_TRUE(diagram.ok()) << diagram.error().Text();
  EXPECT_TRUE((*diagram).contains("lint")) << *diagram;
  const std::string start = (*diagram)["ids"]["a"], end = (*diagram)["ids"]["b"];
  auto moved = desk_->AIUpdateElements(
      me, id, "", Value::array({{{"id", start.substr(0, 8)}, {"x", 5000}}, {{"id", end}, {"label", "Begin"}}}));
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  const Value& changed = (*moved)["changed"];
  EXPECT_NE(std::find(changed.begin(), changed.end(), Value(start)), changed.end())
      << "a prefix answers the full id: " << changed;
  EXPECT_EQ(Live(b, start)["x"], 5000);
  auto arranged = desk_->AIArrange(me, id, "", Value::array({start, end}), "align-left", "");
  ASSERT_TRUE(arranged.ok()) << arranged.error().Text();
  EXPECT_EQ(Live(b, start)["x"], Live(b, end)["x"]);
  auto lint = desk_->AILint(kOwner, id, Value());
  ASSERT_TRUE(lint.ok()) << lint.error().Text();
  EXPECT_TRUE((*lint)["issues"].is_array());
  auto found = desk_->AIFind(kOwner, id, {{"text", "begin"}});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ((*found)["lines"].size(), 1u) << *found;
  EXPECT_EQ((*found)["rev"], Reload(b).Rev);

  auto outline = desk_->AIGetBoard(kOwner, id, "", {{"maxElements", 1}});
  ASSERT_TRUE(outline.ok()) << outline.error().Text();
  EXPECT_EQ((*outline)["truncated"], false) << "the outline renders up to 500 whatever the agent asks";
  EXPECT_NE((*outline)["text"].get<std::string>().find("Begin"), std::string::npos);
  // The outline's head names the board's revision, the one the answer carries.
  EXPECT_NE((*outline)["text"].get<std::string>().find(global::Sprintf(" \u00b7 rev %d", Reload(b).Rev)), std::string::npos)
      << (*outline)["text"];
  auto bad = desk_->AIGetBoard(kOwner, id, "xml", Value());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "format must be outline, summary or elements, not 'xml'.");
  // Every write above was one run of this conversation: one pre-run version.
  EXPECT_EQ(PreRuns(b).size(), 1u);
}

// The writes of one run reuse the board's live texts between them; what
// another writer changes in between, and what the run itself changed, is
// what the next operation places against.
TEST_P(AgentDesk, ARunsWritesSeeEveryChangeMadeBetweenThem) {
  auto made = desk_->AICreateBoard(Actor("conv:1", "create board"), "Plan", {}, "", "");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  const std::string id = (*made)["id"];
  Board b = Reload(Board{.ID = id});
  Submit(b, Batch({Box(1, 300, 10, 200, 100)}));
  const AIActor me = Actor("conv:1");
  const auto near = [&](const std::string& anchor) {
    return desk_->AIAddElements(me, id, "", Value::array({{{"ref", "n"}, {"type", "rectangle"}}}),
                                Value{{"mode", "near"}, {"anchor", anchor}});
  };
  const auto placed = [&](const global::Result<Value>& added) -> Value {
    EXPECT_TRUE(added.ok()) << added.error().Text();
    return added.ok() ? Live(b, (*added)["ids"]["n"]) : Value();
  };

  Value first = placed(near(EID(1)));
  EXPECT_EQ(first["x"], 580);
  EXPECT_EQ(desk_->LiveTexts().Boards(), 1u);

  // The run's own change: the element it placed, moved by the run.
  const std::string mine = first["id"];
  auto moved = desk_->AIUpdateElements(me, id, "", Value::array({{{"id", mine}, {"x", 5000}}}));
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  const double mine_right = 5000 + Live(b, mine)["width"].get<double>();
  EXPECT_EQ(placed(near(mine))["x"], mine_right + 80);

  // Another writer's change between two operations of the run.
  Value box = Box(1, 2000, 10, 200, 100);
  box["version"] = 2;
  Submit(b, Batch({box}));
  EXPECT_EQ(placed(near(EID(1)))["x"], 2280);
  Submit(b, Batch({Deleted(1, 3)}));
  EXPECT_FALSE(near(EID(1)).ok()) << "an element another writer deleted is no anchor";

  // The run's own delete.
  auto gone = desk_->AIDeleteElements(me, id, "", Value::array({mine}));
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  EXPECT_FALSE(near(mine).ok()) << "an element the run deleted is no anchor";

  // The run ends a minute after its last write, and its board leaves the cache.
  Advance(2min);
  EXPECT_EQ(desk_->LiveTexts().Boards(), 0u);
}

TEST_P(AgentDesk, AnAgentRestoresOnlyItsOwnPreRunVersions) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  const AIActor mine = Actor("conv:1"), other = Actor("conv:2");
  ASSERT_TRUE(desk_->AIAddElements(mine, b.ID, "", Value::array({{{"type", "rectangle"}}}), std::nullopt).ok());
  ASSERT_TRUE(desk_->AIAddElements(other, b.ID, "", Value::array({{{"type", "ellipse"}}}), std::nullopt).ok());
  auto named = svc_.SaveNamedVersion(kOwner, b.ID, "Mine");
  ASSERT_TRUE(named.ok());
  std::string own, theirs;
  for (const Checkpoint& c : PreRuns(b)) (c.SessionRef == "conv:1" ? own : theirs) = c.ID;
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(theirs.empty());

  for (const std::string& refused : {theirs, named->ID}) {
    auto r = desk_->AIRestoreCheckpoint(mine, refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Only the user can restore this version.");
  }
  AIActor by_mcp = mine;
  by_mcp.Source = "MCP \u00b7 key";
  EXPECT_FALSE(desk_->AIRestoreCheckpoint(by_mcp, own).ok()) << "the source is part of the identity";
  auto foreign = desk_->AIRestoreCheckpoint(AIActor{.UserID = kOther, .Source = "AI panel", .Session = "conv:1"}, own);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "checkpoint not found");

  const std::size_t before = Events("whiteboard-changes").size();
  auto restored = desk_->AIRestoreCheckpoint(mine, own);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();
  EXPECT_EQ((*restored)["restored"], own);
  auto read = desk_->AgentBoard(kOwner, b.ID);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->second.size(), 1u) << "the board as it was before the run";
  EXPECT_EQ(read->second[0]["id"], EID(1));
  auto changes = Events("whiteboard-changes");
  ASSERT_EQ(changes.size(), before + 1);
  EXPECT_EQ(changes.back().data["runId"], "");

  // The trash takes no gate; the trashed board is still readable, not writable.
  auto trashed = desk_->AITrashBoard(mine, b.ID);
  ASSERT_TRUE(trashed.ok());
  EXPECT_EQ(Reload(b).DeletedBy, "agent:draw");
  EXPECT_TRUE(desk_->AIGetBoard(kOwner, b.ID, "summary", Value()).ok());
  auto write = desk_->AIAddElements(mine, b.ID, "", Value::array({{{"type", "rectangle"}}}), std::nullopt);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Text(), "Board 'b' is in the trash \u2014 restore it first or use another board.");
}

TEST_P(AgentDesk, AFailedCoreCallStillCountsAndKeepsItsRun) {
  Board b = NewBoard();
  auto refused = desk_->AIAddElements(Actor("conv:1"), b.ID, "", Value::array({{{"type", "teleporter"}}}), std::nullopt);
  ASSERT_FALSE(refused.ok());
  const auto* core = corert::AsCoreError(refused.error());
  ASSERT_NE(core, nullptr) << refused.error().Text();
  EXPECT_TRUE(core->IsInputError());
  EXPECT_EQ(desk_->Tracker().Runs(), 1u);
  EXPECT_EQ(PreRuns(b).size(), 1u);
  EXPECT_EQ(Reload(b).Rev, 0) << "nothing stored";
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentDesk, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PG" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
