// Typing, read markers and unread counts across three instances of the test
// edition: bob's typing and read on B reach cat's browser socket on C
// through A, a burst of typing signals is passed on once, and cat's unread
// count on C counts the messages only, not the edits and reactions between
// them. The first instance runs on PostgreSQL and the others on SQLite, or
// the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

class ChatReadTypingAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-read-typing");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
  }

  std::string Channel() const { return "/api/chat/servers/" + server_ + "/channels/" + channel_; }
  json Messages(RawClient& who) { return Call(who, "GET", Channel() + "/messages?limit=200")["data"]["messages"]; }
  static std::string Text(const json& row) {
    return row.is_object() && row["body"].is_object() ? row["body"].value("text", "") : "";
  }
  // Sends `text` as bob and waits until cat lists it; its host position.
  std::int64_t Posted(const std::string& text) {
    json sent = Call(*bob_, "POST", Channel() + "/messages/send", {{"kind", "message"}, {"body", {{"text", text}}}});
    EXPECT_EQ(sent["result"], true) << sent.dump();
    std::int64_t pos = 0;
    EXPECT_TRUE(Eventually([&] {
      for (const json& m : Messages(*cat_)) {
        if (Text(m) == text && m.contains("hostSeq")) pos = m["hostSeq"];
      }
      return pos > 0;
    })) << Messages(*cat_).dump() << c_->Log();
    return pos;
  }
  // Marks the channel read as `who` up to its end; the marker's position.
  std::int64_t Read(RawClient& who) {
    json r = Call(who, "POST", Channel() + "/read");
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"].value("pos", std::int64_t{-1});
  }
  // cat's unread count of the channel as C lists it; -1 when not listed.
  std::int64_t Unread() {
    const json channels = Call(*cat_, "GET", "/api/chat/servers/" + server_ + "/channels");
    for (const json& ch : channels["data"]) {
      if (ch.value("id", "") == channel_) return ch.value("unread", std::int64_t{0});
    }
    return -1;
  }
};

TEST_P(ChatReadTypingAcross, BobsTypingAndReadReachCatsBrowserOnC) {
  chattest::BrowserSocket cat_socket(c_->Port(), *cat_);
  ASSERT_TRUE(cat_socket.ok());
  const std::int64_t first = Posted("long ES at 5120");

  // Two signals at once: B passes the first on and drops the second, which
  // falls within the same two seconds unless the machine stalled for that
  // long between the two requests.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bob_->Send("POST", Channel() + "/typing").status, 204);
  EXPECT_EQ(bob_->Send("POST", Channel() + "/typing").status, 204);
  const bool within_window = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1900);
  EXPECT_EQ(Read(*bob_), first);

  // Both travel B, A, C on the same connections, so everything typed before
  // the read arrives before its update.
  int typing = 0;
  json read;
  for (;;) {
    auto push = cat_socket.NextOf({"chat-typing", "chat-read-update"});
    ASSERT_TRUE(push) << "typing seen " << typing << " times, no read update\n" << c_->Log() << a_->Log();
    if (push->first == "chat-read-update") {
      read = push->second;
      break;
    }
    ++typing;
    EXPECT_EQ(push->second.value("handle", ""), "bob") << push->second.dump();
    EXPECT_EQ(push->second.value("channelId", ""), channel_);
    EXPECT_FALSE(push->second.value("memberPubkey", "").empty());
  }
  if (within_window) {
    EXPECT_EQ(typing, 1) << "a second signal within two seconds is dropped";
  } else {
    EXPECT_GE(typing, 1);
  }
  EXPECT_EQ(read.value("handle", ""), "bob") << read.dump();
  EXPECT_EQ(read.value("channelId", ""), channel_);
  EXPECT_EQ(read.value("pos", std::int64_t{0}), first) << "the read reached the channel's end";

  // A read that does not move the marker is not announced again: the next
  // push cat gets is bob's typing after the window, not a second update.
  EXPECT_EQ(Read(*bob_), first);
  ASSERT_TRUE(Eventually([&] {
    (void)bob_->Send("POST", Channel() + "/typing");
    auto push = cat_socket.NextOf({"chat-typing", "chat-read-update"}, {}, std::chrono::seconds(1));
    if (!push) return false;
    EXPECT_EQ(push->first, "chat-typing") << push->second.dump();
    return true;
  }, std::chrono::seconds(40))) << c_->Log();
}

TEST_P(ChatReadTypingAcross, UnreadCountsSkipEditsAndReactions) {
  // Whatever the joins left in the channel is read first.
  (void)Read(*cat_);
  ASSERT_EQ(Unread(), 0);
  const std::int64_t first = Posted("long ES at 5120");
  EXPECT_EQ(Unread(), 1);
  const std::int64_t second = Posted("stop at 5100");
  json edited = Call(*bob_, "POST", Channel() + "/messages/edit",
                     {{"seq", std::to_string(first)}, {"body", {{"text", "long ES at 5125"}}}});
  ASSERT_EQ(edited["result"], true) << edited.dump();
  json reacted = Call(*bob_, "POST", Channel() + "/messages/send",
                      {{"kind", "reaction"}, {"body", {{"targetSeq", second}, {"emoji", "\xF0\x9F\x91\x8D"}}}});
  ASSERT_EQ(reacted["result"], true) << reacted.dump();
  // The edit has reached C once its text shows there; the reaction was
  // numbered before the last message, which C stores in host order.
  ASSERT_TRUE(Eventually([&] {
    for (const json& m : Messages(*cat_)) {
      if (m.value("hostSeq", std::int64_t{0}) == first) return Text(m) == "long ES at 5125";
    }
    return false;
  })) << Messages(*cat_).dump();
  const std::int64_t third = Posted("filled");
  EXPECT_GT(third, second + 1) << "the edit and the reaction hold positions of their own";
  EXPECT_EQ(Unread(), 3) << "three messages; the edit and the reaction are not counted";

  EXPECT_GE(Read(*cat_), third);
  EXPECT_EQ(Unread(), 0);
  EXPECT_GT(Posted("one more"), third);
  EXPECT_EQ(Unread(), 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatReadTypingAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
