// Friend requests across three instances of the test edition: A hosts the
// server, users of B and C join it. Requests, answers and removals between
// B's and C's users travel through A, which decides on its own rows; both
// members' instances keep mirrors of what A tells them. C's user answers
// from a card of the background-job list, also after a restart of C. The
// first instance runs on PostgreSQL and the others on SQLite, or the other
// way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <optional>
#include <string>

#include "apps/chat/three_instances.hpp"
#include "support/run_process.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

// The sentence of a refusal.
std::string Said(const json& reply) {
  return reply.contains("data") && reply["data"].is_string() ? reply["data"].get<std::string>() : "";
}

class ChatFriendsAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-friends-across");
    if (HasFatalFailure() || IsSkipped()) return;
    for (auto [who, handle, key] : {std::tuple{&*bob_, "bob", &bob_key_}, std::tuple{&*cat_, "cat", &cat_key_}}) {
      json id = Call(*who, "POST", "/api/chat/identity", {{"handle", handle}});
      ASSERT_EQ(id["result"], true) << id.dump();
      *key = id["data"]["publicKey"];
    }
    JoinBoth();
    if (HasFatalFailure()) return;
    // Each member's instance knows the other as a member of A's server
    // from A's roster, and only then sends a request toward A.
    ASSERT_TRUE(SeesOnline(*bob_, "cat")) << b_->Log();
    ASSERT_TRUE(SeesOnline(*cat_, "bob")) << c_->Log();
  }

  // The pending request from `from_key` in `who`'s incoming list, once it
  // shows there.
  std::optional<std::string> IncomingFrom(RawClient& who, const std::string& from_key) {
    std::optional<std::string> id;
    (void)Eventually([&] {
      last_ = Call(who, "GET", "/api/chat/friends/requests");
      for (const json& r : last_["data"]["incoming"]) {
        if (r.value("pubkey", "") == from_key) id = r.value("requestId", "");
      }
      return id.has_value();
    }, std::chrono::seconds(40));
    if (!id) ADD_FAILURE() << "no request from " << from_key << " in " << last_.dump();
    return id;
  }
  bool OutgoingTo(RawClient& who, const std::string& to_key) {
    const json lists = Call(who, "GET", "/api/chat/friends/requests");
    for (const json& r : lists["data"]["outgoing"]) {
      if (r.value("pubkey", "") == to_key) return true;
    }
    return false;
  }
  bool Friends(RawClient& who, const std::string& key) {
    last_ = Call(who, "GET", "/api/chat/friends");
    for (const json& f : last_["data"]) {
      if (f.value("pubkey", "") == key) return true;
    }
    return false;
  }
  json Ask(RawClient& who, const std::string& key) {
    return Call(who, "POST", "/api/chat/friends/request", {{"pubkey", key}});
  }
  std::optional<json> Card(RawClient& who, const std::string& request_id) {
    const json jobs = Call(who, "GET", "/api/bgjobs/list");
    for (const json& j : jobs["data"]) {
      if (j.value("id", "") == "chat-friendreq:" + request_id) return j;
    }
    return std::nullopt;
  }

  std::string bob_key_, cat_key_;
  json last_;
};

