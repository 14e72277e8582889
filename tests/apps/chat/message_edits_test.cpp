// Message life across three instances of the test edition: A hosts a
// server, users of B and C join it. Edits, deletes, retries and search. A change B makes shows on A and C; a
// delete leaves a tombstone or, with "tombstones.mode" "repliesOnly" and
// no replies, removes the row everywhere; an edit A refuses is undone on B;
// the host's moderator may delete a member's message and the members see
// it. The first instance runs on PostgreSQL and the others on SQLite, or
// the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

class ChatEditsAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-edits");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
  }

  std::string Base() const { return "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages"; }
  json Messages(RawClient& who) { return Call(who, "GET", Base())["data"]["messages"]; }
  // The row at host position `pos` as `who` lists it; null when absent.
  json At(RawClient& who, std::int64_t pos) {
    for (const json& m : Messages(who)) {
      if (m.value("hostSeq", std::int64_t{0}) == pos) return m;
    }
    return nullptr;
  }
  static std::string Text(const json& row) {
    return row.is_object() && row["body"].is_object() ? row["body"].value("text", "") : "";
  }
  // Sends `text` as `who` and waits until all three list it numbered.
  std::int64_t Posted(RawClient& who, const std::string& text, const json& extra = json::object()) {
    json body = {{"text", text}};
    body.update(extra);
    json sent = Call(who, "POST", Base() + "/send", {{"kind", "message"}, {"body", body}});
    EXPECT_EQ(sent["result"], true) << sent.dump();
    std::int64_t pos = 0;
    EXPECT_TRUE(Eventually([&] {
      for (const json& m : Messages(who)) {
        if (Text(m) == text && m.contains("hostSeq")) pos = m["hostSeq"];
      }
      return pos > 0;
    })) << Messages(who).dump();
    for (RawClient* each : {&*ann_, &*bob_, &*cat_}) {
      EXPECT_TRUE(Eventually([&] { return Text(At(*each, pos)) == text; })) << Messages(*each).dump();
    }
    return pos;
  }
  json Edit(RawClient& who, std::int64_t pos, const json& body) {
    return Call(who, "POST", Base() + "/edit", {{"seq", std::to_string(pos)}, {"body", body}});
  }
  json Delete(RawClient& who, std::int64_t pos) {
    return Call(who, "POST", Base() + "/delete", {{"seq", std::to_string(pos)}});
  }
  void SaveSetting(const std::string& key, const json& value, const std::string& type) {
    json saved = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/settings/save",
                      {{"key", key}, {"value", value}, {"type", type}});
    ASSERT_EQ(saved["result"], true) << saved.dump();
    // The members' mirrors take the value over from the host's next roster.
    for (RawClient* each : {&*bob_, &*cat_}) {
      ASSERT_TRUE(Eventually([&] {
        const json rows = Call(*each, "GET", "/api/chat/servers/" + server_ + "/settings")["data"];
        for (const json& row : rows) {
          if (row.value("key", "") == key) return row["value"] == value;
        }
        return false;
      })) << key;
    }
  }
};

TEST_P(ChatEditsAcross, AMembersEditAndDeleteReachEveryInstanceAndTheHostCanUndoARefusedEdit) {
  const std::int64_t pos = Posted(*bob_, "long ES at 5120");

  json edited = Edit(*bob_, pos, {{"text", "long ES at 5125"}});
  ASSERT_EQ(edited, json({{"result", true}, {"data", nullptr}, {"code", 0}})) << edited.dump();
  for (RawClient* each : {&*bob_, &*ann_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] {
      json row = At(*each, pos);
      return Text(row) == "long ES at 5125" && row.contains("editedAt");
    })) << Messages(*each).dump() << a_->Log() << c_->Log();
  }

  // Other members may not touch it; a position that holds nothing is 1018.
  const json refused = {{"result", false}, {"data", nullptr}, {"code", 1009}};
  EXPECT_EQ(Edit(*cat_, pos, {{"text", "hijacked"}}), refused);
  EXPECT_EQ(Delete(*cat_, pos), refused);
  EXPECT_EQ(Edit(*bob_, pos + 500, {{"text", "x"}}), json({{"result", false}, {"data", nullptr}, {"code", 1018}}));

  // The word list is the host's to apply, so B applies the edit at once; the
  // host refuses it and B puts the text back.
  SaveSetting("blockedWords", {"spam"}, "strings");
  json blocked = Edit(*bob_, pos, {{"text", "buy my spam"}});
  ASSERT_EQ(blocked["result"], true) << blocked.dump();
  EXPECT_TRUE(Eventually([&] { return Text(At(*bob_, pos)) == "long ES at 5125"; }))
      << Messages(*bob_).dump() << b_->Log();
  for (RawClient* each : {&*ann_, &*cat_}) EXPECT_EQ(Text(At(*each, pos)), "long ES at 5125");
  // The host's owner moderates the server and is not held to its words.
  const std::int64_t mine = Posted(*ann_, "ann's note");
  ASSERT_EQ(Edit(*ann_, mine, {{"text", "quoting the spam"}})["result"], true);
  EXPECT_TRUE(Eventually([&] { return Text(At(*cat_, mine)) == "quoting the spam"; })) << Messages(*cat_).dump();

  json deleted = Delete(*bob_, pos);
  ASSERT_EQ(deleted["result"], true) << deleted.dump();
  for (RawClient* each : {&*bob_, &*ann_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] {
      json row = At(*each, pos);
      return row.is_object() && row.contains("deletedAt") && row["body"].is_null();
    })) << Messages(*each).dump();
  }
  EXPECT_EQ(Edit(*bob_, pos, {{"text", "back"}})["code"], 1018) << "a tombstone is not edited";
  EXPECT_EQ(Delete(*bob_, pos)["code"], 1018);
}

