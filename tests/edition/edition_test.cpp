#include "edition/edition.hpp"

#include <gtest/gtest.h>

namespace edition {
namespace {

TEST(Edition, RegistrationFollowsTheAppLists) {
  Edition e = Current();
  e.AvailableApps = {"a", "dev"};
  e.DevOnlyAppIDs = {"dev"};
  struct Case {
    const char* app;
    bool dev_mode;
    bool want;
  };
  const Case cases[] = {
      {"a", false, true}, {"dev", false, false}, {"dev", true, true}, {"unlisted", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + (c.dev_mode ? " dev" : ""));
    EXPECT_EQ(ShouldRegister(e, c.app, c.dev_mode), c.want);
  }
}

TEST(Edition, DatasrcCategoriesAreCaseSensitiveAndEmptyAllowsAll) {
  Edition e = Current();
  EXPECT_TRUE(e.IsDatasrcCategoryAllowed("cex"));
  EXPECT_FALSE(e.IsDatasrcCategoryAllowed("CEX"));
  e.AllowedDatasrcCategories.clear();
  EXPECT_TRUE(e.IsDatasrcCategoryAllowed("anything"));
}

TEST(Edition, CurrentIsACopyOfTheBuildsChoice) {
  Edition e = Current();
  EXPECT_EQ(e.ID, TERMINAL_EDITION);
  const std::string product = e.ProductName;
  e.ProductName = "changed";
  EXPECT_EQ(Current().ProductName, product);
  EXPECT_EQ(Compiled(kProductionID)->ProductName, "Corvane Desk");
  EXPECT_EQ(Env("TERMINAL_DEBUG"), "KVT_TERMINAL_DEBUG");
  EXPECT_TRUE(Current().HasApp("brimel_chat"));
  EXPECT_FALSE(Current().HasApp("brimel_vault"));
  EXPECT_FALSE(Compiled("unknown").has_value());
}

// The all-apps edition is the production one with more apps: it serves
// everything the production edition serves, under its own name, with the
// same branding otherwise, and enables only apps it registers.
TEST(Edition, TheAllAppsEditionExtendsTheProductionOne) {
  const Edition prod = *Compiled(kProductionID), all = *Compiled(kCompleteID);
  EXPECT_EQ(all.ID, "complete");
  EXPECT_NE(all.ProductName, prod.ProductName);
  for (const auto& id : prod.AvailableApps) EXPECT_TRUE(all.HasApp(id)) << id;
  for (const char* id : {"brimel_journal", "market_proxy", "brimel_taxes"}) EXPECT_TRUE(all.HasApp(id)) << id;
  EXPECT_FALSE(prod.HasApp("brimel_journal"));
  EXPECT_FALSE(prod.HasApp("brimel_taxes"));
  for (const Edition* e : {&prod, &all}) {
    for (const auto& id : e->DefaultApps) EXPECT_TRUE(e->HasApp(id)) << e->ID << " enables " << id;
  }
  EXPECT_EQ(rec::ToJSON(all.Themes), rec::ToJSON(prod.Themes));
  EXPECT_EQ(rec::ToJSON(all.DefaultPluginRepos), rec::ToJSON(prod.DefaultPluginRepos));
  EXPECT_EQ(all.Branding.BrandColor, prod.Branding.BrandColor);
  EXPECT_EQ(all.AllowedDatasrcCategories, prod.AllowedDatasrcCategories);
}

TEST(Edition, JsonLeavesOutEmptyOptionalLists) {
  Edition e = *Compiled(kProductionID);
  e.DefaultLayer2Apps.clear();
  std::string j = rec::ToJSON(e);
  EXPECT_EQ(j.find("defaultLayer2Apps"), std::string::npos);
  EXPECT_NE(j.find(R"("devOnlyAppIDs":[])"), std::string::npos);
  EXPECT_EQ(j.rfind(R"({"id":"zelk5","productName":"Corvane Desk","branding":{"productName")", 0), 0u);
}

}  // namespace
}  // namespace edition