TEST_P(ChatFriendsAcross, ARequestThroughTheHostIsAnsweredFromACardAfterARestartAndRemovedOnBothSides) {
  // B shares no server hosted on B with C's user: the host of the server
  // both are on carries the request.
  json sent = Ask(*bob_, cat_key_);
  ASSERT_EQ(sent["result"], true) << sent.dump();
  EXPECT_EQ(sent["data"]["result"], "forwarded");
  auto id = IncomingFrom(*cat_, bob_key_);
  ASSERT_TRUE(id) << c_->Log() << a_->Log();
  EXPECT_EQ(*id, "fr_" + server_ + "_" + bob_key_ + "_" + cat_key_);
  // B's mirror of its outgoing request answers a repeated send itself.
  ASSERT_TRUE(Eventually([&] { return OutgoingTo(*bob_, cat_key_); }, std::chrono::seconds(40))) << b_->Log();
  json again = Ask(*bob_, cat_key_);
  EXPECT_EQ(again["data"]["result"], "pending") << again.dump();
  EXPECT_EQ(again["data"]["requestId"], *id);
  // The outgoing side shows no card; the recipient's instance does.
  EXPECT_FALSE(Card(*bob_, *id));
  auto card = Card(*cat_, *id);
  ASSERT_TRUE(card) << Call(*cat_, "GET", "/api/bgjobs/list").dump();
  EXPECT_EQ((*card)["title"], "@bob sent you a friend request");
  ASSERT_EQ((*card)["actions"].size(), 2u) << card->dump();
  EXPECT_EQ((*card)["actions"][0]["action"], "accept");
  EXPECT_EQ((*card)["actions"][1]["action"], "deny");

  // C restarts; the kept card's Accept still reaches a handler.
  c_->Restart();
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/servers/" + server_ + "/connect")["result"], true) << c_->Log();
  ASSERT_TRUE(BothOnline()) << a_->Log();
  json pressed = Call(*cat_, "POST", "/api/bgjobs/action",
                      {{"id", "chat-friendreq:" + *id}, {"action", "accept"}, {"data", *id}});
  ASSERT_EQ(pressed["result"], true) << pressed.dump() << c_->Log();
  ASSERT_TRUE(Eventually([&] { return Friends(*bob_, cat_key_) && Friends(*cat_, bob_key_); },
                         std::chrono::seconds(40)))
      << b_->Log() << c_->Log();
  // The host's result took the card and both mirrors of the request away.
  EXPECT_TRUE(Eventually([&] { return !Card(*cat_, *id); })) << Call(*cat_, "GET", "/api/bgjobs/list").dump();
  // B's row mirrors A's: a new request goes to A, which decides on it.
  EXPECT_EQ(Ask(*bob_, cat_key_)["data"]["result"], "forwarded");

  // B removes C: A drops its rows and tells C's instance.
  ASSERT_EQ(Call(*bob_, "DELETE", "/api/chat/friends/" + cat_key_)["result"], true);
  EXPECT_FALSE(Friends(*bob_, cat_key_));
  EXPECT_TRUE(Eventually([&] { return !Friends(*cat_, bob_key_); }, std::chrono::seconds(40))) << c_->Log();
  // A holds no friendship either: C's new request is a new one, not
  // "already friends".
  json fresh = Ask(*cat_, bob_key_);
  EXPECT_EQ(fresh["data"]["result"], "forwarded") << fresh.dump();
  auto back = IncomingFrom(*bob_, cat_key_);
  ASSERT_TRUE(back) << b_->Log() << a_->Log();
  EXPECT_EQ(*back, "fr_" + server_ + "_" + cat_key_ + "_" + bob_key_);
}

