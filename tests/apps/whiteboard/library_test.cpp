// The board library: the request's defaults and refusals, the search
// pattern, case-folded matching and snippets, and the listing on both
// databases with its scopes, sorts, tag filter and search.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace whiteboard {
namespace {

TEST(WhiteboardLibraryRules, RequestDefaultsBoundsAndRefusals) {
  struct Case {
    ListBoardsRequest in;
    std::string want;  // "scope sort page pageSize", or the refusal
  };
  const std::vector<Case> cases = {
      {{}, "all lastOpened 1 60"},
      {{.Page = -3, .PageSize = 0}, "all lastOpened 1 60"},
      {{.Scope = "trash", .Sort = "name", .Page = 4, .PageSize = 500}, "trash name 4 200"},
      {{.Scope = "pinned", .PageSize = 200}, "pinned lastOpened 1 200"},
      {{.Scope = "ai", .Sort = "created", .PageSize = 1}, "ai created 1 1"},
      {{.Scope = "everything"}, "Unknown board scope \"everything\"."},
      {{.Sort = "size"}, "Unknown board sort \"size\"."},
      {{.Scope = "x\"y", .Sort = "size"}, "Unknown board scope \"x\\\"y\"."},
  };
  for (const Case& c : cases) {
    auto r = NormalizeListRequest(c.in);
    const std::string got =
        r.ok() ? global::Sprintf("%s %s %d %d", r->Scope, r->Sort, r->Page, r->PageSize) : ReplyFor(r.error()).message;
    EXPECT_EQ(got, c.want);
  }
  auto trimmed = NormalizeListRequest({.Query = "  plan \n"});
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->Query, "plan");
}

TEST(WhiteboardLibraryRules, PatternsFoldingAndSnippets) {
  for (auto [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"a_b", "%a\\_b%"}, {"50%", "%50\\%%"}, {"a\\b", "%a\\\\b%"}, {"\xc3\x84PFEL", "%\xc3\xa4pfel%"},
           {"Plan", "%plan%"}}) {
    EXPECT_EQ(LikePattern(query), want) << query;
  }
  struct Fold {
    std::string text, query;
    std::int64_t want;
  };
  for (const Fold& f : std::vector<Fold>{{"xx\xc3\xa4pfel", "\xc3\x84PFEL", 2},
                                         {"\xc3\xa4\xc3\xa4" "b", "B", 2},
                                         {"apfel", "\xc3\xa4pfel", -1},     // accents are not folded
                                         {"stra\xc3\x9f" "e", "STRASSE", -1},  // simple folding only
                                         {"\xce\xa3\xce\xb9", "\xcf\x83\xce\xb9", 0},  // sigma
                                         {"abc", "abcd", -1},
                                         {"abc", "c", 2}}) {
    EXPECT_EQ(FoldIndex(f.text, f.query), f.want) << f.text << " / " << f.query;
  }

  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xc3\xa9";  // 100 code points of é
  text += "\xc3\x84pfel";
  for (int i = 0; i < 195; ++i) text += "z";
  auto s = SnippetFor(text, "\xc3\xa4PFEL");
  ASSERT_TRUE(s.has_value());
  std::string before = "\u2026";
  for (int i = 0; i < 40; ++i) before += "\xc3\xa9";
  EXPECT_EQ(s->Before, before);
  EXPECT_EQ(s->Match, "\xc3\x84pfel") << "as it stands in the text";
  EXPECT_EQ(s->After, std::string(60, 'z') + "\u2026");

  auto early = SnippetFor("0123456789match and the end", "MATCH");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, (Snippet{.Before = "0123456789", .Match = "match", .After = " and the end"}));
  auto edge = SnippetFor(std::string(40, 'x') + "m", "M");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->Before, std::string(40, 'x')) << "no mark when nothing was cut";
  EXPECT_FALSE(SnippetFor("nothing here", "absent").has_value());
}

