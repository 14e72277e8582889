// A joined server's mirror after the host's roster and structure frames, on
// both databases: what is kept, replaced, pruned and never lowered.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "apps/chat/chat.hpp"
#include "apps/chat/mirror_sync.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;
using json::Value;

constexpr const char* kServer = "srv_mirror";
const std::string kOwn = "ed25519_" + std::string(64, 'a');
const std::string kPeer = "ed25519_" + std::string(64, 'b');
const std::string kGone = "ed25519_" + std::string(64, 'c');

// A frame with OWN, PEER and GONE standing for the three members' keys.
Value F(std::string text) {
  for (const auto& [token, key] : {std::pair{"OWN", kOwn}, {"PEER", kPeer}, {"GONE", kGone}}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, std::string(token).size(), key);
  }
  return Value::parse(text);
}

class ChatMirrorSync : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    ChatServer s{.ID = kServer, .Name = "Old", .HostURL = "http://host.example"};
    ASSERT_FALSE(h_.Insert(s));
    for (const std::string& key : {kOwn, kPeer, kGone}) {
      ChatMember m{.ServerID = kServer, .Pubkey = key, .Handle = "h"};
      ASSERT_FALSE(h_.Insert(m));
    }
    ChatChannel c{.ID = "ch_1", .ServerID = kServer, .Name = "general", .KeyVersion = 5};
    ASSERT_FALSE(h_.Insert(c));
    ChatCategory cat{.ID = "cat_1", .ServerID = kServer, .Name = "Old"};
    ASSERT_FALSE(h_.Insert(cat));
  }
  MirrorSync Sync() { return MirrorSync(h_, presence_); }
  std::vector<std::string> Live() {
    std::vector<std::string> out;
    auto rows = h_.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {std::string(kServer)}, {.order = "id"});
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& m : *rows) out.push_back(m.Pubkey);
    }
    return out;
  }
  std::int64_t Count(const char* table) {
    auto r = h_.Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE server_id = ?", {std::string(kServer)});
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  PresenceRegistry presence_;
};

TEST_P(ChatMirrorSync, ARosterListsTheMembersThatStayAndNeverDropsTheOwnRow) {
  // No "members" list: nobody is touched.
  Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"type":"members"})"));
  EXPECT_EQ(Live().size(), 3u);
  // One peer listed online with a role: the other goes, the own row stays,
  // and the listed peer is present here without a connection.
  auto r = Sync().ApplyMemberRoster(kServer, kOwn, F(R"({"members": [
      {"pubkey": "PEER", "handle": "pat", "online": true, "roleIds": ["role_x", "", 5],
       "timeoutUntil": "2030-01-02T03:04:05+02:00", "slowModeSeconds": 7.9, "displayName": "Pat"},
      {"pubkey": "OWN", "online": true}, {"handle": "no key"}, {"pubkey": "ed25519_short"}, "not an object"]})"));
  EXPECT_TRUE(r.structure_changed);
  EXPECT_EQ(Live(), (std::vector<std::string>{kOwn, kPeer}));
  auto peer = h_.First<ChatMember>("server_id = ? AND pubkey = ?", {std::string(kServer), kPeer});
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->Handle, "pat");
  EXPECT_EQ(peer->SlowModeSeconds, 7);
  ASSERT_TRUE(peer->TimeoutUntil);
  EXPECT_EQ(peer->TimeoutUntil->Unix(), 1893546245);
  EXPECT_EQ(Count("chat_member_roles"), 1);
  EXPECT_TRUE(presence_.GetPeer(kServer, kPeer));
  EXPECT_FALSE(presence_.GetPeer(kServer, kOwn));
  auto profile = h_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {std::string(kServer), kPeer});
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->DisplayName, "Pat");

  // A removed member listed again comes back on its own row; an empty
  // timeout clears the stored one; "members": [] keeps only the own row.
  const std::uint64_t gone_id = h_.First<ChatMember>("pubkey = ?", {kGone})->ID;
  Sync().ApplyMemberRoster(kServer, kOwn, F(R"({"members": [{"pubkey": "GONE"},
      {"pubkey": "PEER", "handle": "pat", "timeoutUntil": ""}]})"));
  EXPECT_EQ(h_.First<ChatMember>("pubkey = ? AND removed_at IS NULL", {kGone})->ID, gone_id);
  EXPECT_FALSE(h_.First<ChatMember>("pubkey = ?", {kPeer})->TimeoutUntil);
  Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"members": []})"));
  EXPECT_EQ(Live(), std::vector<std::string>{kOwn});
  EXPECT_FALSE(presence_.GetPeer(kServer, kPeer));
  EXPECT_EQ(Count("chat_member_profiles"), 0);
}

