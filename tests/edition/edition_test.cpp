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

TEST(Edition, CurrentIsACopy) {
  Edition e = Current();
  e.ProductName = "changed";
  EXPECT_EQ(Current().ProductName, "Corvane Desk");
  EXPECT_EQ(Env("TERMINAL_DEBUG"), "KVT_TERMINAL_DEBUG");
  EXPECT_TRUE(Current().HasApp("brimel_chat"));
  EXPECT_FALSE(Current().HasApp("brimel_vault"));
}

TEST(Edition, JsonLeavesOutEmptyOptionalLists) {
  Edition e = Current();
  e.DefaultLayer2Apps.clear();
  std::string j = rec::ToJSON(e);
  EXPECT_EQ(j.find("defaultLayer2Apps"), std::string::npos);
  EXPECT_NE(j.find(R"("devOnlyAppIDs":[])"), std::string::npos);
  EXPECT_EQ(j.rfind(R"({"id":"zelk5","productName":"Corvane Desk","branding":{"productName")", 0), 0u);
}

}  // namespace
}  // namespace edition