class WhiteboardLibrary : public WhiteboardStore {
 protected:
  ListBoardsResult List(ListBoardsRequest r, std::uint64_t user = kOwner) {
    auto out = svc_.ListBoards(user, r, 30);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : ListBoardsResult{};
  }
  static std::vector<std::string> Names(const ListBoardsResult& r) {
    std::vector<std::string> out;
    for (const BoardSummary& b : r.Boards) out.push_back(b.Name);
    return out;
  }
  Board Named(const std::string& name) {
    auto b = svc_.CreateBoard(kOwner, {.Name = name});
    EXPECT_TRUE(b.ok());
    return *b;
  }
  void Stamp(const Board& b, const char* column, std::int64_t unix) {
    ASSERT_TRUE(store_.Exec(std::string("UPDATE whiteboard_boards SET ") + column + " = ? WHERE id = ?",
                            {global::Time::FromUnix(unix), b.ID})
                    .ok());
  }
  static Value Text(int n, const std::string& text) {
    Value r = Rec(n);
    r["type"] = "text";
    r["text"] = text;
    return r;
  }
};

TEST_P(WhiteboardLibrary, ScopesSortsAndPages) {
  Board never = Named("never opened"), old = Named("Old"), recent = Named("recent"), pinned = Named("Pinned");
  Stamp(old, "last_opened_at", 1000);
  Stamp(recent, "last_opened_at", 3000);
  Stamp(pinned, "last_opened_at", 2000);
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, pinned.ID, {.Pinned = true}).ok());
  Named("foreign");
  ASSERT_TRUE(svc_.CreateBoard(kOther, {.Name = "stranger"}).ok());

  ListBoardsResult all = List({});
  ASSERT_EQ(all.Boards.size(), 5u);
  EXPECT_EQ(all.Boards[0].Name, "recent");
  EXPECT_EQ(all.Boards[1].Name, "Pinned");
  EXPECT_EQ(all.Boards[2].Name, "Old");
  const std::set<std::string> never_opened = {all.Boards[3].Name, all.Boards[4].Name};
  EXPECT_EQ(never_opened, (std::set<std::string>{"never opened", "foreign"})) << "never-opened boards come last";
  EXPECT_EQ(all.TotalCount, 5);
  EXPECT_EQ(all.PageSize, 60);
  EXPECT_TRUE(all.Boards[0].Tags.empty());
  EXPECT_FALSE(all.Boards[0].DeletedAt.has_value());

  EXPECT_EQ(Names(List({.Sort = "name"})),
            (std::vector<std::string>{"foreign", "never opened", "Old", "Pinned", "recent"}));
  EXPECT_EQ(Names(List({.Scope = "pinned", .ExcludePinned = true})), (std::vector<std::string>{"Pinned"}));
  EXPECT_EQ(List({.Scope = "all", .ExcludePinned = true}).TotalCount, 4);

  ListBoardsResult page2 = List({.Sort = "name", .Page = 2, .PageSize = 2});
  EXPECT_EQ(Names(page2), (std::vector<std::string>{"Old", "Pinned"}));
  EXPECT_EQ(page2.TotalPages, 3);
  ListBoardsResult beyond = List({.Page = 9});
  EXPECT_TRUE(beyond.Boards.empty());
  EXPECT_EQ(beyond.TotalCount, 5);

  // The trash, newest deletion first whatever the sort, with its dates.
  ASSERT_FALSE(svc_.TrashBoard(kOwner, old.ID, "user:7"));
  ASSERT_FALSE(svc_.TrashBoard(kOwner, never.ID, "agent:tidy"));
  Stamp(old, "deleted_at", 5000);
  Stamp(never, "deleted_at", 6000);
  ListBoardsResult trash = List({.Scope = "trash", .Sort = "name"});
  ASSERT_EQ(Names(trash), (std::vector<std::string>{"never opened", "Old"}));
  EXPECT_EQ(trash.Boards[0].DeletedBy, "agent:tidy");
  ASSERT_TRUE(trash.Boards[0].PurgeAt.has_value());
  EXPECT_EQ(trash.Boards[0].PurgeAt->Unix(), 6000 + 30 * 86400);
  EXPECT_EQ(List({}).TotalCount, 3) << "trashed boards leave the other scopes";
}