TEST_P(ChatMirrorSync, StructureFramesUpsertReplaceAndDeleteOnlyWhatTheHostRemoved) {
  struct Case {
    const char* name;
    const char* frame;
    std::int64_t channels, categories, key_version, overrides;
  };
  const Case cases[] = {
      {"a lower key version is ignored, a missing channel stays, removed null deletes nothing",
       R"({"channels": [{"id": "ch_1", "name": "lobby", "keyVersion": 2, "type": "text"},
                        {"id": "ch_2", "name": "new"}], "removed": null,
           "overrides": [{"id": 0, "roleId": "r"}, {"roleId": "r"}, {"id": 9, "roleId": "r", "allowBits": 3}]})",
       2, 1, 5, 1},
      {"a frame without categories leaves them; removed deletes by id",
       R"({"channels": [{"id": "ch_2", "name": "new"}], "removed": ["ch_2", ""], "overrides": []})", 1, 1, 5, 0},
      {"categories [] deletes every category; a higher key version is taken",
       R"({"channels": [{"id": "ch_1", "name": "lobby", "keyVersion": 6}], "categories": []})", 1, 0, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sync().ApplyChannelsChanged(kServer, Value::parse(c.frame));
    EXPECT_EQ(Count("chat_channels"), c.channels);
    EXPECT_EQ(Count("chat_categories"), c.categories);
    EXPECT_EQ(h_.First<ChatChannel>("id = ?", {std::string("ch_1")})->KeyVersion, c.key_version);
    EXPECT_EQ(Count("chat_permission_overrides"), c.overrides);
  }
  auto ch = h_.First<ChatChannel>("id = ?", {std::string("ch_1")});
  EXPECT_EQ(ch->Name, "lobby");
  EXPECT_EQ(ch->Type, "chat");
}

TEST_P(ChatMirrorSync, RolesAreRewrittenOnlyWhenMoreThanAFlagDiffers) {
  const char* roles = R"({"roles": [{"id": "r1", "name": "A", "position": 1, "permissions": 3, "isGuest": true}]})";
  EXPECT_TRUE(Sync().SyncRoles(kServer, Value::parse(roles)));
  EXPECT_FALSE(Sync().SyncRoles(kServer, Value::parse(roles)));
  EXPECT_FALSE(Sync().SyncRoles(
      kServer, Value::parse(R"({"roles": [{"id": "r1", "name": "A", "position": 1, "permissions": 3}]})")));
  EXPECT_TRUE(Sync().SyncRoles(
      kServer, Value::parse(R"({"roles": [{"id": "r1", "name": "A", "position": 1, "permissions": 7}]})")));
  EXPECT_FALSE(Sync().SyncRoles(kServer, Value::parse(R"({"roles": "none"})")));
  EXPECT_EQ(Count("chat_roles"), 1);
}

TEST_P(ChatMirrorSync, TheHostsSettingsReplaceTheMirrorsOnlyWithValuesTheCatalogueAccepts) {
  auto r = Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"settings": {
      "maxSendsPerMinute": 3, "tombstones.mode": "repliesOnly", "callsEnabled": false,
      "maxMessageLength": "long", "maxMentionsPerMessage": 99, "tombstones.mode ": "always",
      "noSuchKey": 1}, "callsEnabled": true})"));
  EXPECT_TRUE(r.settings_changed);
  struct Want {
    const char* key;
    Value value;
  };
  auto check = [&](const std::vector<Want>& wants) {
    for (const Want& w : wants) {
      SCOPED_TRACE(w.key);
      if (w.value.is_string()) {
        EXPECT_EQ(ServerSettingString(h_, kServer, w.key), w.value.get<std::string>());
      } else if (w.value.is_boolean()) {
        EXPECT_EQ(ServerSettingBool(h_, kServer, w.key), w.value.get<bool>());
      } else {
        EXPECT_EQ(ServerSettingInt(h_, kServer, w.key), w.value.get<std::int64_t>());
      }
    }
  };
  // A wrong type, a value out of the rules' range and unknown keys keep the
  // defaults; the object wins over the older lone calls switch.
  check({{"maxSendsPerMinute", 3}, {"tombstones.mode", "repliesOnly"}, {"callsEnabled", false},
         {"maxMessageLength", 2000}, {"maxMentionsPerMessage", 50}});
  EXPECT_EQ(Count("chat_server_settings"), 3);

  // The same values again write nothing; keys the object leaves out keep
  // their rows; 0 is a value of its own, not an absent one.
  EXPECT_FALSE(Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"settings": {"maxSendsPerMinute": 3}})"))
                   .settings_changed);
  EXPECT_TRUE(Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"settings": {"maxSendsPerMinute": 0}})"))
                  .settings_changed);
  check({{"maxSendsPerMinute", 0}, {"tombstones.mode", "repliesOnly"}, {"callsEnabled", false}});

  // No object: a host that sends only the calls switch still sets it; a
  // frame with neither, or an unreadable object, leaves everything.
  EXPECT_FALSE(Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"settings": "all"})")).settings_changed);
  EXPECT_FALSE(Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"type": "members"})")).settings_changed);
  EXPECT_TRUE(Sync().ApplyMemberRoster(kServer, kOwn, Value::parse(R"({"callsEnabled": true})")).settings_changed);
  check({{"maxSendsPerMinute", 0}, {"tombstones.mode", "repliesOnly"}, {"callsEnabled", true}});
  EXPECT_EQ(Count("chat_server_settings"), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatMirrorSync, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
