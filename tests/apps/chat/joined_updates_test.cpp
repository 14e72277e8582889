// What a member's instance learns of a server hosted elsewhere after the
// join, across three instances of the test edition: A hosts the server,
// the users of B and C joined it. A handle chosen on B after the join
// reaches A (its member list and its search) and, through A, C; the
// server's picture set on A is fetched by B from A once and kept, apart
// from the pictures of B's own servers, which no name A gives reaches; a
// server emoji added or removed on A reaches B's list and the browser of
// every member on B, and so does a role given on A; a member's picture of
// the server is fetched by B from A like the server's; a channel made on A
// reaches B's list, and goes from it when A deletes it.
// The first instance runs on PostgreSQL and the others on SQLite, or the
// other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

using chattest::Form;
using chattest::kForm;

class ChatJoinedUpdates : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-joined-updates");
    if (HasFatalFailure() || IsSkipped()) return;
    red_ = Png("red", "40x30");
    blue_ = Png("blue", "24x24");
  }

  std::string Png(const std::string& colour, const std::string& size) {
    const std::string path = images_ / (colour + ".png");
    EXPECT_EQ(testsupport::RunProcess({"/usr/bin/convert", "-size", size, "xc:" + colour, path}).status, 0);
    return testsupport::ReadFile(path);
  }

  json Post(RawClient& who, const std::string& path, const std::string& body) {
    auto r = who.Send("POST", path, body, kForm);
    json got = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(got.is_object() && got.value("result", false)) << path << " " << r.body;
    return got.is_object() && got.contains("data") ? got["data"] : json();
  }

  // The entry of the member `pubkey` in `who`'s member list of the server.
  json Member(RawClient& who, const std::string& pubkey) {
    const json members = Call(who, "GET", "/api/chat/servers/" + server_ + "/members");
    for (const json& m : members["data"]) {
      if (m.value("pubkey", "") == pubkey) return m;
    }
    return json();
  }

  // The picture `who`'s server list names for the server.
  std::string PictureOn(RawClient& who) {
    const json servers = Call(who, "GET", "/api/chat/servers");
    for (const json& s : servers["data"]) {
      if (s.value("id", "") == server_) return s.value("picture", "");
    }
    return "";
  }

  // A page reads the server again on each "chat-server-updated" push; one
  // change may be announced more than once (the emoji list, then the roster
  // after it), so the read after some push of the change, not after the
  // first, must find it.
  static bool AfterAPush(chattest::BrowserSocket& tab, const std::function<bool()>& shows) {
    while (tab.Next("chat-server-updated").has_value()) {
      if (shows()) return true;
    }
    return false;
  }

  std::vector<std::string> ServerEmojiNames(RawClient& who) {
    std::vector<std::string> out;
    const json list = Call(who, "GET", "/api/chat/servers/" + server_ + "/emojis");
    for (const json& e : list["data"]) out.push_back(e.value("name", ""));
    return out;
  }

  // Dan, a second user of B with the chat app, joins the server; returns
  // his public key once A sees him online.
  std::string JoinDan(RawClient& dan) {
    json roles = Call(*bob_, "GET", "/api/roles/list");
    EXPECT_EQ(roles["result"], true) << roles.dump();
    for (const json& role : roles["data"]) {
      if (role.value("allowAll", false)) continue;
      EXPECT_EQ(
          Call(*bob_, "POST", "/api/roles/apps/set", {{"roleId", role["id"]}, {"appIds", {"brimel_chat"}}})["result"],
          true);
    }
    dan.SignUpAndIn("dan@example.com", "danbrown", "Secret-pass-1");
    json joined = Call(dan, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", "dan"}});
    EXPECT_EQ(joined["result"], true) << joined.dump();
    const std::string dan_key = Call(dan, "GET", "/api/chat/identity")["data"]["publicKey"];
    EXPECT_TRUE(Eventually([&] { return Member(*ann_, dan_key).value("online", false); })) << Member(*ann_, dan_key);
    return dan_key;
  }

  testsupport::TempDir images_;
  std::string red_, blue_;
};

