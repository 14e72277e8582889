#include <gtest/gtest.h>

#include <cstdint>

#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"

namespace {

using namespace pluginmgr;
using types::NewRecipeContext;
using types::PluginInfo;
using types::PluginRecipe;
using types::RecipeContext;

types::HostFuncFactory Factory(std::string tag) {
  return [tag](const RecipeContext&, const PluginInfo&) -> global::Result<std::vector<types::HostFunction>> {
    return std::vector<types::HostFunction>{NewDummyHostFunction(tag)};
  };
}

class RecipesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetGlobalRecipes(); }
  void TearDown() override { ResetGlobalRecipes(); }
};

TEST_F(RecipesTest, RegistrationChecksAndTheDuplicateMessage) {
  auto& g = GlobalRecipes();
  EXPECT_EQ(g.RegisterRecipe({.AppID = "a", .Category = "", .HostFuncFactory = Factory("x")}).Text(),
            "recipe category cannot be empty");
  EXPECT_EQ(g.RegisterRecipe({.AppID = "a", .Category = "Import"}).Text(), "recipe host function factory cannot be nil");
  ASSERT_FALSE(g.RegisterRecipe({.AppID = "brimel_taxes", .Category = "Import", .Description = "tax imports",
                                 .HostFuncFactory = Factory("taxes")}));
  ASSERT_FALSE(g.RegisterRecipe({.AppID = "brimel_planner", .Category = "Import", .HostFuncFactory = Factory("planner")}));
  EXPECT_EQ(g.RegisterRecipe({.AppID = "brimel_taxes", .Category = "Import", .Description = "second",
                              .HostFuncFactory = Factory("again")})
                .Text(),
            "recipe for category 'Import' already registered (existing description: 'tax imports')");
  auto kept = g.GetRecipe("brimel_taxes", "Import");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Description, "tax imports");
  EXPECT_EQ(kept->CacheKeyTemplate, "%s_%d_%s");
  EXPECT_FALSE(g.GetRecipe("brimel_taxes", "Report").has_value());
}

TEST_F(RecipesTest, AnAppsOwnRecipeHidesTheGlobalOneForThatAppOnly) {
  ASSERT_FALSE(GlobalRecipes().RegisterRecipe({.AppID = "datasrc", .Category = "cex", .Description = "global",
                                               .HostFuncFactory = Factory("g")}));
  AppRecipeRegistry mine, theirs;
  ASSERT_FALSE(mine.RegisterRecipe({.AppID = "ignored", .Category = "cex", .Description = "own", .HostFuncFactory = Factory("o")}));
  ASSERT_FALSE(mine.RegisterRecipe({.Category = "cex", .Description = "own2", .HostFuncFactory = Factory("o2")}));
  PluginInfo rec{.ID = 12};
  rec.PluginID = "ex1";
  rec.Category = "cex";
  EXPECT_TRUE(mine.HasRecipe("cex"));
  EXPECT_EQ(ChooseRecipe(&mine, "datasrc", rec)->Description, "own2");
  EXPECT_EQ(ChooseRecipe(&theirs, "datasrc", rec)->Description, "global");
  EXPECT_EQ(ChooseRecipe(nullptr, "datasrc", rec)->Description, "global");
  rec.Category = "dex";
  auto none = ChooseRecipe(&mine, "datasrc", rec);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no recipe registered for plugin category 'dex' (plugin ID: ex1)");
}

TEST_F(RecipesTest, CacheKeysComeFromTheFunctionOrTheTemplate) {
  PluginInfo rec{.ID = 12};
  rec.Category = "agent_tool";
  auto ctx = NewRecipeContext("agent_tool_spec").WithDependency("userID", std::uint64_t{7});
  PluginRecipe plain{.Category = "agent_tool", .HostFuncFactory = Factory("x")};
  ASSERT_FALSE(types::PrepareRecipe(plain));
  EXPECT_EQ(plain.CacheKey(ctx, rec), "agent_tool_12_agent_tool_spec");
  PluginRecipe custom{.Category = "agent_tool", .HostFuncFactory = Factory("x"), .CacheKeyTemplate = "%s/%d/%s"};
  EXPECT_EQ(custom.CacheKey(ctx, rec), "agent_tool/12/agent_tool_spec");
  PluginRecipe byfn = custom;
  byfn.CacheKeyFunc = [](const RecipeContext& c, const PluginInfo& r) {
    return std::to_string(r.ID) + "-" + std::to_string(c.GetDependencyAs<std::uint64_t>("userID").first);
  };
  EXPECT_EQ(byfn.CacheKey(ctx, rec), "12-7");
  EXPECT_EQ(plain.Key(), ":agent_tool");
}

TEST_F(RecipesTest, ContextCopiesShareTheirMapsAndTypedLookupsAreExact) {
  RecipeContext base = NewRecipeContext("import");
  RecipeContext meta = base.WithMetaCall(true);
  EXPECT_TRUE(meta.IsMetaCall);
  EXPECT_FALSE(base.IsMetaCall);
  meta.WithDependency("userID", std::uint64_t{5}).WithData("k", std::string("v"));
  EXPECT_EQ(base.GetDependencyAs<std::uint64_t>("userID"), std::make_pair(std::uint64_t{5}, true));
  EXPECT_TRUE(base.GetData("k").second);
  base.WithDependency("runID", 9);  // an int, not a uint64
  EXPECT_EQ(meta.GetDependencyAs<std::uint64_t>("runID"), std::make_pair(std::uint64_t{0}, false));
  EXPECT_EQ(meta.GetDependencyAs<int>("runID"), std::make_pair(9, true));
  EXPECT_FALSE(meta.GetDependency("missing").second);
}

}  // namespace