TEST_P(WhiteboardLibrary, AgentChangesTagsAndSearch) {
  Board a = Named("Quarterly plan"), b = Named("Notes"), c = Named("a_b"), d = Named("axb");
  SubmitTx agent = Batch({Text(1, "Die \xc3\xa4pfel sind reif")});
  agent.Actor = "agent:helper";
  Submit(b, agent);
  Submit(a, Batch({Text(2, "plan the apfel harvest")}));
  ListBoardsResult ai = List({.Scope = "ai"});
  ASSERT_EQ(Names(ai), (std::vector<std::string>{"Notes"}));
  EXPECT_TRUE(ai.Boards[0].HasUnseenAgentChanges);
  EXPECT_EQ(ai.AiChangedCount, 1);
  for (const ListBoardsRequest& r : std::vector<ListBoardsRequest>{{.Query = "zzz"}, {.Scope = "trash"},
                                                                  {.TagIDs = {12345}}}) {
    EXPECT_EQ(List(r).AiChangedCount, 1) << "the count ignores the filters";
  }
  ASSERT_FALSE(svc_.OpenBoard(kOwner, b.ID));
  EXPECT_EQ(List({.Scope = "ai"}).TotalCount, 0) << "seen once opened";

  auto t1 = svc_.CreateTag(kOwner, "Harvest", ""), t2 = svc_.CreateTag(kOwner, "zebra", ""),
       t3 = svc_.CreateTag(kOwner, "alpha", "");
  ASSERT_TRUE(t1.ok() && t2.ok() && t3.ok());
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, a.ID, {.TagIDs = std::vector<std::uint64_t>{t2->ID, t3->ID}}).ok());
  ASSERT_TRUE(svc_.UpdateBoardMeta(kOwner, b.ID, {.TagIDs = std::vector<std::uint64_t>{t1->ID}}).ok());
  ListBoardsResult tagged = List({.TagIDs = {t1->ID, t2->ID}, .Sort = "name"});
  ASSERT_EQ(Names(tagged), (std::vector<std::string>{"Notes", "Quarterly plan"}));
  ASSERT_EQ(tagged.Boards[1].Tags.size(), 2u);
  EXPECT_EQ(tagged.Boards[1].Tags[0].Label, "alpha") << "tags in label order";
  EXPECT_EQ(List({.TagIDs = {t3->ID + 1000}}).TotalCount, 0);

  struct Search {
    std::string query;
    std::vector<std::string> names;  // by name
    std::vector<std::string> matched;
  };
  const std::vector<Search> searches = {
      {"a_b", {"a_b"}, {"name"}},
      {"PLAN", {"Quarterly plan"}, {"name"}},
      {"harv", {"Notes", "Quarterly plan"}, {"tag", "content"}},
      {"\xc3\x84PFEL", {"Notes"}, {"content"}},
      {"nothing like it", {}, {}},
  };
  for (const Search& s : searches) {
    ListBoardsResult r = List({.Query = s.query, .Sort = "name"});
    EXPECT_EQ(Names(r), s.names) << s.query;
    std::vector<std::string> matched;
    for (const BoardSummary& x : r.Boards) matched.push_back(x.MatchedOn);
    EXPECT_EQ(matched, s.matched) << s.query;
    if (s.names.empty()) {
      EXPECT_EQ(r.TotalCount, 0);
      EXPECT_EQ(r.TotalPages, 0);
    }
  }
  ListBoardsResult apples = List({.Query = "\xc3\x84PFEL"});
  ASSERT_EQ(apples.Boards.size(), 1u);
  ASSERT_TRUE(apples.Boards[0].Snippet.has_value());
  EXPECT_EQ(*apples.Boards[0].Snippet, (Snippet{.Before = "Die ", .Match = "\xc3\xa4pfel", .After = " sind reif"}));
  ListBoardsResult by_name = List({.Query = "plan"});
  ASSERT_EQ(by_name.Boards.size(), 1u);
  EXPECT_FALSE(by_name.Boards[0].Snippet.has_value()) << "a name match has no snippet";
  EXPECT_EQ(List({.Query = "plan"}, kOther).TotalCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardLibrary, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