TEST_P(ChatJoinedUpdates, AHandleChosenAfterTheJoinReachesTheHostItsSearchAndTheOtherMembers) {
  // Bob's identity was made with his own server on B, without a handle:
  // the name he gives at the join is his display name on A's server.
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/servers", {{"name", "Bob's desk"}})["result"], true);
  const json me = Call(*bob_, "GET", "/api/chat/identity")["data"];
  ASSERT_EQ(me["handle"], "") << me.dump();
  const std::string bob_key = me["publicKey"];
  for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&*cat_, "cat"}}) {
    json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", handle}});
    ASSERT_EQ(joined["result"], true) << joined.dump();
  }
  ASSERT_TRUE(Eventually([&] { return Member(*ann_, bob_key).value("online", false); })) << Member(*ann_, bob_key);
  EXPECT_EQ(Member(*ann_, bob_key)["handle"], "");
  EXPECT_EQ(Member(*ann_, bob_key)["displayName"], "bob");
  ASSERT_TRUE(Eventually([&] { return Member(*cat_, bob_key).is_object(); })) << c_->Log();

  json sent = Call(*bob_, "POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages/send",
                   {{"kind", "message"}, {"body", {{"text", "long ES at 5120"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const std::string messages = "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages?limit=50";
  ASSERT_TRUE(Eventually([&] {
    const json page = Call(*ann_, "GET", messages);
    for (const json& m : page["data"]["messages"]) {
      if (m["body"].is_object() && m["body"].value("text", "") == "long ES at 5120") return true;
    }
    return false;
  })) << Call(*ann_, "GET", messages).dump();

  chattest::BrowserSocket ann_tab(a_->Port(), *ann_);
  ASSERT_TRUE(ann_tab.ok());
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/identity/handle", {{"handle", "bob"}})["result"], true);

  // A takes the handle from Bob's next registration and tells its own
  // members' browsers and the other members' instances.
  EXPECT_TRUE(Eventually([&] { return Member(*ann_, bob_key).value("handle", "") == "bob"; }))
      << Member(*ann_, bob_key) << a_->Log();
  EXPECT_TRUE(ann_tab.Next("chat-member-joined").has_value());
  EXPECT_TRUE(Eventually([&] { return Member(*cat_, bob_key).value("handle", "") == "bob"; }))
      << Member(*cat_, bob_key) << c_->Log();
  EXPECT_EQ(Member(*bob_, bob_key)["handle"], "bob");

  json found = Call(*ann_, "GET", "/api/chat/servers/" + server_ + "/search/messages?q=from:bob");
  ASSERT_EQ(found["result"], true) << found.dump();
  ASSERT_EQ(found["data"]["messages"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"]["messages"][0]["senderPubkey"], bob_key);
}

TEST_P(ChatJoinedUpdates, TheServersPictureSetOnTheHostIsFetchedOnceByTheMembersInstanceAndKept) {
  JoinBoth();
  if (HasFatalFailure()) return;
  chattest::BrowserSocket bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(bob_tab.ok());
  const std::string base = "/api/chat/servers/" + server_ + "/picture";
  Post(*ann_, base, Form({}, red_));
  const std::string first = PictureOn(*ann_);
  ASSERT_FALSE(first.empty());

  EXPECT_TRUE(bob_tab.Next("chat-server-updated").has_value());
  ASSERT_TRUE(Eventually([&] { return PictureOn(*bob_) == first; })) << Call(*bob_, "GET", "/api/chat/servers");
  auto got = bob_->Send("GET", base + "/" + first);
  ASSERT_EQ(got.status, 200) << got.body << b_->Log();
  EXPECT_EQ(got.body, red_);
  EXPECT_EQ(got.headers["content-type"], "image/png");
  // Only the picture A named is asked of A.
  EXPECT_EQ(bob_->Send("GET", base + "/0b6f4c1e-2d3a-4e5f-8a9b-0c1d2e3f4a5b.png").status, 404);

  // A new picture replaces the name, and the copy of the old one goes.
  Post(*ann_, base, Form({}, blue_));
  const std::string second = PictureOn(*ann_);
  ASSERT_NE(second, first);
  ASSERT_TRUE(Eventually([&] { return PictureOn(*bob_) == second; })) << Call(*bob_, "GET", "/api/chat/servers");
  EXPECT_EQ(bob_->Send("GET", base + "/" + first).status, 404);
  got = bob_->Send("GET", base + "/" + second);
  ASSERT_EQ(got.status, 200) << got.body << b_->Log();
  EXPECT_EQ(got.body, blue_);

  // A name in a host's roster never reaches a picture of a server hosted
  // on B: not served as the joined server's, not removed with its copy.
  json own = Call(*bob_, "POST", "/api/chat/servers", {{"name", "Bob's desk"}});
  ASSERT_EQ(own["result"], true) << own.dump();
  const std::string mine = own["data"]["id"];
  Post(*bob_, "/api/chat/servers/" + mine + "/picture", Form({}, red_));
  std::string local;
  const json servers = Call(*bob_, "GET", "/api/chat/servers");
  for (const json& s : servers["data"]) {
    if (s.value("id", "") == mine) local = s.value("picture", "");
  }
  ASSERT_FALSE(local.empty()) << servers.dump();
  {
    auto b = db::Open(ChatStoreOfB());
    ASSERT_TRUE(b.ok()) << b.error().Text();
    ASSERT_TRUE(b->Exec("UPDATE chat_servers SET picture = ? WHERE id = ?", {local, server_}).ok());
  }
  EXPECT_EQ(bob_->Send("GET", base + "/" + local).status, 404);
  Post(*ann_, base, Form({}, red_));
  const std::string third = PictureOn(*ann_);
  ASSERT_TRUE(Eventually([&] { return PictureOn(*bob_) == third; })) << Call(*bob_, "GET", "/api/chat/servers");
  got = bob_->Send("GET", "/api/chat/servers/" + mine + "/picture/" + local);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, red_);

  // B serves its copy while A is away.
  ASSERT_EQ(bob_->Send("GET", base + "/" + third).status, 200);
  a_->Stop();
  got = bob_->Send("GET", base + "/" + third);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, red_);
}

TEST_P(ChatJoinedUpdates, AServerEmojiAddedOrRemovedOnTheHostReachesTheMembersBrowser) {
  JoinBoth();
  if (HasFatalFailure()) return;
  chattest::BrowserSocket bob_tab(b_->Port(), *bob_);
  ASSERT_TRUE(bob_tab.ok());
  const std::string base = "/api/chat/servers/" + server_ + "/emojis";
  const json bull = Post(*ann_, base, Form({{"name", "bull"}}, red_));
  ASSERT_TRUE(bull.is_object());
  EXPECT_TRUE(AfterAPush(bob_tab, [&] { return ServerEmojiNames(*bob_) == std::vector<std::string>{"bull"}; }))
      << testing::PrintToString(ServerEmojiNames(*bob_));

  ASSERT_EQ(Call(*ann_, "POST", base + "/delete", {{"id", bull["id"]}})["result"], true);
  EXPECT_TRUE(AfterAPush(bob_tab, [&] { return ServerEmojiNames(*bob_).empty(); }))
      << testing::PrintToString(ServerEmojiNames(*bob_));
}

// Two users of B are members: the roster that changes B's mirror arrives on
// each one's relay connection, and both browsers hear of the change, not
// only the one whose copy of the roster came first.
TEST_P(ChatJoinedUpdates, EveryMemberOnTheMembersInstanceHearsOfTheServersNewEmojiAndPicture) {
  JoinBoth();
  if (HasFatalFailure()) return;
  RawClient dan(b_->Port());
  JoinDan(dan);
  if (HasFailure()) return;

  chattest::BrowserSocket bob_tab(b_->Port(), *bob_), dan_tab(b_->Port(), dan);
  ASSERT_TRUE(bob_tab.ok() && dan_tab.ok());
  const json bull = Post(*ann_, "/api/chat/servers/" + server_ + "/emojis", Form({{"name", "bull"}}, red_));
  ASSERT_TRUE(bull.is_object());
  EXPECT_TRUE(AfterAPush(bob_tab, [&] { return ServerEmojiNames(*bob_) == std::vector<std::string>{"bull"}; }));
  EXPECT_TRUE(AfterAPush(dan_tab, [&] { return ServerEmojiNames(dan) == std::vector<std::string>{"bull"}; }))
      << testing::PrintToString(ServerEmojiNames(dan));

  Post(*ann_, "/api/chat/servers/" + server_ + "/picture", Form({}, blue_));
  const std::string picture = PictureOn(*ann_);
  EXPECT_TRUE(AfterAPush(bob_tab, [&] { return PictureOn(*bob_) == picture; }));
  EXPECT_TRUE(AfterAPush(dan_tab, [&] { return PictureOn(dan) == picture; }));
}

// A member's picture of the server lives on A; B fetches the one A's
// roster names for that member once, keeps it apart from its own servers'
// pictures, drops it when A replaces it, and serves it while A is away.
TEST_P(ChatJoinedUpdates, AMembersPictureOfTheServerIsFetchedFromTheHostOnceAndKept) {
  JoinBoth();
  if (HasFatalFailure()) return;
  const std::string ann_key = Call(*ann_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string cat_key = Call(*cat_, "GET", "/api/chat/identity")["data"]["publicKey"];
  const std::string upload = "/api/chat/servers/" + server_ + "/profile/avatar";
  const std::string first = Post(*ann_, upload, Form({}, red_)).value("avatarUrl", "");
  ASSERT_FALSE(first.empty());
  const auto on_a = ann_->Send("GET", first);
  ASSERT_EQ(on_a.status, 200) << on_a.body;
  ASSERT_TRUE(Eventually([&] { return Member(*bob_, ann_key).value("avatarUrl", "") == first; }))
      << Member(*bob_, ann_key);

  auto got = bob_->Send("GET", first);
  ASSERT_EQ(got.status, 200) << got.body << b_->Log();
  EXPECT_EQ(got.body, on_a.body);
  EXPECT_EQ(got.headers["content-type"], "image/png");
  const std::string member = "/api/chat/servers/" + server_ + "/members/";
  got = bob_->Send("GET", member + ann_key + "/avatar");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, on_a.body);
  // Only the name A's roster gives that member is served, or asked of A.
  const std::string name = first.substr(first.rfind('/') + 1);
  EXPECT_EQ(bob_->Send("GET", member + ann_key + "/avatar/0b6f4c1e-2d3a-4e5f-8a9b-0c1d2e3f4a5b.png").status, 404);
  EXPECT_EQ(bob_->Send("GET", member + cat_key + "/avatar/" + name).status, 404);
  EXPECT_EQ(bob_->Send("GET", member + "not-a-key/avatar/" + name).status, 404);

  // A new picture replaces the name, and the copy of the old one goes.
  const std::string second = Post(*ann_, upload, Form({}, blue_)).value("avatarUrl", "");
  ASSERT_NE(second, first);
  ASSERT_TRUE(Eventually([&] { return Member(*bob_, ann_key).value("avatarUrl", "") == second; }))
      << Member(*bob_, ann_key);
  EXPECT_EQ(bob_->Send("GET", first).status, 404);
  const auto blue_on_a = ann_->Send("GET", second);
  ASSERT_EQ(blue_on_a.status, 200);
  got = bob_->Send("GET", second);
  ASSERT_EQ(got.status, 200) << got.body << b_->Log();
  EXPECT_EQ(got.body, blue_on_a.body);

  // B serves its copy while A is away.
  a_->Stop();
  got = bob_->Send("GET", second);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, blue_on_a.body);
}

// A role given on A reaches B in the roster that each member's relay
// connection gets; both browsers on B hear that the structure changed
// (what each may see depends on it), not only the one whose copy came first.
TEST_P(ChatJoinedUpdates, EveryMemberOnTheMembersInstanceHearsOfARoleGivenOnTheHost) {
  JoinBoth();
  if (HasFatalFailure()) return;
  RawClient dan(b_->Port());
  JoinDan(dan);
  if (HasFailure()) return;
  json made = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/roles/create", {{"name", "Desk"}, {"color", ""}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string desk = made["data"]["id"];

  // The role's own announcement is done on B once each member's browser has
  // a message Ann sent after it: the host writes both down each relay
  // connection in that order. Fresh sockets then hear only what follows.
  {
    chattest::BrowserSocket bob_tab(b_->Port(), *bob_), dan_tab(b_->Port(), dan);
    ASSERT_TRUE(bob_tab.ok() && dan_tab.ok());
    json sent = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages/send",
                     {{"kind", "message"}, {"body", {{"text", "desk opens"}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
    ASSERT_TRUE(bob_tab.Next("chat-message-received").has_value());
    ASSERT_TRUE(dan_tab.Next("chat-message-received").has_value());
  }
  chattest::BrowserSocket bob_tab(b_->Port(), *bob_), dan_tab(b_->Port(), dan);
  ASSERT_TRUE(bob_tab.ok() && dan_tab.ok());
  const json bob_on_a = Member(*ann_, Call(*bob_, "GET", "/api/chat/identity")["data"]["publicKey"]);
  ASSERT_TRUE(bob_on_a.is_object());
  json given = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/roles/assign",
                    {{"memberId", bob_on_a["id"]}, {"roleId", desk}});
  ASSERT_EQ(given["result"], true) << given.dump();
  EXPECT_TRUE(bob_tab.Next("chat-channel-updated").has_value());
  EXPECT_TRUE(dan_tab.Next("chat-channel-updated").has_value());
}

// A mirror keeps a channel until its host names it removed: the deletion's
// structure frame carries the channel's id.
TEST_P(ChatJoinedUpdates, AChannelMadeOnTheHostReachesTheMembersListAndGoesWhenDeleted) {
  JoinBoth();
  if (HasFatalFailure()) return;
  const std::string base = "/api/chat/servers/" + server_ + "/channels";
  auto names_on_b = [&] {
    const json list = Call(*bob_, "GET", base);
    std::vector<std::string> out;
    for (const json& ch : list["data"]) out.push_back(ch.value("name", ""));
    return out;
  };
  const std::vector<std::string> before = names_on_b();
  ASSERT_FALSE(before.empty()) << Call(*bob_, "GET", base).dump();
  json made = Call(*ann_, "POST", base + "/create", {{"name", "scratch"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  std::vector<std::string> with = before;
  with.push_back("scratch");
  EXPECT_TRUE(Eventually([&] { return names_on_b() == with; })) << Call(*bob_, "GET", base).dump();

  json gone = Call(*ann_, "POST", base + "/delete", {{"id", made["data"]["id"]}});
  ASSERT_EQ(gone["result"], true) << gone.dump();
  EXPECT_TRUE(Eventually([&] { return names_on_b() == before; })) << Call(*bob_, "GET", base).dump();
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatJoinedUpdates, ::testing::Bool());

}  // namespace
