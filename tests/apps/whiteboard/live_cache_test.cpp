// The agents' cache of live element texts: board order, revisions carried
// forward by batches, misses for any other revision, and its byte bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/whiteboard/live_cache.hpp"

namespace whiteboard {
namespace {

std::string At(LiveTextCache& c, const std::string& board, std::int64_t rev) {
  std::string out = "[";
  if (!c.AppendAt(board, rev, out)) return "miss";
  return out + "]";
}

TEST(LiveTextCache, TextsComeInBoardOrderForTheirRevisionOnly) {
  LiveTextCache c;
  // z-index first, then ID, both as bytes: "a10" before "a2", "\xc3\xa9" after "z".
  c.Put("b", 4, {{"e3", "a2", "3"}, {"e1", "a10", "1"}, {"e2", "\xc3\xa9", "2"}, {"e0", "z", "0"}, {"e4", "a2", "4"}});
  EXPECT_EQ(At(c, "b", 4), "[1,3,4,0,2]");
  EXPECT_EQ(At(c, "b", 3), "miss");
  EXPECT_EQ(At(c, "b", 5), "miss");
  EXPECT_EQ(At(c, "other", 4), "miss");

  std::string untouched = "x";
  EXPECT_FALSE(c.AppendAt("b", 5, untouched));
  EXPECT_EQ(untouched, "x") << "a miss appends nothing";

  LiveTextCache empty;
  empty.Put("b", 1, {});
  EXPECT_EQ(At(empty, "b", 1), "[]") << "a board without live elements is held too";
}

TEST(LiveTextCache, ABatchCarriesTheEntryForwardOrDropsIt) {
  struct Case {
    const char* what;
    std::int64_t from;
    std::vector<WrittenElement> written;
    std::string at_to;
  };
  const std::vector<Case> cases = {
      {"a changed text keeps its place", 7, {{"e2", "a2", false, "2b"}}, "[1,2b,3]"},
      {"a new z-index moves the element", 7, {{"e1", "a9", false, "1b"}}, "[2,3,1b]"},
      {"a deleted element leaves", 7, {{"e2", "a2", true, "gone"}}, "[1,3]"},
      {"a new element joins in order", 7, {{"e9", "a15", false, "9"}}, "[1,9,2,3]"},
      {"several at once", 7, {{"e3", "a0", false, "3b"}, {"e1", "", true, ""}, {"e8", "a2", false, "8"}}, "[3b,2,8]"},
      {"a batch from another revision drops the entry", 6, {{"e2", "a2", false, "2b"}}, "miss"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LiveTextCache c;
    c.Put("b", 7, {{"e1", "a1", "1"}, {"e2", "a2", "2"}, {"e3", "a3", "3"}});
    c.Advance("b", k.from, k.from + 1, k.written);
    EXPECT_EQ(At(c, "b", k.from + 1), k.at_to);
    EXPECT_EQ(At(c, "b", 7), "miss") << "the old revision is gone either way";
  }
}

TEST(LiveTextCache, AnOlderReadNeverReplacesANewerEntry) {
  LiveTextCache c;
  c.Put("b", 5, {{"e1", "a1", "new"}});
  c.Put("b", 4, {{"e1", "a1", "old"}});
  EXPECT_EQ(At(c, "b", 5), "[new]");
  c.Put("b", 6, {{"e1", "a1", "newer"}});
  EXPECT_EQ(At(c, "b", 6), "[newer]");
  EXPECT_EQ(c.Boards(), 1u);
}

TEST(LiveTextCache, TheLeastRecentlyUsedBoardsGoPastTheByteBound) {
  const std::string big(1000, 'x');
  LiveTextCache c(2500);
  c.Put("a", 1, {{"e", "a", big}});
  c.Put("b", 1, {{"e", "a", big}});
  EXPECT_EQ(c.Boards(), 2u);
  EXPECT_NE(At(c, "a", 1), "miss");  // "a" used last, so "b" goes first
  c.Put("c", 1, {{"e", "a", big}});
  EXPECT_NE(At(c, "a", 1), "miss");
  EXPECT_EQ(At(c, "b", 1), "miss");
  EXPECT_NE(At(c, "c", 1), "miss");
  EXPECT_LE(c.Bytes(), 2500u);

  c.Put("huge", 1, {{"e", "a", std::string(3000, 'y')}});
  EXPECT_EQ(At(c, "huge", 1), "miss") << "a board larger than the cache is not kept";
  c.Advance("a", 1, 2, {{"e", "a", false, std::string(3000, 'z')}});
  EXPECT_EQ(At(c, "a", 2), "miss") << "nor one that grows past it";

  c.Drop("c");
  EXPECT_EQ(c.Boards(), 0u);
  EXPECT_EQ(c.Bytes(), 0u);
}

}  // namespace
}  // namespace whiteboard