TEST_P(ChatEditsAcross, WithTombstonesOnlyForRepliedMessagesARowWithoutRepliesGoesEverywhere) {
  SaveSetting("tombstones.mode", "repliesOnly", "string");
  const std::int64_t lone = Posted(*bob_, "nobody answers this");
  const std::int64_t asked = Posted(*bob_, "anyone long?");
  Posted(*cat_, "yes, since 5100", {{"replyTo", std::to_string(asked)}});

  ASSERT_EQ(Delete(*bob_, lone)["result"], true);
  ASSERT_EQ(Delete(*bob_, asked)["result"], true);
  for (RawClient* each : {&*bob_, &*ann_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] { return At(*each, lone).is_null(); })) << Messages(*each).dump();
    EXPECT_TRUE(Eventually([&] { return At(*each, asked).is_object() && At(*each, asked).contains("deletedAt"); }))
        << Messages(*each).dump();
  }
}

TEST_P(ChatEditsAcross, TheHostsModeratorDeletesAMembersMessageOnEveryInstance) {
  const std::int64_t pos = Posted(*cat_, "off-topic rant");
  json deleted = Delete(*ann_, pos);
  ASSERT_EQ(deleted["result"], true) << deleted.dump();
  for (RawClient* each : {&*ann_, &*bob_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] { return At(*each, pos).is_object() && At(*each, pos).contains("deletedAt"); }))
        << Messages(*each).dump() << b_->Log();
  }
}

