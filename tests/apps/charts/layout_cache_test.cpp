// The kept layout lists on their own: the bound, the order in which users
// go, and lists read across a write.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "apps/charts/charts.hpp"
#include "apps/charts/layout_cache.hpp"

namespace {

using charts::LayoutCache;
using charts::LayoutSummary;

LayoutCache::List ListNamed(const std::string& name) {
  return std::make_shared<const std::vector<LayoutSummary>>(std::vector<LayoutSummary>{{.ID = 1, .Name = name}});
}

TEST(LayoutCache, KeepsAtMostItsBoundAndLetsTheLeastRecentlyListedGo) {
  LayoutCache cache(3);
  for (std::uint64_t user = 1; user <= 3; ++user) cache.Put(user, ListNamed("u" + std::to_string(user)), cache.Stamp());
  ASSERT_NE(cache.Get(1), nullptr);  // 1 is now the most recent; 2 the least
  for (std::uint64_t user = 4; user <= 5; ++user) cache.Put(user, ListNamed("u" + std::to_string(user)), cache.Stamp());
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get(2), nullptr);
  EXPECT_EQ(cache.Get(3), nullptr);
  ASSERT_NE(cache.Get(1), nullptr);
  EXPECT_EQ(cache.Get(1)->front().Name, "u1");
  ASSERT_NE(cache.Get(5), nullptr);
  EXPECT_EQ(cache.Get(5)->front().Name, "u5");

  // Many more users than the bound: the size never passes it.
  for (std::uint64_t user = 100; user < 1100; ++user) {
    cache.Put(user, ListNamed("x"), cache.Stamp());
    ASSERT_LE(cache.Size(), 3u);
  }
  EXPECT_NE(cache.Get(1099), nullptr);

  // Putting a user again replaces the list without growing.
  cache.Put(1099, ListNamed("again"), cache.Stamp());
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get(1099)->front().Name, "again");
}

TEST(LayoutCache, DropsForgetTheUserAndRefuseListsReadAcrossThem) {
  LayoutCache cache(8);
  cache.Put(1, ListNamed("one"), cache.Stamp());
  cache.Put(2, ListNamed("two"), cache.Stamp());
  cache.Drop(1);
  EXPECT_EQ(cache.Get(1), nullptr);
  EXPECT_NE(cache.Get(2), nullptr);  // another user's write leaves this one
  EXPECT_EQ(cache.Size(), 1u);

  // A list read before a write and put after it is old: not kept.
  const std::uint64_t before = cache.Stamp();
  cache.Drop(1);
  cache.Put(1, ListNamed("old"), before);
  EXPECT_EQ(cache.Get(1), nullptr);
  cache.Put(1, ListNamed("new"), cache.Stamp());
  ASSERT_NE(cache.Get(1), nullptr);
  EXPECT_EQ(cache.Get(1)->front().Name, "new");
}

}  // namespace
