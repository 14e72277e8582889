// The scope "telegram" and its tool load_scope_context on a registry of
// their own: which scopes the index lists and which the tool answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "appcore/registry.hpp"
#include "apps/telegram_bot/aitools/aitools.hpp"
#include "ws/ws.hpp"

namespace {

using namespace telegram_bot;

aichat::ExecuteFunc Answer(std::string text) {
  return [text](const context::Context&, std::uint64_t, std::uint64_t, std::string_view) -> global::Result<std::string> {
    return text;
  };
}

class TelegramScopeTest : public ::testing::Test {
 protected:
  void SetUp() override { aitools::Register(); }
  // Scopes with and without tools, a hidden one and one of an app that no
  // user has enabled (an empty app registry: every app counts as off).
  void AddScopes() {
    aichat::RegisterScope({.Key = "quotes", .Label = "Quotes", .StaticContext = "Quote rules: bid first."});
    aichat::RegisterScope({.Key = "empty", .Label = "Empty"});
    aichat::RegisterScope({.Key = "secret", .Label = "Secret", .Hidden = true});
    aichat::RegisterScope({.Key = "orders", .Label = "Orders", .AppID = "brimel_orders_app"});
    aichat::RegisterScope({.Key = "news", .Label = "News"});
    aichat::RegisterTool({.Name = "get_quote", .Execute = Answer("1"), .Scopes = {"quotes"}});
    aichat::RegisterTool({.Name = "get_spread", .Execute = Answer("2"), .Scopes = {"quotes"}});
    aichat::RegisterTool({.Name = "peek", .Execute = Answer("3"), .Scopes = {"secret"}});
    aichat::RegisterTool({.Name = "place", .Execute = Answer("4"), .Scopes = {"orders"}});
    aichat::RegisterTool({.Name = "headlines", .Execute = Answer("5"), .Scopes = {"news"}});
    aichat::RegisterTool({.Name = "gated_news", .Execute = Answer("6"), .Scopes = {"news"}, .AppID = "brimel_orders_app"});
  }
  global::Installed<apps::State> apps_ = apps::InstallState();
  global::Installed<aichat::State> registry_ = aichat::InstallState();
};

TEST_F(TelegramScopeTest, TheIndexListsOtherUsableScopesWithTheirTools) {
  EXPECT_EQ(aitools::BuildTelegramScopeIndex(1), "") << "nothing but the scope itself";
  AddScopes();
  EXPECT_EQ(aitools::BuildTelegramScopeIndex(1),
            "Available domain scopes (call load_scope_context before using their tools):\n"
            "- quotes (Quotes): get_quote, get_spread\n"
            "- news (News): headlines");
}

TEST_F(TelegramScopeTest, LoadScopeContextAnswersOnlyScopesTheUserMayUse) {
  AddScopes();
  const context::Context c;
  const std::string quotes = aichat::AssembleContext(c, "quotes", 1);
  ASSERT_NE(quotes.find("Quote rules: bid first."), std::string::npos) << quotes;
  struct Case {
    std::string input;
    std::string want;  // the answer, or the error's text
  };
  const std::vector<Case> cases = {
      {R"({"scope":"quotes"})", quotes},
      {R"({"scope":"quotes","extra":1})", quotes},
      {"{}", "scope is required"},
      {R"({"scope":""})", "scope is required"},
      {R"({"scope":null})", "scope is required"},
      {R"({"scope":"orders"})", R"(scope "orders" not found or not accessible)"},
      {R"({"scope":"secret"})", R"(scope "secret" not found or not accessible)"},
      {R"({"scope":"no \"such\""})", R"(scope "no \"such\"" not found or not accessible)"},
      {R"({"scope":5})", "invalid params: [json.exception.type_error.302] type must be string, but is number"},
      {R"(["quotes"])", "invalid params: input is not a JSON object"},
      {"not json", "invalid params: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                   "while parsing value - invalid literal; last read: 'no'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    auto r = aitools::LoadScopeContext(c, 1, k.input);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), k.want);
  }
}

TEST_F(TelegramScopeTest, TheScopeOffersEveryToolAndTheLoaderIsAlwaysOn) {
  AddScopes();
  // Through the tool resolution a turn uses: the loader is offered even
  // when the enabled list names only another tool.
  auto sockets = ws::InstallRegistry();
  auto tools = aichat::ResolveTools("telegram", std::vector<std::string>{"headlines"},
                                    {.user_id = 1, .collector = std::make_shared<aichat::ToolUseCollector>()});
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"load_scope_context", "headlines"}));
  ASSERT_EQ(tools.size(), 2u);
  auto got = tools[0].Function(context::Context(), R"({"scope":"news"})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, aichat::AssembleContext(context::Context(), "news", 1));
}

}  // namespace
