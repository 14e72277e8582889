// The pure parts of the app plugin manager: confining write paths and the
// capability delta of an update.

#include <gtest/gtest.h>

#include <filesystem>

#include "pluginmgr/manager/manager.hpp"

namespace {

using pluginmgr::FsAccessMap;
using pluginmgr::types::ResourceAccess;

TEST(SanitizeHostFsPaths, KeepsPathsBelowTheBaseAndMovesTheRestIntoIt) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string host;
    std::optional<std::string> base;
    std::string want;  // "" when the entry is dropped
  };
  const Case cases[] = {
      {"/x/p_fs", "/x/p_fs", "/x/p_fs"},
      {"/x/p_fs/a", "/x/p_fs", "/x/p_fs/a"},
      {"/x/p_fs/a/../b/", "/x/p_fs", "/x/p_fs/b"},
      {"/x/p_fsb", "/x/p_fs", "/x/p_fs/p_fsb"},
      {"/etc", "/x/p_fs", "/x/p_fs/etc"},
      {"/x/p_fs/../../etc", "/x/p_fs", "/x/p_fs/etc"},
      {"/x", "/x/p_fs", "/x/p_fs"},
      {"/", "/x/p_fs", "/x/p_fs"},
      {"/data/appdata/other", "/data/appdata/datasrc/plugins/p1_fs", "/data/appdata/datasrc/plugins/p1_fs/other"},
      {"/etc/app", "/data/appdata/datasrc/plugins/p1_fs", "/data/appdata/datasrc/plugins/p1_fs/etc/app"},
      {"rel/dir", "/x/p_fs", "/x/p_fs" + cwd + "/rel/dir"},
      {"/etc", std::nullopt, "/etc"},
      {"/etc/../var//log/", std::nullopt, "/var/log"},
      {"", "/x/p_fs", ""},
  };
  for (const auto& c : cases) {
    auto got = pluginmgr::SanitizeHostFsPaths({{c.host, "/data"}}, c.base);
    ASSERT_TRUE(got.ok()) << c.host;
    if (c.want.empty()) {
      EXPECT_FALSE(got->has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.host;
    EXPECT_EQ(**got, (FsAccessMap{{c.want, "/data"}})) << c.host << " with base " << c.base.value_or("none");
  }
  // A relative base is taken from the working directory.
  auto rel = pluginmgr::SanitizeHostFsPaths({{"/etc", "/g"}}, "area");
  ASSERT_TRUE(rel.ok() && rel->has_value());
  EXPECT_EQ(**rel, (FsAccessMap{{cwd + "/area/etc", "/g"}}));
  // Guest paths stay as they are; no entries give none.
  auto none = pluginmgr::SanitizeHostFsPaths({}, "/x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(CapabilityDelta, ReportsOnlyAdditions) {
  ResourceAccess installed;
  installed.AllowedNetworkTargets = {{.Pattern = "https://a.example/*"}};
  installed.FsWriteAccess = {{"/h/one", "/data"}};
  installed.SecretGrants = {{.ConnectionID = 7, .Field = "apiKey"}};
  installed.MarketData = true;

  ResourceAccess same_but_limits = installed;
  same_but_limits.AllowedNetworkTargets[0].TradingReserve = 0.5;
  same_but_limits.FsWriteAccess = {{"/other/host/dir", "/data"}};
  same_but_limits.MarketData = false;
  EXPECT_TRUE(pluginmgr::ComputeCapabilityDelta(installed, same_but_limits).IsEmpty());

  ResourceAccess next = installed;
  next.AllowedNetworkTargets.push_back({.Pattern = "https://b.example/*"});
  next.AllowedNetworkTargets.push_back({.Pattern = "https://b.example/*"});
  next.FsWriteAccess["/h/two"] = "/cache";
  next.SecretGrants.push_back({.ConnectionID = 7, .Field = "apiSecret"});
  auto d = pluginmgr::ComputeCapabilityDelta(installed, next);
  ASSERT_EQ(d.AddedNetworkTargets.size(), 2u);
  EXPECT_EQ(d.AddedNetworkTargets[0].Pattern, "https://b.example/*");
  EXPECT_EQ(d.AddedFsWritePaths, (std::vector<std::string>{"/cache"}));
  EXPECT_EQ(d.AddedSecretGrants, (std::vector<std::string>{"7:apiSecret"}));
  EXPECT_FALSE(d.AddedMarketData);
  EXPECT_FALSE(d.IsEmpty());

  ResourceAccess without;
  ResourceAccess with_market;
  with_market.MarketData = true;
  auto m = pluginmgr::ComputeCapabilityDelta(without, with_market);
  EXPECT_TRUE(m.AddedMarketData);
  EXPECT_EQ(rec::ToJSON(m), R"({"addedMarketData":true})");
}

}  // namespace
