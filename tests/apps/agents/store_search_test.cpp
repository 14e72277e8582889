// The agents store's search on SQLite (FTS5 phrases, checked against
// Python's sqlite3 module) and PostgreSQL (all words anywhere), title
// search, filters and limits, and the cache of rendered event HTML.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "event_store_fixture.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using agentcore::Event;
using agents::SearchHit;
using agents::SearchQuery;
using agents::Session;
using agentstest::Ev;

class StoreSearch : public agentstest::EventStore {
 protected:
  std::string Task(std::uint64_t user, const std::string& title, const std::string& project = "",
                   const std::string& workspace = "") {
    Session s{.ProjectID = project, .WorkspaceID = workspace, .UserID = user, .Title = title};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }
  void Say(const std::string& session, const std::string& type, const std::string& text) {
    std::vector<Event> batch = {Ev(session, type, json::Value{{"text", text}}.dump())};
    ASSERT_FALSE(store_->Append(ctx_, session, batch));
  }
  std::vector<SearchHit> Find(SearchQuery q) {
    auto hits = store_->Search(ctx_, q);
    EXPECT_TRUE(hits.ok()) << hits.error().Text();
    return hits.ok() ? *hits : std::vector<SearchHit>{};
  }
  std::vector<std::string> Sessions(SearchQuery q) {
    std::vector<std::string> out;
    for (const SearchHit& h : Find(q)) out.push_back(h.SessionID);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Pg() const { return GetParam() == db::Dialect::kPostgres; }
};

TEST_P(StoreSearch, ContentSearchMatchesPhrasesOnSQLiteAndWordsOnPostgres) {
  ASSERT_TRUE(store_->HasFTS());
  const std::string adjacent = Task(1, "a"), apart = Task(1, "b"), none = Task(1, "c"), foreign = Task(2, "d");
  Say(adjacent, "user/message", "please deploy Staging servers tonight");
  Say(apart, "assistant/message", "staging is ready, shall I deploy?");
  Say(none, "user/message", "nothing relevant here");
  Say(foreign, "user/message", "deploy staging");
  std::vector<Event> no_text = {Ev(none, "user/message", R"({"image":"deploy staging"})")};
  ASSERT_FALSE(store_->Append(ctx_, none, no_text)) << "stored, never found";

  struct Case {
    std::string query, mode;
    std::vector<std::string> sqlite, postgres;
  };
  std::vector<std::string> both = {adjacent, apart};
  std::sort(both.begin(), both.end());
  const std::vector<Case> cases = {
      {"deploy staging", "content", {adjacent}, both},
      {"  DEPLOY staging ", "user", {adjacent}, {adjacent}},
      {"deploy staging", "assistant", {}, {apart}},
      {"staging", "assistant", {apart}, {apart}},
      {"   ", "content", {}, {}},
      {"deploy OR nothing", "content", {}, {}},
      {"staging\" OR \"nothing", "content", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.mode);
    EXPECT_EQ(Sessions({.Query = c.query, .Mode = c.mode, .UserID = 1}), Pg() ? c.postgres : c.sqlite);
  }
  for (const SearchHit& h : Find({.Query = "staging", .Mode = "content", .UserID = 1}))
    EXPECT_EQ(h.Role, h.SessionID == apart ? "assistant" : "user");
  for (const SearchHit& h : Find({.Query = "staging", .Mode = "assistant", .UserID = 1})) EXPECT_EQ(h.Role, "assistant");
  const auto hit = Find({.Query = "deploy", .Mode = "user", .UserID = 1});
  ASSERT_EQ(hit.size(), 1u);
  // ts_headline starts at the match; FTS5 shows the whole short body.
  EXPECT_EQ(hit[0].Snippet, Pg() ? "[deploy] Staging servers tonight" : "please [deploy] Staging servers tonight");
}

TEST_P(StoreSearch, FiltersLimitsAndDeletedSessions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(Task(1, "t", i < 5 ? "p1" : "p2", i < 2 ? "w1" : ""));
    Say(ids.back(), "user/message", "common word");
  }
  EXPECT_EQ(Find({.Query = "common", .Mode = "content", .UserID = 1}).size(), 50u) << "limit 0 means 50";
  EXPECT_EQ(Find({.Query = "common", .Mode = "content", .UserID = 1, .Limit = 7}).size(), 7u);
  EXPECT_EQ(Find({.Query = "common", .Mode = "content", .UserID = 1, .ProjectID = "p1"}).size(), 5u);
  EXPECT_EQ(Find({.Query = "common", .Mode = "content", .UserID = 1, .ProjectID = "p1", .WorkspaceID = "w1"}).size(),
            2u);
  EXPECT_EQ(Find({.Query = "common", .Mode = "title", .UserID = 1, .ProjectID = "p2", .Limit = 100}).size(), 0u);
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::Now(), ids[0]}).ok());
  EXPECT_EQ(Find({.Query = "common", .Mode = "content", .UserID = 1, .ProjectID = "p1"}).size(), 4u);
}

TEST_P(StoreSearch, TitleSearchFindsTasksAndChatsNewestFirst) {
  const std::string older = Task(1, "Fix the Parser");
  auto chat = store_->CreateChatSession(ctx_, 1, "s", "parser questions", "", "", 0, false, 0, 0);
  ASSERT_TRUE(chat.ok());
  const std::string gone = Task(1, "parser gone");
  Task(1, "unrelated");
  Task(2, "parser of another user");
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::Now(), gone}).ok());
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = 1 WHERE id = ?", {older}).ok());
  const auto hits = Find({.Query = " PARSER ", .Mode = "title", .UserID = 1});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SearchHit{.SessionID = chat->ID, .Role = "", .Snippet = "parser questions"}));
  EXPECT_EQ(hits[1], (SearchHit{.SessionID = older, .Role = "", .Snippet = "Fix the Parser"}));
}