TEST_P(ChatFriendsAcross, CrossingRequestsBecomeFriendsAndADeclinedSenderCannotAskAgain) {
  // C asks B; B, asking C in turn, accepts C's request through A instead.
  ASSERT_EQ(Ask(*cat_, bob_key_)["data"]["result"], "forwarded");
  auto theirs = IncomingFrom(*bob_, cat_key_);
  ASSERT_TRUE(theirs) << b_->Log();
  json crossing = Ask(*bob_, cat_key_);
  EXPECT_EQ(crossing["data"]["result"], "forwarded") << crossing.dump();
  EXPECT_EQ(crossing["data"]["requestId"], *theirs);
  ASSERT_TRUE(Eventually([&] { return Friends(*bob_, cat_key_) && Friends(*cat_, bob_key_); },
                         std::chrono::seconds(40)))
      << last_.dump();
  // One friendship, listed once on each side.
  EXPECT_EQ(Call(*bob_, "GET", "/api/chat/friends")["data"].size(), 1u);

  // Removed again; then B asks, C declines from C's instance.
  ASSERT_EQ(Call(*cat_, "DELETE", "/api/chat/friends/" + bob_key_)["result"], true);
  ASSERT_TRUE(Eventually([&] { return !Friends(*bob_, cat_key_); }, std::chrono::seconds(40))) << b_->Log();
  ASSERT_EQ(Ask(*bob_, cat_key_)["data"]["result"], "forwarded");
  auto mine = IncomingFrom(*cat_, bob_key_);
  ASSERT_TRUE(mine) << c_->Log();
  json denied = Call(*cat_, "POST", "/api/chat/friends/requests/" + *mine + "/respond", {{"action", "deny"}});
  ASSERT_EQ(denied["result"], true) << denied.dump();
  EXPECT_EQ(denied["data"], "forwarded");
  ASSERT_TRUE(Eventually([&] { return !OutgoingTo(*bob_, cat_key_); }, std::chrono::seconds(40))) << b_->Log();
  // A's result turned C's mirror "denied": it leaves C's incoming list.
  EXPECT_TRUE(Eventually([&] {
    json l = Call(*cat_, "GET", "/api/chat/friends/requests")["data"]["incoming"];
    return l.empty();
  }));

  // B asks again: A refuses it (the denial stays on A), so C's later
  // request to B is a new one that B answers, not an accepted request of B.
  // C asks only once B's instance heard the refusal: asked before, C's
  // request could reach A first and B's would then accept it.
  chattest::BrowserSocket bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(bob_tab.ok());
  ASSERT_EQ(Ask(*bob_, cat_key_)["data"]["result"], "forwarded");
  std::optional<json> refused;
  for (auto r = bob_tab.Next("chat-friend-request-result", {}, std::chrono::seconds(40)); r;
       r = bob_tab.Next("chat-friend-request-result", {}, std::chrono::seconds(40))) {
    if (r->value("status", "") == "refused") {
      refused = r;
      break;
    }
  }
  ASSERT_TRUE(refused) << b_->Log() << a_->Log();
  ASSERT_EQ(Ask(*cat_, bob_key_)["data"]["result"], "forwarded");
  auto later = IncomingFrom(*bob_, cat_key_);
  ASSERT_TRUE(later) << b_->Log() << a_->Log();
  EXPECT_EQ(*later, "fr_" + server_ + "_" + cat_key_ + "_" + bob_key_);
  EXPECT_FALSE(Friends(*bob_, cat_key_));
  EXPECT_FALSE(Friends(*cat_, bob_key_));
  // B accepts C's: the denied row goes with every other request of the pair.
  json ok = Call(*bob_, "POST", "/api/chat/friends/requests/" + *later + "/respond", {{"action", "accept"}});
  ASSERT_EQ(ok["result"], true) << ok.dump();
  ASSERT_TRUE(Eventually([&] { return Friends(*bob_, cat_key_) && Friends(*cat_, bob_key_); },
                         std::chrono::seconds(40)))
      << last_.dump();
}

TEST_P(ChatFriendsAcross, TwoSharedServersCarryTheRequestOnTheFirstAndAFriendshipEach) {
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Bonds"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string second = made["data"]["id"];
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + second + "/invites/create", {{"maxUses", 5}});
  ASSERT_EQ(invite["result"], true) << invite.dump();
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&*cat_, "cat"}}) {
    json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
    ASSERT_EQ(joined["result"], true) << joined.dump();
  }
  const std::string first = std::min(server_, second);
  ASSERT_EQ(Ask(*bob_, cat_key_)["data"]["result"], "forwarded");
  auto id = IncomingFrom(*cat_, bob_key_);
  ASSERT_TRUE(id) << c_->Log();
  EXPECT_EQ(*id, "fr_" + first + "_" + bob_key_ + "_" + cat_key_);
  json ok = Call(*cat_, "POST", "/api/chat/friends/requests/" + *id + "/respond", {{"action", "accept"}});
  ASSERT_EQ(ok["result"], true) << ok.dump();
  ASSERT_TRUE(Eventually([&] { return Friends(*bob_, cat_key_) && Friends(*cat_, bob_key_); },
                         std::chrono::seconds(40)))
      << last_.dump();
  // Listed once although A made one row per shared server.
  json list = Call(*cat_, "GET", "/api/chat/friends")["data"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Removal clears the rows of both servers on A: had one stayed, A would
  // refuse C's next request as "already friends".
  ASSERT_EQ(Call(*bob_, "DELETE", "/api/chat/friends/" + cat_key_)["result"], true);
  ASSERT_TRUE(Eventually([&] { return !Friends(*cat_, bob_key_); }, std::chrono::seconds(40))) << c_->Log();
  ASSERT_EQ(Ask(*cat_, bob_key_)["data"]["result"], "forwarded");
  EXPECT_TRUE(IncomingFrom(*bob_, cat_key_)) << b_->Log() << a_->Log();
}

