#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ws/frame.hpp"

namespace ws {
namespace {

TEST(Frame, ParsesSevenFieldsWithEscapesAndABodyThatHoldsSemicolons) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Frame> want;
  } cases[] = {
      {"room join", "7;default;chat-1;_OnRoomJoin;0;0;", Frame{"7", "default", "chat-1", "_OnRoomJoin", false, false, ""}},
      {"escaped room", "8;default;a@%!semicolon@%!b;_OnRoomJoin;0;0;",
       Frame{"8", "default", "a;b", "_OnRoomJoin", false, false, ""}},
      {"body with semicolons", ";default;;msg;0;0;{\"a\":\"x;y\"}",
       Frame{"", "default", "", "msg", false, false, "{\"a\":\"x;y\"}"}},
      {"error and no-op flags", "9;default;r;e;1;1;boom", Frame{"9", "default", "r", "e", true, true, "boom"}},
      {"six fields only", "1;default;;ping;0;0", std::nullopt},
      {"handshake frame", "M", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParseFrame(tc.text);
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->wait, tc.want->wait);
    EXPECT_EQ(got->ns, tc.want->ns);
    EXPECT_EQ(got->room, tc.want->room);
    EXPECT_EQ(got->event, tc.want->event);
    EXPECT_EQ(got->is_error, tc.want->is_error);
    EXPECT_EQ(got->is_noop, tc.want->is_noop);
    EXPECT_EQ(got->body, tc.want->body);
  }
}

TEST(Frame, WritesPushesAcksAndEscapesNames) {
  EXPECT_EQ(PushFrame("default", "", "msg", R"({"event":"x","data":null})"),
            R"(;default;;msg;0;0;{"event":"x","data":null})");
  EXPECT_EQ(PushFrame("default", "admin", "msg", "{}"), ";default;admin;msg;0;0;{}");
  EXPECT_EQ(PushFrame("default", "", "pong", ""), ";default;;pong;0;0;");
  EXPECT_EQ(AckFrame("42"), "42;;;;;;");
  Frame f{.wait = "3", .ns = "default", .room = "a;b", .event = "_OnRoomJoin", .is_error = true, .body = "no;pe"};
  EXPECT_EQ(FormatFrame(f), "3;default;a@%!semicolon@%!b;_OnRoomJoin;1;0;no;pe");
  auto back = ParseFrame(FormatFrame(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->room, "a;b");
  EXPECT_EQ(back->body, "no;pe");
}

}  // namespace
}  // namespace ws