TEST_P(ChatEditsAcross, ARefusedMessageIsRetriedOnceTheRuleIsGoneAndAnotherIsDiscarded) {
  SaveSetting("blockedWords", {"spam"}, "strings");
  for (const char* text : {"spam one", "spam two"}) {
    json sent = Call(*bob_, "POST", Base() + "/send", {{"kind", "message"}, {"body", {{"text", text}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
  }
  // The sender's own position of a row B holds with `status`.
  auto own = [&](const std::string& text, const std::string& status) -> std::string {
    for (const json& m : Messages(*bob_)) {
      if (Text(m) == text && m["status"] == status) return m["seq"];
    }
    return "";
  };
  std::string one, two;
  ASSERT_TRUE(Eventually([&] {
    one = own("spam one", "failed");
    two = own("spam two", "failed");
    return !one.empty() && !two.empty();
  })) << Messages(*bob_).dump();
  // Two host numbers go to others first, so the delivered message's
  // position is none of B's refused rows' own numbers.
  Posted(*ann_, "first from ann");
  Posted(*ann_, "second from ann");
  const std::int64_t delivered = Posted(*bob_, "a fine message");
  const json refused = {{"result", false}, {"data", nullptr}, {"code", 1009}};
  auto retry = [&](RawClient& who, const std::string& seq) {
    return Call(who, "POST", Base() + "/retry", {{"seq", seq}});
  };
  auto discard = [&](RawClient& who, const std::string& seq) {
    return Call(who, "POST", Base() + "/discard", {{"seq", seq}});
  };
  EXPECT_EQ(retry(*bob_, std::to_string(delivered)), refused) << "a delivered message is not sent again";
  EXPECT_EQ(discard(*bob_, std::to_string(delivered)), refused);
  EXPECT_EQ(retry(*bob_, "99999")["code"], 1018);

  SaveSetting("blockedWords", json::array(), "strings");
  json again = retry(*bob_, one);
  ASSERT_EQ(again["result"], true) << again.dump();
  EXPECT_EQ(again["data"]["status"], "delivered");
  EXPECT_EQ(again["data"]["seq"], "0");
  EXPECT_TRUE(again["data"]["body"].is_null());
  for (RawClient* each : {&*ann_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] {
      for (const json& m : Messages(*each)) {
        if (Text(m) == "spam one" && m.contains("hostSeq")) return true;
      }
      return false;
    })) << Messages(*each).dump() << a_->Log();
  }
  EXPECT_TRUE(Eventually([&] { return !own("spam one", "delivered").empty(); })) << Messages(*bob_).dump();

  json gone = discard(*bob_, two);
  ASSERT_EQ(gone, json({{"result", true}, {"data", nullptr}, {"code", 0}})) << gone.dump();
  for (const json& m : Messages(*bob_)) EXPECT_NE(Text(m), "spam two") << m.dump();
  // The position now names only a delivered message (of another author).
  EXPECT_EQ(discard(*bob_, two), refused);
  for (const json& m : Messages(*ann_)) EXPECT_NE(Text(m), "spam two") << "never reached the host";
}

TEST_P(ChatEditsAcross, ServerSearchFindsMembersMessagesAndIsHeldToItsRate) {
  Posted(*bob_, "long ES at 5120");
  Posted(*cat_, "short NQ at 18000");
  Posted(*ann_, "long NQ at 18050");
  const std::string path = "/api/chat/servers/" + server_ + "/search/messages";
  json found = Call(*ann_, "GET", path + "?q=from:bob%20long&limit=51");
  ASSERT_EQ(found["result"], true) << found.dump();
  ASSERT_EQ(found["data"]["messages"].size(), 1u) << found.dump();
  EXPECT_EQ(Text(found["data"]["messages"][0]), "long ES at 5120");
  EXPECT_EQ(found["data"]["hasMore"], false);
  json bad = Call(*ann_, "GET", path + "?q=has:gif");
  EXPECT_EQ(bad["code"], 1009);
  EXPECT_EQ(bad["data"], "Invalid search query");
  // Three searches a burst; the fourth at once is refused.
  EXPECT_EQ(Call(*ann_, "GET", path + "?q=long&limit=0&offset=5000")["result"], true);
  auto r = ann_->Send("GET", path + "?q=nq&sort=oldest", "");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.headers["retry-after"], "2");
  EXPECT_TRUE(r.body.empty());
  // B's user searches B's mirror of the channel list with the same language.
  json listed = Call(*bob_, "GET", Base() + "?q=" + "nq%20-from:cat");
  ASSERT_EQ(listed["result"], true) << listed.dump();
  ASSERT_EQ(listed["data"]["messages"].size(), 1u) << listed.dump();
  EXPECT_EQ(Text(listed["data"]["messages"][0]), "long NQ at 18050");
}

TEST_P(ChatEditsAcross, AMemberWhoJoinsLaterFindsTheEarlierHistoryOnTheirInstance) {
  std::vector<std::int64_t> earlier;
  for (int i = 0; i < 30; ++i) {
    json sent = Call(*ann_, "POST", Base() + "/send", {{"kind", "message"}, {"body", {{"text", "before D " + std::to_string(i)}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
    earlier.push_back(sent["data"]["hostSeq"]);
  }
  const std::int64_t removed = Posted(*bob_, "edited later");
  ASSERT_EQ(Edit(*bob_, removed, {{"text", "edited before D"}})["result"], true);
  ASSERT_TRUE(Eventually([&] { return Text(At(*ann_, removed)) == "edited before D"; }));

  testsupport::InstanceOptions o{.program = TERMINAL_BIN, .dir = dir_ / "d"};
  testsupport::ServedInstance d(o);
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  RawClient dan(d.Port());
  dan.SignUpAndIn("dan@example.com", "danbrown", "Secret-pass-1");
  ASSERT_EQ(Call(dan, "POST", "/api/apps/enable", {{"appId", "brimel_chat"}})["result"], true);
  json allow = json::array(
      {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
  ASSERT_EQ(Call(dan, "POST", "/api/settings", allow)["result"], true);
  json joined = Call(dan, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", "dan"}});
  ASSERT_EQ(joined["result"], true) << joined.dump();

  // One listing of a page fills it from the host; the rows stay.
  json page = Call(dan, "GET", Base() + "?limit=200");
  ASSERT_EQ(page["result"], true) << page.dump() << d.Log();
  std::set<std::int64_t> seen;
  for (const json& m : page["data"]["messages"]) seen.insert(m.value("hostSeq", std::int64_t{0}));
  for (std::int64_t pos : earlier) EXPECT_TRUE(seen.contains(pos)) << pos << page.dump();
  EXPECT_EQ(Text(At(dan, removed)), "edited before D") << "the host's current text";
  // A second listing inserts nothing twice (the join greeting may arrive
  // in between, so positions are compared, not counts).
  json again = Call(dan, "GET", Base() + "?limit=200");
  std::multiset<std::int64_t> positions;
  for (const json& m : again["data"]["messages"]) positions.insert(m.value("hostSeq", std::int64_t{0}));
  for (std::int64_t pos : earlier) EXPECT_EQ(positions.count(pos), 1u) << pos;
  json older = Call(dan, "GET", Base() + "?limit=5&before=" + std::to_string(earlier[10]));
  ASSERT_EQ(older["data"]["messages"].size(), 5u) << older.dump();
  EXPECT_EQ(older["data"]["messages"][0]["hostSeq"], earlier[9]);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatEditsAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