// B's and C's users share no server: a contact invite of B's user makes
// them friends, checked on both instances by signed calls.
class ChatContactsAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-contacts-across");
    if (HasFatalFailure() || IsSkipped()) return;
    for (auto [who, handle, key] : {std::tuple{&*bob_, "bob", &bob_key_}, std::tuple{&*cat_, "cat", &cat_key_}}) {
      json id = Call(*who, "POST", "/api/chat/identity", {{"handle", handle}});
      ASSERT_EQ(id["result"], true) << id.dump();
      *key = id["data"]["publicKey"];
    }
  }
  std::string Invite(int max_uses) {
    json made = Call(*bob_, "POST", "/api/chat/friends/contact-invites", {{"maxUses", max_uses}});
    EXPECT_EQ(made["result"], true) << made.dump();
    return made["data"].value("code", "");
  }
  json Friends(RawClient& who) { return Call(who, "GET", "/api/chat/friends")["data"]; }

  std::string bob_key_, cat_key_;
};

TEST_P(ChatContactsAcross, AnInviteMakesFriendsWithoutASharedServerAndRemovalReachesTheOtherSide) {
  const std::string code = Invite(0);
  ASSERT_EQ(code.size(), 12u);
  const std::string link = b_->URL() + "/public/chat/contact#" + code;
  // Only a bare origin is taken for the redeemer's instance, and a bare
  // code names no instance at all.
  for (const char* origin : {"http://user@127.0.0.1:1", "http://127.0.0.1:1/path", "http://127.0.0.1:1?x=1",
                             "ftp://127.0.0.1", "127.0.0.1:1"}) {
    json bad = Call(*cat_, "POST", "/api/chat/friends/contact/redeem", {{"url", link}, {"origin", origin}});
    EXPECT_EQ(bad["result"], false) << origin;
  }
  json bare = Call(*cat_, "POST", "/api/chat/friends/contact/redeem", {{"url", code}});
  EXPECT_EQ(Said(bare), "That doesn't look like an invite link.") << bare.dump();

  json redeemed = Call(*cat_, "POST", "/api/chat/friends/contact/redeem", {{"url", link}, {"origin", c_->URL()}});
  ASSERT_EQ(redeemed["result"], true) << redeemed.dump() << c_->Log() << b_->Log();
  const std::string id = "fr_contact_" + bob_key_ + "_" + cat_key_;
  EXPECT_EQ(redeemed["data"]["requestId"], id);
  EXPECT_EQ(redeemed["data"]["inviterPubkey"], bob_key_);
  EXPECT_EQ(redeemed["data"]["inviterHandle"], "bob");
  json invites = Call(*bob_, "GET", "/api/chat/friends/contact-invites")["data"];
  ASSERT_EQ(invites.size(), 1u) << invites.dump();
  EXPECT_EQ(invites[0]["uses"], 1);

  // Both sides hold the request; the redeemer answers it.
  json incoming = Call(*cat_, "GET", "/api/chat/friends/requests")["data"]["incoming"];
  ASSERT_EQ(incoming.size(), 1u) << incoming.dump();
  EXPECT_EQ(incoming[0]["requestId"], id);
  EXPECT_EQ(incoming[0]["handle"], "bob");
  json outgoing = Call(*bob_, "GET", "/api/chat/friends/requests")["data"]["outgoing"];
  ASSERT_EQ(outgoing.size(), 1u) << outgoing.dump();
  // Contact requests are answered on the friends page: no card.
  const json jobs = Call(*cat_, "GET", "/api/bgjobs/list");
  for (const json& j : jobs["data"]) EXPECT_NE(j.value("id", ""), "chat-friendreq:" + id);
  json ok = Call(*cat_, "POST", "/api/chat/friends/requests/" + id + "/respond", {{"action", "accept"}});
  ASSERT_EQ(ok["result"], true) << ok.dump() << b_->Log();
  for (auto [who, other, handle] : {std::tuple{&*bob_, cat_key_, "cat"}, std::tuple{&*cat_, bob_key_, "bob"}}) {
    json list = Friends(*who);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["pubkey"], other);
    // No server tells either side the other's name: the anchor does.
    EXPECT_EQ(list[0]["handle"], handle);
    EXPECT_EQ(list[0]["displayName"], handle);
    EXPECT_EQ(list[0]["sharedServers"], json::array());
  }
  EXPECT_TRUE(Call(*cat_, "GET", "/api/chat/friends/requests")["data"]["incoming"].empty());

  // C's user removes B's: B's instance drops its rows as well.
  ASSERT_EQ(Call(*cat_, "DELETE", "/api/chat/friends/" + bob_key_)["result"], true);
  EXPECT_TRUE(Friends(*cat_).empty());
  EXPECT_TRUE(Friends(*bob_).empty()) << b_->Log();
}

