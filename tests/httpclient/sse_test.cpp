// The server-sent-events decoder: events split wherever the bytes break,
// and the line and event limits counted across feeds.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpclient/sse.hpp"

namespace {

TEST(SSEDecoder, SplitsEventsWhereverTheBytesBreak) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"LF", "data: a\n\ndata: b\n\n", {{"", "a"}, {"", "b"}}},
      {"CRLF", "data: a\r\n\r\nevent: x\r\ndata: b\r\n\r\n", {{"", "a"}, {"x", "b"}}},
      {"CR only", "data: a\r\rdata: b\r\r", {{"", "a"}, {"", "b"}}},
      {"data lines joined", "data: one\ndata:two\n\n", {{"", "one\ntwo"}}},
      {"comments and unknown fields skipped", ": ping\nid: 7\nretry: 5\ndata: z\n\n: only a comment\n\n", {{"", "z"}}},
      {"last event without its blank line", "data: tail", {{"", "tail"}}},
      {"event without data is dropped", "event: lonely\n\ndata: x\n\n", {{"", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every split point of the bytes gives the same events.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      std::vector<std::pair<std::string, std::string>> got;
      httpclient::SSEDecoder dec(1 << 10, [&](const httpclient::SSEEvent& ev) {
        got.emplace_back(ev.event, ev.data);
        return global::Error();
      });
      ASSERT_FALSE(dec.Feed(std::string_view(c.bytes).substr(0, cut)));
      ASSERT_FALSE(dec.Feed(std::string_view(c.bytes).substr(cut)));
      ASSERT_FALSE(dec.Finish());
      EXPECT_EQ(got, c.want) << "cut at " << cut;
    }
  }
}

TEST(SSEDecoder, LineLimitCountsAcrossFeeds) {
  int events = 0;
  httpclient::SSEDecoder dec(8, [&](const httpclient::SSEEvent&) {
    ++events;
    return global::Error();
  });
  EXPECT_FALSE(dec.Feed("data:"));
  EXPECT_FALSE(dec.Feed("123"));  // 8 bytes: at the limit
  EXPECT_TRUE(dec.Feed("4"));     // 9
  EXPECT_TRUE(dec.Feed("\n\n"));  // stays failed
  EXPECT_EQ(events, 0);
}

TEST(SSEDecoder, EventLimitCountsAcrossDataLines) {
  int events = 0;
  httpclient::SSEDecoder dec(8, [&](const httpclient::SSEEvent&) {
    ++events;
    return global::Error();
  });
  EXPECT_FALSE(dec.Feed("data:123\n"));  // 3 bytes held
  EXPECT_FALSE(dec.Feed("data:45\n"));   // "123\n45": 6
  EXPECT_FALSE(dec.Feed("data:\n"));     // "123\n45\n": 7
  EXPECT_FALSE(dec.Feed("data:\n"));     // 8, at the limit
  EXPECT_TRUE(dec.Feed("data:\n"));      // 9 held without a blank line
  EXPECT_TRUE(dec.Feed("\n"));            // stays failed
  EXPECT_EQ(events, 0);
}

}  // namespace
