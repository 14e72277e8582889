// Path resolution against a session's scope, the keys of remembered files,
// workspace-relative arguments and the decoding of a call's arguments.

#include <gtest/gtest.h>

#include "apps/agents/tools/scope.hpp"
#include "apps/agents/tools/tools.hpp"

namespace {

using namespace agents::tools;

TEST(AgentScope, ResolvesEveryPathShape) {
  auto ws = std::make_shared<const files::UniqueFd>();
  auto data = std::make_shared<const files::UniqueFd>();
  auto nested = std::make_shared<const files::UniqueFd>();
  const Scope rooted = NewScope(ws, "/w", {{"/w", ws}, {"/data", data}, {"/data/sub", nested}});
  const Scope bare = NewScope(ws, "/w", {});
  const Scope none = NewScope(nullptr, "", {{"/data", data}});
  struct Case {
    const char* name;
    const Scope* scope;
    std::string path;
    std::string want_root;  // root path; empty when an error is wanted
    std::string want_rel;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"blanks trimmed", &bare, "  a/b.txt \t", "/w", "a/b.txt", ""},
      {"leading ./ and doubled separators", &bare, "./a//b/./c", "/w", "a/b/c", ""},
      {"dot names nothing", &bare, ".", "", "", "path must name something inside the workspace"},
      {"slash without roots", &bare, "/", "", "", "path must name something inside the workspace"},
      {"empty", &bare, "   ", "", "", "path must not be empty"},
      {"dot-dot inside", &bare, "a/../b", "", "", "path \"a/../b\" escapes the mounted roots"},
      {"dot-dot absolute", &rooted, "/x/../y", "", "", "path \"/x/../y\" escapes the mounted roots"},
      {"a..b is a name", &bare, "a..b", "/w", "a..b", ""},
      {"..a is a name", &bare, "..a", "/w", "..a", ""},
      {"absolute without roots is in the workspace", &bare, "/etc/hosts", "/w", "etc/hosts", ""},
      {"a root itself", &rooted, "/data", "/data", ".", ""},
      {"nested roots take the first listed", &rooted, "/data/sub/f", "/data", "sub/f", ""},
      {"prefix of a name is not a root", &rooted, "/database/x", "", "",
       "path \"/database/x\" is outside the mounted roots — use a relative path for the workspace or an absolute path "
       "under one of the project roots"},
      {"double slash with roots", &rooted, "//", "", "", "path must name something inside the mounted roots"},
      {"slash with roots", &rooted, "/", "", "", "path must name something inside the mounted roots"},
      {"workspace by absolute path", &rooted, "/w/src/x.c", "/w", "src/x.c", ""},
      {"no workspace, relative", &none, "a.txt", "", "", "no workspace attached to this session"},
      {"no workspace, under a root", &none, "/data/a.txt", "/data", "a.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(*c.scope, c.path);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->root_path, c.want_root);
    EXPECT_EQ(r->rel, c.want_rel);
  }
  // The handle comes with the root that matched.
  EXPECT_EQ(Resolve(rooted, "/data/x")->root, data);
  EXPECT_EQ(Resolve(rooted, "x")->root, ws);
}

TEST(AgentScope, ScopeResolutionOfSearchesAndRelativeArguments) {
  auto ws = std::make_shared<const files::UniqueFd>();
  const Scope sc = NewScope(ws, "/w", {{"/w", ws}});
  auto all = ResolveScope(sc, "  ");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rel, ".");
  EXPECT_FALSE(all->absolute);
  auto abs = ResolveScope(sc, "/w/docs");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(abs->absolute);
  EXPECT_EQ(abs->rel, "docs");
  // Without roots the leading "/" is dropped, and the argument still counts as absolute.
  auto dropped = ResolveScope(NewScope(ws, "/w", {}), "/docs");
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(dropped->absolute);
  EXPECT_EQ(dropped->rel, "docs");
  EXPECT_EQ(ResolveScope(NewScope(nullptr, "", {}), "").error().Text(), "no workspace attached to this session");

  EXPECT_EQ(ScopeKey("", "a/b"), "a/b");
  EXPECT_EQ(ScopeKey("/w", "a/b"), "/w/a/b");
  EXPECT_EQ(ScopeKey("/w", "."), "/w");
  EXPECT_EQ(ScopeKey("/w/", "./a//b"), "/w/a/b");

  struct Case {
    std::string in, want, err;
  };
  for (const Case& c : std::vector<Case>{{" *.md ", "*.md", ""},
                                         {"/cmd/*/x.go", "cmd/*/x.go", ""},
                                         {"", "", "path must not be empty"},
                                         {"a/../b", "", "path \"a/../b\" escapes the workspace root"},
                                         {"./", "", "path must name something inside the workspace"}}) {
    SCOPED_TRACE(c.in);
    auto r = CleanRel(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AgentScope, DecodesArgumentsByNameWithoutCase) {
  std::string path = "kept";
  std::int64_t n = 7;
  bool flag = false;
  std::vector<std::string> list;
  agentcore::ToolRequest req;
  ToolResult fail;
  const std::vector<ArgField> fields = {{"path", &path}, {"limit", &n}, {"numbered", &flag}, {"paths", &list}};

  req.Args = R"({"PATH":"a.txt","Limit":3,"numbered":true,"paths":["x","y"],"other":{"deep":1}})";
  ASSERT_TRUE(DecodeArgs(req, fields, fail)) << fail.Text;
  EXPECT_EQ(path, "a.txt");
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));

  req.Args = "null";
  ASSERT_TRUE(DecodeArgs(req, fields, fail));
  EXPECT_EQ(path, "a.txt") << "null leaves the record as it was";

  for (const std::string bad : {"", "{", "{\"path\": 3}", "[1]", "{\"limit\": 1.5}"}) {
    SCOPED_TRACE(bad);
    req.Args = bad;
    fail = {};
    EXPECT_FALSE(DecodeArgs(req, fields, fail));
    EXPECT_TRUE(fail.IsError);
    EXPECT_TRUE(fail.Text.starts_with("invalid arguments: ")) << fail.Text;
    EXPECT_GT(fail.Text.size(), std::string("invalid arguments: ").size());
  }
}

TEST(AgentScope, NewWithoutDatabaseHasOnlyTheFileToolsAndNoSpill) {
  auto [list, janitor] = New({});
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "glob", "grep"}));
  EXPECT_EQ(janitor->Spill(), nullptr);
  janitor->Tracker()->RecordRemote("s", "k", 1, 2, "h");
  janitor->ReleaseSession("s");
  EXPECT_FALSE(janitor->Tracker()->Lookup("s", "k").second) << "release clears the read states without a store";
}

}  // namespace
