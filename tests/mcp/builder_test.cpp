// Declarations: Build's checks, the registry's keys and lists, the in-process
// form, result rendering and the input schemas derived from records.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "mcp/builder.hpp"
#include "mcp/manager.hpp"

namespace mcp {
namespace {

struct Inner {
  std::string Label;
  static void Describe(rec::Record<Inner>& r) {
    r.Name("mcptest.Inner");
    r.Field("Label", &Inner::Label).Json("label");
  }
};

// One field of every kind the schema rules name.
struct Everything {
  std::string Name;
  std::string Note;
  std::optional<std::int64_t> Limit;
  std::vector<std::string> Tags;
  std::map<std::string, double> Weights;
  json::Value Extra;
  std::uint64_t Count = 0;
  std::uint8_t Small = 0;
  std::int16_t Delta = 0;
  bool Flag = false;
  Inner Nested;
  std::string Secret;
  static void Describe(rec::Record<Everything>& r) {
    r.Name("mcptest.Everything");
    r.Field("Name", &Everything::Name).Json("name").Doc("the name");
    r.Field("Note", &Everything::Note).Json("note").OmitEmpty();
    r.Field("Limit", &Everything::Limit).Json("limit").OmitEmpty();
    r.Field("Tags", &Everything::Tags).Json("tags");
    r.Field("Weights", &Everything::Weights).Json("weights").OmitEmpty();
    r.Field("Extra", &Everything::Extra).Json("extra").OmitEmpty();
    r.Field("Count", &Everything::Count).Json("count");
    r.Field("Small", &Everything::Small).Json("small");
    r.Field("Delta", &Everything::Delta).Json("delta");
    r.Field("Flag", &Everything::Flag).Json("flag");
    r.Field("Nested", &Everything::Nested).Json("nested").OmitEmpty();
    r.Field("Secret", &Everything::Secret).NoJson();
  }
};

struct Query {
  std::string Ticker;
  int Limit = 0;
  static void Describe(rec::Record<Query>& r) {
    r.Name("mcptest.Query");
    r.Field("Ticker", &Query::Ticker).Json("ticker");
    r.Field("Limit", &Query::Limit).Json("limit").OmitEmpty();
  }
};

class Declarations : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ReplaceManager(std::make_shared<Manager>()); }
  void TearDown() override { ReplaceManager(previous_); }
  std::shared_ptr<Manager> previous_;
};

ToolHandler<Query> Lister() {
  return [](const context::Context&, const CallToolRequest& req, const Query& q,
            const externalapi::APIKey& key) -> global::Result<CallToolResult> {
    if (q.Ticker == "boom") return global::Error::New("no such market");
    if (q.Ticker == "parts") {
      return CallToolResult{.content = {{.text = "a"}, {.text = ""}, {.type = "image", .raw = {{"type", "image"}}},
                                        {.text = "b"}},
                            .is_error = q.Limit == 1};
    }
    return TextResult(req.name + ":" + q.Ticker + ":" + std::to_string(q.Limit) + ":" + key.Scopes.at(0) + ":" +
                      std::to_string(key.UserID) + (key.Enabled ? ":enabled" : ":disabled"));
  };
}

