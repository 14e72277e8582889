// Emojis and chat-wide avatars across three instances of the test edition:
// A hosts the server, the users of B and C joined it. A's server emojis
// reach B's and C's lists with every change, and B's browser gets their
// images through B; B's personal emojis reach A's copies and C's lists; C's
// avatar reaches A and, through A, B; changes made while a member was
// disconnected reach the host when it registers again. The first instance
// runs on PostgreSQL and the others on SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/digest.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "apps/chat/three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

using chattest::Form;
using chattest::kForm;

class ChatEmojiAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-emoji-across");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
    if (HasFatalFailure()) return;
    red_ = Png("red", "300x200");
    blue_ = Png("blue", "64x64");
  }

  std::string Png(const std::string& colour, const std::string& size) {
    const std::string path = images_ / (colour + ".png");
    EXPECT_EQ(testsupport::RunProcess({"/usr/bin/convert", "-size", size, "xc:" + colour, path}).status, 0);
    return testsupport::ReadFile(path);
  }

  json Upload(RawClient& who, const std::string& path, const std::string& name, const std::string& data) {
    auto r = who.Send("POST", path, Form({{"name", name}, {"pack", "basics"}}, data), kForm);
    json got = json::parse(r.body, nullptr, false);
    EXPECT_EQ(got.is_object() && got.value("result", false), true) << r.body;
    return got.is_object() && got.contains("data") ? got["data"] : json();
  }

  // The names of `who`'s list of the server's emojis, in list order.
  std::vector<std::string> ServerEmojiNames(RawClient& who) {
    std::vector<std::string> out;
    const json list = Call(who, "GET", "/api/chat/servers/" + server_ + "/emojis");
    for (const json& e : list["data"]) out.push_back(e.value("name", "") + "/" + e.value("pack", ""));
    return out;
  }

  // The member `handle` in `who`'s roster of the server.
  json Member(RawClient& who, const std::string& handle) {
    const json members = Call(who, "GET", "/api/chat/servers/" + server_ + "/members");
    for (const json& m : members["data"]) {
      if (m.value("handle", "") == handle) return m;
    }
    return json();
  }

  bool OwnerListHas(RawClient& who, const std::string& owner, const std::string& id, const std::string& scope) {
    const json list = Call(who, "GET", "/api/chat/emojis/owner/" + owner);
    for (const json& e : list["data"]) {
      if (e.value("id", "") == id && e.value("scopeType", "") == scope) return true;
    }
    return false;
  }

  testsupport::TempDir images_;
  std::string red_, blue_;
};

