#include "plugin_common/meta/ratelimit.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace plugin_common::meta {
namespace {

RateLimitRule Base() { return RateLimitRule{.ID = "api", .Limit = 10, .WindowMs = 1000}; }

TEST(RateLimitRule, BuildersChangeACopyAndChain) {
  const RateLimitRule base = Base();
  const RateLimitRule built =
      base.WithLabel("Public API").WithBurst(20).PerCredential().PerKey().Weighted().ForPaths("/a", "/b");
  EXPECT_EQ(built.ID, "api");
  EXPECT_EQ(built.Limit, 10);
  EXPECT_EQ(built.WindowMs, 1000);
  EXPECT_EQ(built.Label, "Public API");
  EXPECT_EQ(built.Burst, 20);
  EXPECT_EQ(built.Scope, "credential");
  EXPECT_TRUE(built.PerKeyEnabled);
  EXPECT_TRUE(built.CostWeighted);
  EXPECT_EQ(built.Paths, (std::vector<std::string>{"/a", "/b"}));

  // The rule a builder was called on is untouched.
  EXPECT_EQ(rec::ToJSON(base), R"({"id":"api","limit":10,"windowMs":1000})");
}

TEST(RateLimitRule, ForPathsReplacesAndCopies) {
  std::vector<std::string> paths = {"/orders"};
  RateLimitRule r = Base().ForPaths("/x", "/y").ForPaths(paths);
  paths[0] = "/changed";
  paths.push_back("/more");
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"/orders"}));
  EXPECT_TRUE(r.ForPaths().Paths.empty());
  EXPECT_EQ(rec::ToJSON(r.ForPaths()).find("paths"), std::string::npos);
}

TEST(RateLimitRule, GoldenJSON) {
  // Only the keys set: no label, burst, perKey or weighted. Checked by hand
  // against the rule's declaration: id, label, limit, windowMs, burst,
  // scope, perKey, weighted, paths in that order; id, limit and windowMs
  // always written, the rest left out when empty, zero or false.
  testing::ExpectGolden("ratelimit_credential_paths", rec::ToJSON(Base().PerCredential().ForPaths("/orders")));
  testing::ExpectGolden("ratelimit_full", rec::ToJSON(Base()
                                                          .WithLabel("Public API")
                                                          .WithBurst(20)
                                                          .PerKey()
                                                          .Weighted()
                                                          .ForPaths("/a", "/b")));
}

TEST(RateLimitRule, DecodesItsOwnForm) {
  RateLimitRule r;
  ASSERT_FALSE(rec::FromJSON(R"({"id":"x","limit":5,"windowMs":60000,"scope":"ip","perKey":true,"weighted":true,
                                 "paths":["/v1"],"burst":7,"label":"L"})",
                             r));
  EXPECT_EQ(r.ID, "x");
  EXPECT_EQ(r.Scope, "ip");
  EXPECT_TRUE(r.PerKeyEnabled);
  EXPECT_TRUE(r.CostWeighted);
  EXPECT_EQ(r.Burst, 7);
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"/v1"}));
}

}  // namespace
}  // namespace plugin_common::meta