TEST_F(Declarations, BuildChecksInOrder) {
  struct Case {
    std::string name;
    std::function<global::Error()> build;
    std::string want;
  } cases[] = {
      {"no app", [] { return RegisterTool<Query>().Tool("t").Scope("s").Handler(Lister()).Build(); },
       "app ID is required"},
      {"no name", [] { return RegisterTool<Query>().AppWithIDs("a", "x").Scope("s").Handler(Lister()).Build(); },
       "tool name is required"},
      {"no scope before no handler", [] { return RegisterTool<Query>().AppWithIDs("a", "x").Tool("t").Build(); },
       "scope is required"},
      {"no handler", [] { return RegisterTool<Query>().AppWithIDs("a", "x").Tool("t").Scope("s").Build(); },
       "handler is required"},
      {"resource without scheme",
       [] { return RegisterResource().AppWithIDs("a", "x").URI("trade/{id}").Scope("s").Build(); },
       "resource URI must be absolute with a scheme (e.g. taxes://trade/{id})"},
      {"resource without URI", [] { return RegisterResource().AppWithIDs("a", "x").Scope("s").Build(); },
       "resource URI is required"},
      {"resource without handler",
       [] { return RegisterResource().AppWithIDs("a", "x").URI("x://y").Scope("s").Build(); },
       "handler is required"},
      {"prompt without name", [] { return RegisterPrompt().AppWithIDs("a", "x").Scope("s").Build(); },
       "prompt name is required"},
      {"prompt without scope", [] { return RegisterPrompt().AppWithIDs("a", "x").Name("p").Build(); },
       "scope is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = tc.build();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.want);
  }
  auto* m = GetManager();
  EXPECT_TRUE(m->ListTools().empty());
  EXPECT_TRUE(m->ListResources().empty());
  EXPECT_TRUE(m->ListPrompts().empty());
}

TEST_F(Declarations, SecondDeclarationOfAKeyIsRefusedAndTheFirstStays) {
  auto declare = [](std::string scope, std::string desc) {
    return RegisterTool<Query>()
        .AppWithIDs("brimel_taxes", scope)
        .Tool("search_trades")
        .Description(std::move(desc))
        .Scope("taxes.trades.read")
        .Handler(Lister())
        .Build();
  };
  ASSERT_FALSE(declare("taxes", "first"));
  auto err = declare("taxes", "second");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tool already registered: taxes:search_trades");
  EXPECT_FALSE(declare("other", "other scope, same name"));
  auto tools = GetManager()->ListTools();
  ASSERT_EQ(tools.size(), 2u);
  for (const auto& t : tools) {
    if (t.AppScope == "taxes") {
      EXPECT_EQ(t.Description, "first");
    }
  }
  auto res = [](std::string uri) {
    return RegisterResource()
        .AppWithIDs("brimel_taxes", "taxes")
        .URI(std::move(uri))
        .Scope("taxes.trades.read")
        .Handler([](auto&, auto&, auto&) -> global::Result<ReadResourceResult> { return ReadResourceResult{}; })
        .Build();
  };
  ASSERT_FALSE(res("taxes://trade/{id}"));
  EXPECT_EQ(res("taxes://trade/{id}").Text(), "resource already registered: taxes:taxes://trade/{id}");
  EXPECT_TRUE(IsResourceTemplate("taxes://trade/{id}"));
  EXPECT_FALSE(IsResourceTemplate("taxes://trades"));
}

TEST_F(Declarations, ScopeListSkipsHiddenAndGatedAndKeepsBlocked) {
  auto tool = [](std::string app, std::string name, std::string scope, bool hidden) {
    return RegisterTool<Query>()
        .AppWithIDs(app, app)
        .Tool(std::move(name))
        .Scope(std::move(scope))
        .Hidden(hidden)
        .Handler(Lister())
        .Build();
  };
  ASSERT_FALSE(tool("a", "one", "a.read", false));
  ASSERT_FALSE(tool("a", "two", "a.read", false));
  ASSERT_FALSE(tool("a", "three", "a.secret", true));
  ASSERT_FALSE(tool("b", "four", "b.read", false));
  ASSERT_FALSE(tool("gated", "five", "gated.read", false));
  ASSERT_FALSE(RegisterPrompt()
                   .AppWithIDs("c", "c")
                   .Name("p")
                   .Scope("c.read")
                   .Handler([](auto&, auto&, auto&) -> global::Result<GetPromptResult> { return GetPromptResult{}; })
                   .Build());
  GetManager()->BlockTool("four");
  RegisterAppGate([](std::string_view app, std::uint64_t) { return app != "gated"; });
  auto scopes = GetManager()->GetAllScopes(1);
  RegisterAppGate(nullptr);
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(scopes, (std::vector<std::string>{"a.read", "b.read", "c.read"}));
  EXPECT_EQ(GetManager()->InternalTools().size(), 5u);  // no gate, no block in process
  auto apps = GetManager()->InternalToolApps();
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"a", "b", "gated"}));
}

