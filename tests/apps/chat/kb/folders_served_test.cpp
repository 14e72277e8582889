// The knowledge base's folders in the running test edition, on SQLite and
// PostgreSQL: their name rules, limit and order through the session routes
// and a member's key, and a joined server's folders, which only its host
// changes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "apps/chat/records.hpp"
#include "apps/chat/served_fixture.hpp"
#include "externalapi/types.hpp"
#include "global/time.hpp"

namespace {

using chattest::ExtSend;
using chattest::Joiner;
using chattest::RedeemedKey;
using nlohmann::json;

class ChatKnowledgeBaseServed : public chattest::ChatServerTest {
 protected:
  ChatKnowledgeBaseServed() : ChatServerTest("chatkb") {}
};

TEST_P(ChatKnowledgeBaseServed, KnowledgeBaseFoldersKeepTheirNameRulesLimitAndOrder) {
  const std::string id = Post("/servers", {{"name", "Docs"}})["data"]["id"];
  const std::string base = "/servers/" + id + "/kb-folders";
  const std::string kb = Post("/servers/" + id + "/channels/create", {{"name", "wiki"}, {"type", "kb"}})["data"]["id"];
  const std::string general = Get("/servers/" + id + "/channels")["data"][0]["id"];
  ASSERT_FALSE(kb.empty() || general.empty());
  const std::string rule = "Folder names must be 1\xE2\x80\x93" "100 characters.";
  struct Case {
    std::string channel, name, sentence, stored;
  };
  for (const Case& k : std::vector<Case>{
           {kb, "  Research  ", "", "Research"},
           {kb, "   ", rule, ""},
           {kb, std::string(101, 'f'), rule, ""},
           {kb, std::string(100, 'f'), "", std::string(100, 'f')},
           {kb, "RESEARCH", "A folder with this name already exists.", ""},
           {kb, "\xC3\x89t\xC3\xA9", "", "\xC3\x89t\xC3\xA9"},  // "Été"
           {kb, "\xC3\xA9T\xC3\x89", "A folder with this name already exists.", ""},
           {general, "Notes", "Folders only exist in knowledge-base channels.", ""},
           {"no-such-channel", "Notes", "Unknown channel.", ""},
       }) {
    SCOPED_TRACE(k.name);
    json r = Post(base + "/create", {{"channelId", k.channel}, {"name", k.name}});
    if (k.sentence.empty()) {
      ASSERT_EQ(r["result"], true) << r.dump();
      EXPECT_EQ(r["data"]["name"], k.stored);
    } else {
      EXPECT_EQ(r["code"], 1009) << r.dump();
      EXPECT_EQ(r["data"], k.sentence);
    }
  }
  json listed = Get(base);
  ASSERT_EQ(listed["result"], true) << listed.dump();
  ASSERT_EQ(listed["data"]["channels"][kb].size(), 3u) << listed.dump();
  std::vector<std::string> ids;
  for (const json& f : listed["data"]["channels"][kb]) {
    ids.push_back(f["id"]);
    EXPECT_EQ(f["position"], static_cast<int>(ids.size()) - 1);
    EXPECT_FALSE(f.contains("legacyName"));
  }

  // Renames: only the folder itself may share its name's letters.
  EXPECT_EQ(Post(base + "/rename", {{"id", ids[0]}, {"name", "research"}})["data"]["name"], "research");
  EXPECT_EQ(Post(base + "/rename", {{"id", ids[1]}, {"name", "RESEARCH"}})["data"],
            "A folder with this name already exists.");
  EXPECT_EQ(Post(base + "/rename", {{"id", "kbf_missing"}, {"name", "X"}})["data"], "Unknown folder.");
  EXPECT_EQ(Post(base + "/delete", {{"id", "kbf_missing"}})["data"], "Unknown folder.");
  // A reorder names some folders (a repeat skipped); the rest follow.
  EXPECT_EQ(Post(base + "/reorder", {{"channelId", kb}, {"orderedIds", {ids[2], "kbf_missing"}}})["data"],
            "Unknown folder.");
  ASSERT_EQ(Post(base + "/reorder", {{"channelId", kb}, {"orderedIds", {ids[2], ids[1], ids[2]}}})["result"], true);
  std::vector<std::string> order;
  const json reordered = Get(base);
  for (const json& f : reordered["data"]["channels"][kb]) order.push_back(f["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  ASSERT_EQ(Post(base + "/delete", {{"id", ids[1]}})["result"], true);
  EXPECT_EQ(*Store().Count<chat::ChatKbFolder>("channel_id = ?", {kb}), 2);

  // The 201st folder of a channel is refused.
  for (int i = 2; i < 200; ++i) {
    chat::ChatKbFolder f{.ID = "kbf_fill" + std::to_string(i), .ServerID = id, .ChannelID = kb,
                         .Name = "Fill " + std::to_string(i), .Position = 10 + i, .CreatedAt = global::Time::Now(),
                         .UpdatedAt = global::Time::Now()};
    ASSERT_FALSE(Store().Insert(f));
  }
  EXPECT_EQ(Post(base + "/create", {{"channelId", kb}, {"name", "One more"}})["data"],
            "This knowledge base has reached its folder limit.");
  EXPECT_EQ(*Store().Count<chat::ChatKbFolder>("channel_id = ?", {kb}), 200);

  // A member of another instance files folders through its key but needs
  // the channel bit to rename them.
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey member = RedeemedKey(server_->Port(), code, j);
  ASSERT_FALSE(member.Key.empty());
  const std::string ext = "/extapi/chat/v1/member/servers/" + id + "/kb-folders";
  json seen = ExtSend(server_->Port(), "GET", ext, "", &member);
  EXPECT_EQ(seen["data"]["channels"][kb].size(), 200u) << seen.dump().substr(0, 300);
  ASSERT_TRUE(Store().Exec("DELETE FROM chat_kb_folders WHERE id = ?", {"kbf_fill2"}).ok());
  json made = ExtSend(server_->Port(), "POST", ext + "/create", json{{"channelId", kb}, {"name", "Peer"}}.dump(),
                      &member);
  ASSERT_EQ(made["result"], true) << made.dump();
  ExpectRefused(ExtSend(server_->Port(), "POST", ext + "/rename",
                        json{{"id", made["data"]["id"]}, {"name", "Mine"}}.dump(), &member),
                1030);
  // Deleting the channel takes its folders along.
  ASSERT_EQ(Post("/servers/" + id + "/channels/delete", {{"id", kb}})["result"], true);
  EXPECT_EQ(*Store().Count<chat::ChatKbFolder>("server_id = ?", {id}), 0);
}

TEST_P(ChatKnowledgeBaseServed, FoldersOfAJoinedServerWithoutCredentialsAreNotChangedHere) {
  ASSERT_EQ(Post("/servers", {{"name", "Own"}})["result"], true);
  const std::string me = Get("/identity")["data"]["publicKey"];
  ASSERT_FALSE(me.empty());
  chat::ChatServer mirror{.ID = "mirror-kb", .Name = "M", .HostURL = "https://host.example", .OwnerPubkey = "x",
                          .ServerKeyEnc = "k", .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(mirror));
  chat::ChatChannel ch{.ID = "ch-kb", .ServerID = "mirror-kb", .Type = "kb", .Name = "wiki",
                       .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(ch));
  ExpectRefused(Post("/servers/mirror-kb/kb-folders/create", {{"channelId", "ch-kb"}, {"name", "A"}}), 1009);
  chat::ChatMember m{.ServerID = "mirror-kb", .Pubkey = me, .AddedAt = global::Time::Now(), .Source = "local"};
  ASSERT_FALSE(Store().Insert(m));
  json r = Post("/servers/mirror-kb/kb-folders/create", {{"channelId", "ch-kb"}, {"name", "A"}});
  EXPECT_EQ(r["code"], 1009);
  EXPECT_EQ(r["data"], "Folders can only be changed while connected to the server's host.") << r.dump();
  EXPECT_EQ(*Store().Count<chat::ChatKbFolder>("server_id = ?", {"mirror-kb"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatKnowledgeBaseServed,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