TEST_P(StoreSearch, TitleSearchTakesPercentAndUnderscoreAsLetters) {
  const std::string pct = Task(1, "50% off");
  const std::string five = Task(1, "500 off");
  const std::string under = Task(1, "a_b notes");
  Task(1, "axb notes");
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"50%", {pct}}, {"%", {pct}}, {"a_b", {under}}, {"_", {under}}, {"50", {pct, five}}}) {
    SCOPED_TRACE(query);
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Sessions({.Query = query, .Mode = "title", .UserID = 1}), sorted);
  }
}

TEST_P(StoreSearch, SnippetsEqualThoseOfPythonsSqlite3Module) {
  if (Pg()) GTEST_SKIP() << "FTS5 snippets are SQLite's";
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<std::string> bodies = {
      "The quick brown fox jumps over the lazy dog while the quick brown cat sleeps in the warm afternoon sun "
      "and nobody notices anything at all until the evening comes",
      R"(she said "quick brown" twice, then left)",
      "quick brown",
      "ünïcödé quick brown ünïcödé",
  };
  const std::string session = Task(1, "snip");
  for (const auto& b : bodies) Say(session, "user/message", b);
  testsupport::TempDir dir;
  const std::vector<std::string> queries = {"quick brown", R"("quick brown")", "brown fox jumps"};
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    std::vector<std::string> ours;
    for (const SearchHit& h : Find({.Query = q, .Mode = "content", .UserID = 1})) ours.push_back(h.Snippet);
    // The same rows and phrase through Python's own sqlite3 module.
    const auto script = dir / "snip.py";
    std::ofstream(script) << "import json, sqlite3, sys\n"
                             "rows, q = json.load(open(sys.argv[1])), sys.argv[2]\n"
                             "db = sqlite3.connect(':memory:')\n"
                             "db.execute('CREATE VIRTUAL TABLE agent_search_fts USING fts5(session_id, role, body)')\n"
                             "db.executemany('INSERT INTO agent_search_fts VALUES (?, ?, ?)', "
                             "[('s', 'user', b) for b in rows])\n"
                             "phrase = '\"' + q.replace('\"', '\"\"') + '\"'\n"
                             "out = [r[0] for r in db.execute(\"SELECT snippet(agent_search_fts, 2, '[', ']', "
                             "'\u2026', 24) FROM agent_search_fts WHERE agent_search_fts MATCH ?\", (phrase,))]\n"
                             "print(json.dumps(out))\n";
    std::ofstream(dir / "rows.json") << json::Value(bodies).dump();
    auto run = testsupport::RunProcess({"/usr/bin/python3", script, dir / "rows.json", q});
    ASSERT_EQ(run.status, 0) << run.out;
    auto theirs = json::Parse(run.out);
    ASSERT_TRUE(theirs.ok()) << run.out;
    std::vector<std::string> want = theirs->template get<std::vector<std::string>>();
    std::sort(ours.begin(), ours.end());
    std::sort(want.begin(), want.end());
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ours, want);
  }
}

TEST_P(StoreSearch, EventHTMLIsRenderedOnceAndAgainAfterTheTagChanges) {
  EXPECT_EQ(store_->EnsureEventHTML(ctx_, "s", 1, "  \n "), std::make_pair(std::string(), false));
  auto [html, ok] = store_->EnsureEventHTML(ctx_, "s", 1, "**bold**");
  ASSERT_TRUE(ok);
  EXPECT_NE(html.find("<strong>bold</strong>"), std::string::npos) << html;
  auto row = h_.First<agents::AgentEventHTML>("session_id = ? AND seq = ?", {"s", 1});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Version, agents::kEventHTMLVersion);
  const std::int64_t created = row->CreatedAt;
  EXPECT_GT(created, 0);

  // A current row is returned as stored: no rendering happens.
  ASSERT_TRUE(h_.Exec("UPDATE agent_event_htmls SET html = 'CACHED' WHERE session_id = 's'").ok());
  EXPECT_EQ(store_->EnsureEventHTML(ctx_, "s", 1, "**bold**"), std::make_pair(std::string("CACHED"), true));
  // A stale tag renders once more, updates the row and keeps created_at.
  ASSERT_TRUE(h_.Exec("UPDATE agent_event_htmls SET version = 'older', created_at = 7 WHERE session_id = 's'").ok());
  EXPECT_EQ(store_->EnsureEventHTML(ctx_, "s", 1, "**bold**").first, html);
  row = h_.First<agents::AgentEventHTML>("session_id = ? AND seq = ?", {"s", 1});
  EXPECT_EQ(row->HTML, html);
  EXPECT_EQ(row->Version, agents::kEventHTMLVersion);
  EXPECT_EQ(row->CreatedAt, 7);

  const std::string huge(262145, 'a');
  EXPECT_EQ(store_->EnsureEventHTML(ctx_, "s", 2, huge), std::make_pair(std::string(), false));
  EXPECT_FALSE(h_.First<agents::AgentEventHTML>("session_id = ? AND seq = ?", {"s", 2}).ok());
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreSearch, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