TEST_F(Declarations, InProcessInvokeDecodesLooselyAndRenders) {
  ASSERT_FALSE(
      RegisterTool<Query>().AppWithIDs("app", "ax").Tool("quote").Scope("ax.read").Handler(Lister()).Build());
  auto tools = GetManager()->InternalToolsForApp("app");
  ASSERT_EQ(tools.size(), 1u);
  const auto& t = tools[0];
  EXPECT_EQ(t.Key, "ax:quote");
  EXPECT_EQ(t.InputSchema, InputSchema(rec::TypeOf<Query>()).dump());
  struct Case {
    std::string args, text;
    bool is_error;
  } cases[] = {
      {"", "quote::0:ax.read:9:disabled", false},  // zero record; a key with only the tool's scope
      {R"({"ticker":"BTC","unknown":1})", "quote:BTC:0:ax.read:9:disabled", false},
      {R"({"ticker":"boom"})", "error: no such market", true},
      {R"({"ticker":"parts"})", "a\nb", false},
      {R"({"ticker":"parts","limit":1})", "error: a\nb", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    auto [text, is_error] = t.Invoke(context::Background(), 9, tc.args);
    EXPECT_EQ(text, tc.text);
    EXPECT_EQ(is_error, tc.is_error);
  }
  auto [bad, bad_error] = t.Invoke(context::Background(), 9, "{not json");
  EXPECT_TRUE(bad_error);
  EXPECT_EQ(bad.rfind("invalid arguments: ", 0), 0u) << bad;
}

TEST(Results, HelpersAndRendering) {
  auto r = JSONResult(json::Value{{"b", 1}, {"a", json::Value::array({1, 2})}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
  EXPECT_FALSE(r->is_error);
  auto bad = JSONResult(json::Value(std::string("\xff")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("failed to marshal result: ", 0), 0u);
  EXPECT_EQ(RenderCallResult(ErrorResult("")), "error: ");
  EXPECT_EQ(RenderCallResult(TextResult("x")), "x");
  EXPECT_EQ(RenderCallResult(CallToolResult{}), "");
  auto res = JSONResource("taxes://trade/1", json::Value{{"id", 1}});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->contents[0].mime_type, "application/json");
  EXPECT_EQ(res->contents[0].text, "{\n  \"id\": 1\n}");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The schemas are compared with their golden files and each is checked as a
// valid JSON schema by python3-jsonschema. UPDATE_GOLDEN=1 rewrites the files;
// they were checked by hand against the schema rules for input records:
// properties in declaration order under their JSON keys, a field without
// omit-empty required, no further properties, lists and optional fields also
// admitting null, unsigned integers from 0, and 8-, 16- and 32-bit integers
// bounded to their ranges (a plain int is 32 bits, so query.json's limit is).
TEST(InputSchemas, MatchGoldenFilesAndAreValidSchemas) {
  struct Case {
    std::string file;
    nlohmann::ordered_json schema;
  } cases[] = {
      {"everything.json", InputSchema(rec::TypeOf<Everything>())},
      {"query.json", InputSchema(rec::TypeOf<Query>())},
      {"noinput.json", InputSchema(rec::TypeOf<NoInput>())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    std::string path = std::string(MCP_GOLDEN_DIR) + "/" + tc.file;
    std::string got = tc.schema.dump(2) + "\n";
    if (std::getenv("UPDATE_GOLDEN")) std::ofstream(path) << got;
    EXPECT_EQ(got, ReadFile(path));
    std::string cmd = "/usr/bin/python3 -c 'import json,sys,jsonschema; "
                      "jsonschema.Draft202012Validator.check_schema(json.load(open(sys.argv[1])))' " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The schema admits what the rules say, checked by the same validator the
  // endpoint uses.
  auto v = ArgumentValidator::Compile(json::Value::parse(InputSchema(rec::TypeOf<Everything>()).dump()));
  ASSERT_TRUE(v);
  json::Value base = {{"name", "n"}, {"tags", nullptr}, {"count", 1}, {"small", 255}, {"delta", -3}, {"flag", true}};
  struct Arg {
    std::string what;
    json::Value patch;
    bool ok;
  } args[] = {
      {"minimal", json::Value::object(), true},
      {"optional null", {{"limit", nullptr}}, true},
      {"list of strings", {{"tags", {"a", "b"}}}, true},
      {"map", {{"weights", {{"x", 1.5}}}}, true},
      {"any JSON", {{"extra", {{"deep", {1, "two"}}}}}, true},
      {"nested record", {{"nested", {{"label", "l"}}}}, true},
      {"negative unsigned", {{"count", -1}}, false},
      {"uint8 overflow", {{"small", 256}}, false},
      {"int16 overflow", {{"delta", 40000}}, false},
      {"string as bool", {{"flag", "yes"}}, false},
      {"unknown nested member", {{"nested", {{"label", "l"}, {"x", 1}}}}, false},
      {"skipped field", {{"Secret", "s"}}, false},
  };
  for (const auto& a : args) {
    SCOPED_TRACE(a.what);
    json::Value doc = base;
    doc.update(a.patch);
    EXPECT_EQ(!v->Validate(doc), a.ok) << doc;
  }
  json::Value missing = base;
  missing.erase("count");
  EXPECT_TRUE(v->Validate(missing));
}

// A plain int field is 32 bits: its schema carries that range, so a value the
// field cannot hold is refused by the schema, as the decoder refuses it.
TEST(InputSchemas, IntFieldsAreBoundedAsTheirDecoderIs) {
  auto v = ArgumentValidator::Compile(json::Value::parse(InputSchema(rec::TypeOf<Query>()).dump()));
  ASSERT_TRUE(v);
  struct Case {
    std::string what;
    json::Value limit;
    bool ok;
  } cases[] = {
      {"largest", 2147483647, true},
      {"smallest", -2147483647 - 1, true},
      {"one past the largest", 2147483648LL, false},
      {"one below the smallest", -2147483649LL, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const json::Value doc = {{"ticker", "BTC"}, {"limit", tc.limit}};
    EXPECT_EQ(!v->Validate(doc), tc.ok) << doc;
    Query q;
    EXPECT_EQ(!rec::FromJSON(doc.dump(), q), tc.ok) << doc;
  }
}

}  // namespace
}  // namespace mcp
