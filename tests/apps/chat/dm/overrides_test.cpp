// The start-up normalisation of the members' DM and friend-request
// switches, on a store made before those switches had their own columns:
// the tables are made in their earlier shape, brought to the current one
// as a start does, and the backfills then set every row.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/store.hpp"
#include "apps/chat/friends/store.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"

namespace {

using dbtest::DialectTest;

std::string Key(char c) { return "ed25519_" + std::string(64, c); }

class SwitchBackfill : public DialectTest {
 protected:
  // The identities and members of an older store: a nullable switch per
  // identity and member rows without any per-server switch.
  void MakeOldShape() {
    for (const char* sql :
         {"CREATE TABLE chat_identities (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, public_key TEXT NOT NULL, "
          "x25519_public_key TEXT NOT NULL DEFAULT '', private_keys_enc TEXT NOT NULL DEFAULT '', handle TEXT, "
          "d_ms_enabled BOOLEAN, friend_req_enabled BOOLEAN)",
          "CREATE TABLE chat_members (id INTEGER PRIMARY KEY, server_id TEXT NOT NULL, pubkey TEXT NOT NULL, "
          "handle TEXT)"}) {
      auto r = h_.Exec(sql);
      ASSERT_TRUE(r.ok()) << r.error().Text();
    }
  }
  void Identity(int id, char key, std::optional<bool> dms, std::optional<bool> friends) {
    auto r = h_.Exec("INSERT INTO chat_identities (id, user_id, public_key, handle, d_ms_enabled, friend_req_enabled) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     {id, id, Key(key), std::string(1, key), dms ? db::Value(*dms) : db::Value(),
                      friends ? db::Value(*friends) : db::Value()});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void MemberRow(int id, const std::string& server, char key) {
    auto r = h_.Exec("INSERT INTO chat_members (id, server_id, pubkey, handle) VALUES (?, ?, ?, ?)",
                     {id, server, Key(key), std::string(1, key)});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // One boolean column of a row found by id.
  std::optional<bool> Flag(const std::string& table, const std::string& column, int id) {
    auto r = h_.Query("SELECT " + column + " FROM " + table + " WHERE id = ?", {id});
    EXPECT_TRUE(r.ok() && r->size() == 1) << (r.ok() ? "no row" : r.error().Text());
    if (!r.ok() || r->size() != 1 || r->rows[0][0].IsNull()) return std::nullopt;
    return r->rows[0][0].Bool();
  }
};

TEST_P(SwitchBackfill, LocalIdentitiesGetTheirSwitchesOnAndTheirMemberRowsFollowThem) {
  MakeOldShape();
  if (HasFatalFailure()) return;
  // Identities: 1 never chose (both switches NULL), 2 turned both off,
  // 3 turned DMs on and friend requests off.
  Identity(1, 'a', std::nullopt, std::nullopt);
  Identity(2, 'b', false, false);
  Identity(3, 'c', true, false);
  // Member rows: each local identity on two servers; 'r' lives on another
  // instance.
  MemberRow(10, "s1", 'a');
  MemberRow(11, "s2", 'a');
  MemberRow(12, "s1", 'b');
  MemberRow(13, "s1", 'c');
  MemberRow(14, "s2", 'c');
  MemberRow(15, "s1", 'r');
  // A start brings the tables to the current shape: the new per-server
  // columns arrive with their column defaults.
  for (const rec::RecordInfo* m : chat::CoreModels()) db::EnsureTableInfo(*m, &h_);
  // Every local default is set against what the backfill must write, so a
  // row it skips shows; the remote member's (off, as its invite said) must
  // stay although its identity is unknown here.
  for (const char* col : {"dm_default", "friend_req_default"}) {
    for (const auto& [ids, value] : {std::pair{"(10, 11, 13, 14)", false}, std::pair{"(12)", true}, std::pair{"(15)", false}}) {
      auto flip = h_.Exec(std::string("UPDATE chat_members SET ") + col + " = ? WHERE id IN " + ids, {value});
      ASSERT_TRUE(flip.ok() && *flip > 0) << (flip.ok() ? "no rows" : flip.error().Text());
    }
  }
  chat::BackfillDMDefaults(h_);
  chat::BackfillFriendReqDefaults(h_);

  struct IdentityWant {
    int id;
    bool dms, friends;
  };
  for (const IdentityWant& w : {IdentityWant{1, true, true}, IdentityWant{2, false, false},
                                IdentityWant{3, true, false}}) {
    EXPECT_EQ(Flag("chat_identities", "d_ms_enabled", w.id), w.dms) << "identity " << w.id;
    EXPECT_EQ(Flag("chat_identities", "friend_req_enabled", w.id), w.friends) << "identity " << w.id;
  }
  struct MemberWant {
    int id;
    bool dm_default, friend_req_default;
  };
  for (const MemberWant& w : {MemberWant{10, true, true}, MemberWant{11, true, true}, MemberWant{12, false, false},
                              MemberWant{13, true, false}, MemberWant{14, true, false},
                              MemberWant{15, false, false}}) {
    EXPECT_EQ(Flag("chat_members", "dm_default", w.id), w.dm_default) << "member " << w.id;
    EXPECT_EQ(Flag("chat_members", "friend_req_default", w.id), w.friend_req_default) << "member " << w.id;
    // The per-server choices are the member's own and stay unset.
    EXPECT_EQ(Flag("chat_members", "dm_override", w.id), std::nullopt) << "member " << w.id;
    EXPECT_EQ(Flag("chat_members", "friend_req_override", w.id), std::nullopt) << "member " << w.id;
  }

  // A second start changes nothing.
  chat::BackfillDMDefaults(h_);
  chat::BackfillFriendReqDefaults(h_);
  EXPECT_EQ(Flag("chat_members", "friend_req_default", 15), false);
  EXPECT_EQ(Flag("chat_members", "friend_req_default", 13), false);
  EXPECT_EQ(Flag("chat_identities", "friend_req_enabled", 1), true);
}

TEST_P(SwitchBackfill, AStoreWithoutIdentitiesKeepsItsMembersAsTheyJoined) {
  for (const rec::RecordInfo* m : chat::CoreModels()) db::EnsureTableInfo(*m, &h_);
  chat::ChatMember remote{.ServerID = "s1", .Pubkey = Key('r'), .Handle = "r", .AddedAt = global::Time::Now(),
                          .DMDefault = true, .FriendReqDefault = false};
  ASSERT_FALSE(h_.Insert(remote));
  chat::BackfillDMDefaults(h_);
  chat::BackfillFriendReqDefaults(h_);
  auto row = h_.First<chat::ChatMember>("id = ?", {remote.ID});
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_TRUE(row->DMDefault);
  EXPECT_FALSE(row->FriendReqDefault);
}

INSTANTIATE_TEST_SUITE_P(Engines, SwitchBackfill, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
