// Who may change a shared chart or whiteboard, on SQLite and PostgreSQL.

#include "apps/chat/collab_gates.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_g";
constexpr const char* kChannel = "ch_g";

class ChatCollabGates : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    Member("ed_author", {});
    Member("ed_analyst", {"role_analyst"});
    Member("ed_owner", {OwnerRoleID(kServer)});
    Member("ed_left", {"role_analyst"}, /*removed=*/true);
    now_ = global::Time::Now();
  }
  void Member(const std::string& pubkey, const std::vector<std::string>& roles, bool removed = false) {
    ChatMember m{.ServerID = kServer, .Pubkey = pubkey, .AddedAt = global::Time::Now()};
    if (removed) m.RemovedAt = global::Time::Now();
    ASSERT_FALSE(h_.Insert(m));
    for (const std::string& r : roles) {
      ChatMemberRole link{.MemberID = m.ID, .RoleID = r, .ServerID = kServer};
      ASSERT_FALSE(h_.Insert(link));
    }
  }
  void Doc(std::int64_t pos, const std::string& kind, const json::Value& collab, const std::string& channel = kChannel,
           bool deleted = false) {
    const global::Time t = global::Time::Now();
    json::Value body{{"v", 1}, {"collab", collab}};
    ChatMessage m{.ServerID = kServer, .ChannelID = channel, .SenderPubkey = "ed_author", .Seq = pos, .Kind = kind,
                  .Body = json::Dump(body), .SentAt = t, .HostSeq = pos, .CreatedAt = t, .UpdatedAt = t};
    if (deleted) m.DeletedAt = t;
    ASSERT_FALSE(h_.Insert(m));
  }
  static std::string ChartOp(std::int64_t target, const char* tool) {
    json::Value drawing = json::Value::object();
    if (tool) drawing["tool"] = tool;
    return json::Dump(json::Value{{"v", 1}, {"targetSeq", target}, {"op", {{"type", "add"}, {"id", "d1"}, {"drawing", drawing}}}});
  }
  static std::string BoardOp(std::int64_t target, std::vector<json::Value> records) {
    return json::Dump(json::Value{{"v", 1}, {"targetSeq", target}, {"records", records}});
  }
  global::Time now_;
};

TEST_P(ChatCollabGates, TheDocumentsCollabRecordDecidesWhoMayChangeIt) {
  const std::int64_t past = now_.UnixMilli() - 60000, future = now_.UnixMilli() + 60000;
  Doc(1, "chart", {{"mode", "author"}});
  Doc(2, "chart", {{"mode", "open"}});
  Doc(3, "chart", {{"mode", "open"}, {"frozen", true}, {"frozenUntil", 0}});
  Doc(4, "chart", {{"mode", "open"}, {"frozen", true}, {"frozenUntil", past}});
  Doc(5, "chart", {{"mode", "open"}, {"frozen", true}, {"frozenUntil", future}});
  Doc(6, "chart", {{"mode", "open"}, {"roles", {"role_analyst"}}});
  Doc(7, "chart", {{"mode", "open"}, {"tools", {"trendline", "ray"}}});
  Doc(8, "chart", {{"mode", "open"}}, kChannel, /*deleted=*/true);
  Doc(9, "whiteboard", {{"mode", "open"}, {"tools", {"shape", "text"}}});
  Doc(10, "chart", {{"mode", "open"}}, "ch_other");
  Doc(11, "whiteboard", {{"mode", "open"}, {"roles", {"role_analyst"}}});
  struct Case {
    const char* name;
    const char* sender;
    const char* kind;
    std::string op;
    std::string want;
  };
  const json::Value shape{{"id", "r1"}, {"type", "shape"}}, text{{"id", "r2"}, {"type", "text"}},
      image{{"id", "r3"}, {"type", "image"}}, untyped{{"id", "r4"}};
  const Case cases[] = {
      {"author mode, author", "ed_author", "chart-op", ChartOp(1, nullptr), ""},
      {"author mode, another member", "ed_analyst", "chart-op", ChartOp(1, nullptr), "chart_collab_closed"},
      {"open, no lists", "ed_analyst", "chart-op", ChartOp(2, nullptr), ""},
      {"frozen for good refuses the author", "ed_author", "chart-op", ChartOp(3, nullptr), "chart_frozen"},
      {"frozen until a past moment", "ed_analyst", "chart-op", ChartOp(4, nullptr), ""},
      {"frozen until a later moment", "ed_analyst", "chart-op", ChartOp(5, nullptr), "chart_frozen"},
      {"listed role", "ed_analyst", "chart-op", ChartOp(6, nullptr), ""},
      {"owner without a listed role", "ed_owner", "chart-op", ChartOp(6, nullptr), "chart_collab_closed"},
      {"removed holder of the role", "ed_left", "chart-op", ChartOp(6, nullptr), "chart_collab_closed"},
      {"listed tool", "ed_analyst", "chart-op", ChartOp(7, "ray"), ""},
      {"other tool", "ed_analyst", "chart-op", ChartOp(7, "brush"), "chart_tool_not_allowed"},
      {"drawing without tool", "ed_analyst", "chart-op", ChartOp(7, nullptr), "chart_tool_not_allowed"},
      {"deleted chart", "ed_author", "chart-op", ChartOp(8, nullptr), "chart_target_invalid"},
      {"a whiteboard named by a chart op", "ed_author", "chart-op", ChartOp(9, nullptr), "chart_target_invalid"},
      {"a chart of another channel", "ed_author", "chart-op", ChartOp(10, nullptr), "chart_target_invalid"},
      {"nothing at the position", "ed_author", "chart-op", ChartOp(99, nullptr), "chart_target_invalid"},
      {"no JSON", "ed_author", "chart-op", "{", "chart_target_invalid"},
      {"records all listed", "ed_analyst", "whiteboard-op", BoardOp(9, {shape, text}), ""},
      {"one record of three outside the list", "ed_analyst", "whiteboard-op", BoardOp(9, {shape, image, text}),
       "wb_tool_not_allowed"},
      {"a record without type", "ed_analyst", "whiteboard-op", BoardOp(9, {untyped}), "wb_tool_not_allowed"},
      {"whiteboard role list", "ed_owner", "whiteboard-op", BoardOp(11, {shape}), "wb_collab_closed"},
      {"a chart named by a board op", "ed_author", "whiteboard-op", BoardOp(2, {shape}), "wb_target_invalid"},
      {"other kinds pass", "ed_analyst", "message", "{}", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CollabOpDeny(h_, kServer, kChannel, k.sender, k.kind, k.op, now_), k.want);
  }
}

TEST(ChatCollabRecords, FreezeMomentsAndRecordTypes) {
  const global::Time now = global::Time::FromUnixMilli(1'700'000'000'000);
  EXPECT_FALSE(CollabFrozen(json::Value{{"frozen", false}, {"frozenUntil", 0}}, now));
  EXPECT_TRUE(CollabFrozen(json::Value{{"frozen", true}}, now));
  EXPECT_TRUE(CollabFrozen(json::Value{{"frozen", true}, {"frozenUntil", 1'700'000'000'001}}, now));
  EXPECT_FALSE(CollabFrozen(json::Value{{"frozen", true}, {"frozenUntil", 1'700'000'000'000}}, now));
  EXPECT_EQ(WhiteboardRecordTypes(json::Value::parse(R"([{"type":"a"},{"id":1},"x",{"type":3}])")),
            (std::vector<std::string>{"a", "", "", ""}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatCollabGates, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
