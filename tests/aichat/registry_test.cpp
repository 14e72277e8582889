// The registry on its own: the scope rule, the name merge, description
// changes, listings and lookups on a fresh registry per test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aichat/internal/registry.hpp"
#include "aichat/registry.hpp"
#include "global/rec.hpp"

namespace {

using aichat::ScopeDescriptor;
using aichat::ScopeTool;

class RegistryTest : public ::testing::Test {
 protected:
  global::Installed<aichat::State> registry_ = aichat::InstallState();
};

std::vector<std::string> Names(const std::vector<aichat::ToolInfo>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST_F(RegistryTest, AToolIsOfferedInItsScopesAndTheirSubScopes) {
  struct Case {
    const char* name;
    std::vector<std::string> tool_scopes;
    std::string scope;
    bool all_tools;
    bool want;
  };
  const Case cases[] = {
      {"equal key", {"taxes"}, "taxes", false, true},
      {"sub-scope", {"taxes"}, "taxes:report", false, true},
      {"sub-sub-scope", {"taxes"}, "taxes:a:b", false, true},
      {"prefix without colon", {"taxes"}, "taxesx", false, false},
      {"sub-scope tool not in parent", {"taxes:report"}, "taxes", false, false},
      {"second key", {"ai", "taxes"}, "taxes", false, true},
      {"case matters", {"Taxes"}, "taxes", false, false},
      {"empty list", {}, "ai", false, false},
      {"empty list, all-tools scope", {}, "aijobs", true, true},
      {"other scope, all-tools scope", {"taxes"}, "aijobs", true, true},
      {"empty key offers in ':x'", {""}, ":x", false, true},
      {"empty key not in 'x'", {""}, "x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeTool t{.Name = "t", .Scopes = c.tool_scopes};
    EXPECT_EQ(aichat::internal::ToolMatchesScope(t, c.scope, c.all_tools), c.want);
  }
}

TEST_F(RegistryTest, ToolsOfOneNameMergeLastWinsAtTheFirstsPlace) {
  struct Case {
    const char* name;
    std::vector<ScopeTool> tools;
    std::string scope;
    std::vector<std::string> want_names;
    std::vector<std::string> want_labels;
  };
  const Case cases[] = {
      {"second replaces first in place",
       {{.Name = "a", .Label = "A1", .Scopes = {"ai"}},
        {.Name = "b", .Label = "B", .Scopes = {"ai"}},
        {.Name = "a", .Label = "A2", .Scopes = {"ai"}}},
       "ai",
       {"a", "b"},
       {"A2", "B"}},
      {"filtered later one does not merge",
       {{.Name = "a", .Label = "A1", .Scopes = {"ai"}},
        {.Name = "b", .Label = "B", .Scopes = {"ai"}},
        {.Name = "a", .Label = "A2", .Scopes = {"taxes"}}},
       "ai",
       {"a", "b"},
       {"A1", "B"}},
      {"filtered first one leaves the place to the later",
       {{.Name = "a", .Label = "A1", .Scopes = {"taxes"}},
        {.Name = "b", .Label = "B", .Scopes = {"ai"}},
        {.Name = "a", .Label = "A2", .Scopes = {"ai"}}},
       "ai",
       {"b", "a"},
       {"B", "A2"}},
      {"three of a name",
       {{.Name = "a", .Label = "A1", .Scopes = {"ai"}},
        {.Name = "a", .Label = "A2", .Scopes = {"ai"}},
        {.Name = "c", .Scopes = {"ai"}},
        {.Name = "a", .Label = "A3", .Scopes = {"ai"}}},
       "ai",
       {"a", "c"},
       {"A3", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_ = aichat::InstallState();
    for (const auto& t : c.tools) aichat::RegisterTool(t);
    auto got = aichat::ListAvailableTools(c.scope, 1);
    EXPECT_EQ(Names(got), c.want_names);
    std::vector<std::string> labels;
    for (const auto& t : got) labels.push_back(t.Label);
    EXPECT_EQ(labels, c.want_labels);
  }
}

TEST_F(RegistryTest, ADescriptionChangeReachesOnlyTheFirstToolOfTheName) {
  aichat::RegisterTool({.Name = "q", .Description = "first", .Scopes = {"ai"}});
  aichat::RegisterTool({.Name = "q", .Description = "second", .Scopes = {"ai"}});
  EXPECT_TRUE(aichat::SetToolDescription("q", "changed"));
  EXPECT_FALSE(aichat::SetToolDescription("nothing", "x"));

  std::vector<std::string> descriptions;
  auto all = aichat::internal::SelectTools([](const ScopeTool&) { return true; });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Description, "second") << "the model still reads the later registration";

  // Only the first one was changed: with the later one filtered out it shows.
  auto first = aichat::internal::SelectTools([](const ScopeTool& t) { return t.Description != "second"; });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Description, "changed");
}

TEST_F(RegistryTest, ListingsWriteTheToolInfoFormAndSkipHiddenScopes) {
  aichat::RegisterScope({.Key = "ai", .Label = "General"});
  aichat::RegisterScope({.Key = "aijobs", .Label = "Jobs", .AllTools = true, .Hidden = true});
  aichat::RegisterScope({.Key = "telegram", .Label = "Telegram", .AllTools = true});
  aichat::RegisterScope({.Key = "ai", .Label = "Second General", .Hidden = true});
  aichat::RegisterTool({.Name = "plain", .UIDescription = "ui", .Scopes = {"ai"}});
  aichat::RegisterTool({.Name = "net",
                        .Label = "Net",
                        .UIDescription = "*net*",
                        .Scopes = {"taxes"},
                        .AlwaysOn = true,
                        .RequiresNetwork = true});

  std::vector<std::string> keys;
  for (const auto& s : aichat::ListAvailableScopes(1)) keys.push_back(s.Key + "/" + s.Label);
  EXPECT_EQ(keys, (std::vector<std::string>{"ai/General", "telegram/Telegram"}));
  EXPECT_FALSE(aichat::IsHiddenScope("ai")) << "flags come from the first descriptor of a key";
  EXPECT_TRUE(aichat::IsHiddenScope("aijobs"));
  EXPECT_FALSE(aichat::IsHiddenScope("unknown"));
  EXPECT_TRUE(aichat::internal::ScopeAllTools("aijobs"));
  EXPECT_FALSE(aichat::internal::ScopeAllTools("ai"));

  EXPECT_EQ(Names(aichat::ListAvailableTools("aijobs", 1)), (std::vector<std::string>{"plain", "net"}));
  EXPECT_EQ(Names(aichat::ListAvailableTools("unknown", 1)), std::vector<std::string>{});
  EXPECT_EQ(Names(aichat::ListAvailableTools("taxes:2024", 1)), std::vector<std::string>{"net"});

  auto tools = aichat::ListAvailableTools("telegram", 1);
  std::string json = "[";
  for (const auto& t : tools) json += (json.size() > 1 ? "," : "") + rec::ToJSON(t);
  json += "]";
  EXPECT_EQ(json,
            R"([{"name":"plain","label":"plain","uiDescription":"ui"},)"
            R"({"name":"net","label":"Net","uiDescription":"*net*","alwaysOn":true,"requiresNetwork":true}])");
}

TEST_F(RegistryTest, AnAppToolIsGatedAndAnEmptyRegistryAnswersNothing) {
  EXPECT_TRUE(aichat::ListAvailableScopes(1).empty());
  EXPECT_TRUE(aichat::ListAvailableTools("ai", 1).empty());
  EXPECT_FALSE(aichat::IsHiddenScope("ai"));
  EXPECT_FALSE(aichat::internal::ScopeAllTools("ai"));
  EXPECT_FALSE(aichat::SetToolDescription("x", "y"));

  // Without a gate no app counts as enabled; no app ID never gates.
  aichat::RegisterScope({.Key = "notes", .Label = "Notes", .AppID = "brimel_notes"});
  aichat::RegisterTool({.Name = "note", .Scopes = {"ai"}, .AppID = "brimel_notes"});
  aichat::RegisterTool({.Name = "free", .Scopes = {"ai"}});
  EXPECT_TRUE(aichat::ListAvailableScopes(1).empty());
  EXPECT_EQ(Names(aichat::ListAvailableTools("ai", 1)), std::vector<std::string>{"free"});
}

// The gate installed with the registry decides for every app-owned scope and
// tool, per user; what has no app never asks it.
TEST(RegistryGate, AppScopesAndToolsAreOfferedWhereTheGateOpens) {
  std::vector<std::string> asked;
  auto registry = aichat::InstallState([&asked](std::string_view app_id, std::uint64_t user_id) {
    asked.push_back(std::string(app_id) + "/" + std::to_string(user_id));
    return app_id == "brimel_notes" && user_id == 1;
  });
  aichat::RegisterScope({.Key = "notes", .Label = "Notes", .AppID = "brimel_notes"});
  aichat::RegisterScope({.Key = "vault", .Label = "Vault", .AppID = "brimel_vault"});
  aichat::RegisterScope({.Key = "ai", .Label = "General"});
  aichat::RegisterTool({.Name = "note", .Scopes = {"ai"}, .AppID = "brimel_notes"});
  aichat::RegisterTool({.Name = "secret", .Scopes = {"ai"}, .AppID = "brimel_vault"});
  aichat::RegisterTool({.Name = "free", .Scopes = {"ai"}});

  struct Case {
    std::uint64_t user;
    std::vector<std::string> scopes;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {1, {"notes", "ai"}, {"note", "free"}},
      {2, {"ai"}, {"free"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> scopes;
    for (const auto& d : aichat::ListAvailableScopes(c.user)) scopes.push_back(d.Key);
    EXPECT_EQ(scopes, c.scopes);
    EXPECT_EQ(Names(aichat::ListAvailableTools("ai", c.user)), c.tools);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"brimel_notes/1", "brimel_vault/1", "brimel_notes/1", "brimel_vault/1",
                                             "brimel_notes/2", "brimel_vault/2", "brimel_notes/2", "brimel_vault/2"}));
}

TEST_F(RegistryTest, RegistrationsAndListingsMayRunAtOnce) {
  // Writers on both lists and readers that take both locks in turn: no
  // deadlock, and every registration is seen at the end.
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        aichat::RegisterTool({.Name = "t" + std::to_string(w) + "_" + std::to_string(i), .Scopes = {"ai"}});
        aichat::RegisterScope({.Key = "s" + std::to_string(w) + "_" + std::to_string(i), .AllTools = i % 2 == 0});
        aichat::SetToolDescription("t0_0", "d" + std::to_string(i));
      }
    });
    threads.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        (void)aichat::ListAvailableTools("s" + std::to_string(w) + "_" + std::to_string(i), 1);
        (void)aichat::ListAvailableScopes(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(aichat::ListAvailableTools("ai", 1).size(), 800u);
  EXPECT_EQ(aichat::ListAvailableScopes(1).size(), 800u);
}

TEST_F(RegistryTest, ThePackagesOwnRegistrationsComeInTheirOrder) {
  aichat::RegisterBuiltins();
  auto scopes = aichat::ListAvailableScopes(1);
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].Key, "ai");
  EXPECT_EQ(scopes[0].Label, "General");
  EXPECT_EQ(scopes[0].AppID, "");
  EXPECT_FALSE(scopes[0].AllTools || scopes[0].Hidden);
  EXPECT_TRUE(scopes[0].StaticContext.empty());
  EXPECT_FALSE(scopes[0].DynamicContext);

  auto tools = aichat::ListAvailableTools("ai", 1);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(rec::ToJSON(tools[0]),
            R"({"name":"http_request","label":"HTTP Request","uiDescription":"Lets the AI make HTTP/HTTPS requests )"
            R"(to external URLs. **You will be asked to approve each request before it is sent.**","requiresNetwork":true})");
  const std::string excel =
      R"({"name":"write_excel","label":"Excel export","uiDescription":"Create an Excel (.xlsx) file with )"
      R"(structured data and return a download link."})";
  EXPECT_EQ(rec::ToJSON(tools[1]), excel);
  const std::string scrape =
      R"x({"name":"scrape_url","label":"Scrape URL (JS-Rendered)","uiDescription":"Lets the AI scrape the )x"
      R"(**fully rendered** content of any web page using a headless browser. Handles JavaScript-rendered SPAs )"
      R"x((React, Vue, etc.). **You will be asked to approve each request before the browser navigates.**",)x"
      R"("requiresNetwork":true})";
  EXPECT_EQ(rec::ToJSON(tools[2]), scrape);
  auto taxes = aichat::ListAvailableTools("taxes", 1);
  ASSERT_EQ(taxes.size(), 1u);
  EXPECT_EQ(rec::ToJSON(taxes[0]), excel);
}

}  // namespace