TEST_P(ChatContactsAcross, ClaimsAreSignedFreshAndUnseenAndAnInviteKeepsItsLimits) {
  const std::string open = Invite(0), once = Invite(1);
  auto run = testsupport::RunProcess(
      {"/usr/bin/python3", std::string(CHAT_TEST_DIR) + "/contact_claims.py", b_->URL(), open, once});
  ASSERT_EQ(run.status, 0) << run.out;
  json r = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(r.is_object()) << run.out;
  const std::string refused = "Contact invite claim failed verification.";
  for (const char* check : {"old301", "future360", "replay", "wrongCode", "otherKey"}) {
    EXPECT_EQ(r[check]["result"], false) << check << ": " << r[check].dump();
    EXPECT_EQ(Said(r[check]), refused) << check << ": " << r[check].dump();
  }
  EXPECT_EQ(r["future299"]["result"], true) << r["future299"].dump();
  // The same identity again with a new claim while its request is pending:
  // the same request, and no further use of the invite.
  EXPECT_EQ(r["repeat"]["result"], true) << r["repeat"].dump();
  EXPECT_EQ(r["repeat"]["data"]["requestId"], r["future299"]["data"]["requestId"]);
  const json invites = Call(*bob_, "GET", "/api/chat/friends/contact-invites");
  for (const json& inv : invites["data"]) {
    EXPECT_EQ(inv["uses"], 1) << inv.dump();
  }
  // One of two parallel redeems of a single-use invite wins.
  ASSERT_EQ(r["parallel"].size(), 2u) << run.out;
  int won = 0;
  for (const json& p : r["parallel"]) {
    if (p.value("result", false)) {
      ++won;
    } else {
      EXPECT_EQ(Said(p), "This contact invite is no longer valid.") << p.dump();
    }
  }
  EXPECT_EQ(won, 1) << r["parallel"].dump();

  // Live invites: "open" and eight more make ten; "once" is used up and
  // does not count. The eleventh is refused until one is revoked.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(Invite(0).empty()) << i;
  json eleventh = Call(*bob_, "POST", "/api/chat/friends/contact-invites", {{"maxUses", 0}});
  EXPECT_EQ(eleventh["result"], false);
  EXPECT_EQ(Said(eleventh), "Revoke an invite before creating a new one.") << eleventh.dump();
  const json mine = Call(*bob_, "GET", "/api/chat/friends/contact-invites")["data"];
  ASSERT_EQ(mine.size(), 11u) << mine.dump();
  const std::uint64_t first = mine[0]["id"];
  // Someone else's invite is not the caller's to revoke.
  EXPECT_EQ(Call(*cat_, "POST", "/api/chat/friends/contact-invites/revoke", {{"id", first}})["result"], false);
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/friends/contact-invites/revoke", {{"id", first}})["result"], true);
  json again = Call(*bob_, "POST", "/api/chat/friends/contact-invites/revoke", {{"id", first}});
  EXPECT_EQ(again["result"], false);
  EXPECT_EQ(again["code"], 1018) << again.dump();
  EXPECT_FALSE(Invite(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatContactsAcross, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "HostOnPostgres" : "HostOnSQLite"; });

INSTANTIATE_TEST_SUITE_P(Databases, ChatFriendsAcross, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