TEST_P(ChatEmojiAcross, ServerEmojisReachTheMembersAndTheirImagesComeThroughTheirOwnInstance) {
  const std::string base = "/api/chat/servers/" + server_ + "/emojis";
  const json party = Upload(*ann_, base, "party", red_);
  ASSERT_TRUE(party.is_object());
  const std::string id = party["id"];
  for (RawClient* who : {&*bob_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] { return ServerEmojiNames(*who) == std::vector<std::string>{"party/basics"}; }))
        << Call(*who, "GET", base).dump();
  }
  const json on_b = Call(*bob_, "GET", base)["data"][0];
  EXPECT_EQ(on_b["id"], id);
  EXPECT_EQ(on_b["sha256"], party["sha256"]);
  EXPECT_EQ(on_b["mimeType"], "image/webp");
  EXPECT_EQ(on_b["url"], base + "/" + id + "/file");

  // B's browser asks B; B fetches from A once and keeps the checked copy.
  for (int round = 0; round < 2; ++round) {
    auto file = bob_->Send("GET", base + "/" + id + "/file");
    ASSERT_EQ(file.status, 200) << round << " " << file.body;
    EXPECT_EQ(crypto::Sha256Hex(file.body), party["sha256"].get<std::string>());
    EXPECT_EQ(file.headers["content-type"], "image/webp");
  }
  EXPECT_EQ(bob_->Send("GET", base + "/8f0c2a7e-1b3d-4c5e-9f60-718293a4b5c6/file").status, 404);
  // The server manifest changes on the host only.
  auto refused = Call(*bob_, "POST", base + "/delete", {{"id", id}});
  EXPECT_EQ(refused["data"], "Custom emojis are managed on the hosting instance");

  // A second emoji, a new order with a new label, then a removal.
  const json rocket = Upload(*ann_, base, "rocket", blue_);
  ASSERT_TRUE(rocket.is_object());
  json reorder = {{"emojis", {{{"id", rocket["id"]}, {"pack", "launch"}}, {{"id", id}, {"pack", "basics"}}}}};
  ASSERT_EQ(Call(*ann_, "POST", base + "/reorder", reorder)["result"], true);
  for (RawClient* who : {&*bob_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] {
      return ServerEmojiNames(*who) == std::vector<std::string>{"rocket/launch", "party/basics"};
    })) << Call(*who, "GET", base).dump();
  }
  ASSERT_EQ(Call(*ann_, "POST", base + "/delete", {{"id", id}})["result"], true);
  for (RawClient* who : {&*bob_, &*cat_}) {
    EXPECT_TRUE(Eventually([&] { return ServerEmojiNames(*who) == std::vector<std::string>{"rocket/launch"}; }))
        << Call(*who, "GET", base).dump();
  }
  // The kept copy of the removed emoji goes with it, and the host has none.
  EXPECT_EQ(bob_->Send("GET", base + "/" + id + "/file").status, 404);
  const json all = Call(*cat_, "GET", "/api/chat/emojis/all-servers");
  ASSERT_EQ(all["data"].size(), 1u) << all.dump();
  EXPECT_EQ(all["data"][0]["serverId"], server_);
  ASSERT_EQ(all["data"][0]["emojis"].size(), 1u);
  EXPECT_EQ(all["data"][0]["emojis"][0]["name"], "rocket");
}

TEST_P(ChatEmojiAcross, AnImageTheHostServesUnlikeItsManifestIsNotPassedOn) {
  const std::string base = "/api/chat/servers/" + server_ + "/emojis";
  const json party = Upload(*ann_, base, "party", red_);
  ASSERT_TRUE(party.is_object());
  ASSERT_TRUE(Eventually([&] { return ServerEmojiNames(*bob_) == std::vector<std::string>{"party/basics"}; }));
  // The file on A changes behind its row: the manifest still names the
  // old bytes.
  const std::filesystem::path dir = dir_ / "a" / "appdata" / "brimel_chat" / "emojis";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  {
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << blue_;
  }
  const std::string file = base + "/" + party["id"].get<std::string>() + "/file";
  EXPECT_EQ(ann_->Send("GET", file).body, blue_) << "A serves what it holds";
  EXPECT_EQ(bob_->Send("GET", file).status, 404) << "B does not pass on what the manifest did not promise";
  EXPECT_EQ(cat_->Send("GET", file).status, 404);
}

TEST_P(ChatEmojiAcross, PersonalEmojisAndAvatarsFollowTheirOwner) {
  const std::string bob_key = Member(*ann_, "bob").value("pubkey", "");
  const std::string cat_key = Member(*ann_, "cat").value("pubkey", "");
  ASSERT_FALSE(bob_key.empty());
  ASSERT_FALSE(cat_key.empty());

  // B's personal emoji: A keeps a member-scope copy, C lists it from A's
  // roster and gets its image through C.
  const json wave = Upload(*bob_, "/api/chat/emojis", "wave", red_);
  ASSERT_TRUE(wave.is_object());
  const std::string id = wave["id"];
  EXPECT_TRUE(Eventually([&] { return OwnerListHas(*ann_, bob_key, id, "member"); }))
      << Call(*ann_, "GET", "/api/chat/emojis/owner/" + bob_key).dump();
  EXPECT_TRUE(Eventually([&] { return OwnerListHas(*cat_, bob_key, id, "member"); }))
      << Call(*cat_, "GET", "/api/chat/emojis/owner/" + bob_key).dump();
  const std::string file = "/api/chat/servers/" + server_ + "/members/" + bob_key + "/emoji/" + id + "/file";
  for (RawClient* who : {&*ann_, &*cat_}) {
    auto r = who->Send("GET", file);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(crypto::Sha256Hex(r.body), wave["sha256"].get<std::string>());
  }
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/emojis/delete", {{"id", id}})["result"], true);
  EXPECT_TRUE(Eventually([&] { return !OwnerListHas(*ann_, bob_key, id, "member"); }));
  EXPECT_TRUE(Eventually([&] { return !OwnerListHas(*cat_, bob_key, id, "member"); }));
  EXPECT_EQ(ann_->Send("GET", file).status, 404);

  // A's own user's personal emoji travels in A's roster; B lists it and
  // gets its image from A.
  const json star = Upload(*ann_, "/api/chat/emojis", "star", blue_);
  ASSERT_TRUE(star.is_object());
  const std::string owner = star["ownerPubkey"];
  EXPECT_TRUE(Eventually([&] { return OwnerListHas(*bob_, owner, star["id"], "member"); }))
      << Call(*bob_, "GET", "/api/chat/emojis/owner/" + owner).dump();
  auto star_file = bob_->Send("GET", "/api/chat/servers/" + server_ + "/members/" + owner + "/emoji/" +
                                         star["id"].get<std::string>() + "/file");
  EXPECT_EQ(star_file.status, 200) << star_file.body;
  EXPECT_EQ(crypto::Sha256Hex(star_file.body), star["sha256"].get<std::string>());

  // C's chat-wide avatar: A keeps a copy, B shows it through A.
  auto up = cat_->Send("POST", "/api/chat/identity/avatar", Form({}, blue_), kForm);
  ASSERT_EQ(json::parse(up.body, nullptr, false).value("result", false), true) << up.body;
  for (RawClient* who : {&*ann_, &*bob_}) {
    std::string url;
    EXPECT_TRUE(Eventually([&] {
      url = Member(*who, "cat").value("avatarUrl", "");
      return url.find("/members/" + cat_key + "/identity-avatar/") != std::string::npos;
    })) << Member(*who, "cat").dump();
    auto r = who->Send("GET", url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, blue_) << url;
  }
  // A removed avatar is cleared on A and then on B.
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/identity/avatar/remove")["result"], true);
  for (RawClient* who : {&*ann_, &*bob_}) {
    EXPECT_TRUE(Eventually([&] { return Member(*who, "cat").value("avatarUrl", "").empty(); }))
        << Member(*who, "cat").dump();
  }
}

TEST_P(ChatEmojiAcross, ChangesMadeWhileDisconnectedReachTheHostAtTheNextRegistration) {
  const std::string bob_key = Member(*ann_, "bob").value("pubkey", "");
  ASSERT_FALSE(bob_key.empty());
  const std::string server_path = "/api/chat/servers/" + server_;
  ASSERT_EQ(Call(*bob_, "POST", server_path + "/disconnect")["result"], true);
  ASSERT_TRUE(Eventually([&] { return !Member(*ann_, "bob").value("online", true); }));

  // Nothing can reach A now; the emoji and the avatar wait on B.
  const json wave = Upload(*bob_, "/api/chat/emojis", "wave", red_);
  ASSERT_TRUE(wave.is_object());
  auto up = bob_->Send("POST", "/api/chat/identity/avatar", Form({}, blue_), kForm);
  ASSERT_EQ(json::parse(up.body, nullptr, false).value("result", false), true) << up.body;
  EXPECT_FALSE(OwnerListHas(*ann_, bob_key, wave["id"], "member"));

  // The registration announces the new hashes: A asks for the emojis, and
  // B sends the avatar it still owes.
  ASSERT_EQ(Call(*bob_, "POST", server_path + "/connect")["result"], true);
  EXPECT_TRUE(Eventually([&] { return OwnerListHas(*ann_, bob_key, wave["id"], "member"); }, std::chrono::seconds(40)))
      << Call(*ann_, "GET", "/api/chat/emojis/owner/" + bob_key).dump();
  std::string url;
  EXPECT_TRUE(Eventually([&] {
    url = Member(*ann_, "bob").value("avatarUrl", "");
    return url.find("/identity-avatar/") != std::string::npos;
  }, std::chrono::seconds(40))) << Member(*ann_, "bob").dump();
  EXPECT_EQ(ann_->Send("GET", url).body, blue_);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatEmojiAcross, ::testing::Bool());

}  // namespace
