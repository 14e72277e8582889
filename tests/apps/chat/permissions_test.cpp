// The permission resolver, the hierarchy tests and the start-up rewrite of
// former @everyone defaults, on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_test";

class ChatPermissions : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    Role(EveryoneRoleID(kServer), 0, perm::kEveryoneDefault, [](ChatRole& r) { r.IsEveryone = true; });
    Role(OwnerRoleID(kServer), 1, perm::kAll, [](ChatRole& r) { r.IsOwner = true; });
    Role("role_low", 2, 0);
    Role("role_mid", 3, perm::kManageMembers);
    Role("role_a", 4, 0);
    Role("role_b", 4, 0);
    Channel("ch_in_cat", "cat_1");
    Channel("ch_alone", "");
  }

  void Role(std::string id, int position, std::int64_t bits, void (*extra)(ChatRole&) = nullptr) {
    ChatRole r{.ID = std::move(id), .ServerID = kServer, .Name = "r", .Position = position, .Permissions = bits};
    if (extra) extra(r);
    ASSERT_FALSE(h_.Insert(r));
  }
  void Channel(std::string id, std::string category) {
    ChatChannel c{.ID = std::move(id), .ServerID = kServer, .CategoryID = std::move(category), .Name = "c"};
    ASSERT_FALSE(h_.Insert(c));
  }
  void Override(std::string role, std::string category, std::string channel, std::int64_t allow, std::int64_t deny) {
    ChatPermissionOverride o{.ServerID = kServer, .CategoryID = std::move(category), .ChannelID = std::move(channel),
                             .RoleID = std::move(role), .AllowBits = allow, .DenyBits = deny};
    ASSERT_FALSE(h_.Insert(o));
  }
  std::uint64_t Member(std::string pubkey, std::vector<std::string> roles) {
    ChatMember m{.ServerID = kServer, .Pubkey = std::move(pubkey)};
    EXPECT_FALSE(h_.Insert(m));
    for (auto& r : roles) {
      ChatMemberRole link{.MemberID = m.ID, .RoleID = r, .ServerID = kServer};
      EXPECT_FALSE(h_.Insert(link));
    }
    return m.ID;
  }
  std::int64_t Resolve(std::vector<std::string> roles, std::string channel) {
    auto w = ResolvePermissions(h_, roles, kServer, "", channel);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return w.ok() ? *w : -2;
  }
};

TEST_P(ChatPermissions, ResolvesRolesAndOverridesInPositionThenIdOrder) {
  using namespace perm;
  // @everyone loses SEND in the category; a role at position 3 gets it back
  // on one channel; both overrides of role_a and role_b (equal positions)
  // touch ATTACH: the greater id is applied last.
  Override(EveryoneRoleID(kServer), "cat_1", "", 0, kSendMessages);
  Override("role_mid", "", "ch_in_cat", kSendMessages, 0);
  Override("role_a", "", "ch_alone", kAttachFiles | kPinMessages, 0);
  Override("role_b", "", "ch_alone", 0, kAttachFiles);
  // role_low allows MANAGE_MESSAGES, role_mid (higher) denies it.
  Override("role_low", "", "ch_alone", kManageMessages, 0);
  Override("role_mid", "", "ch_alone", 0, kManageMessages);
  // One override both allowing and denying EMBED_LINKS removes it.
  Override("role_low", "", "ch_in_cat", kEmbedLinks, kEmbedLinks);
  // Overrides never reach the owner.
  Override(OwnerRoleID(kServer), "", "ch_alone", 0, kAll);

  struct Case {
    const char* name;
    std::vector<std::string> roles;
    std::string channel;
    std::int64_t want;
  } cases[] = {
      {"no roles, server level", {}, "", kEveryoneDefault},
      {"server level ignores every override", {"role_low"}, "", kEveryoneDefault},
      {"owner over every deny", {OwnerRoleID(kServer)}, "ch_alone", kAll},
      {"category deny reaches its channel", {}, "ch_in_cat", kEveryoneDefault & ~kSendMessages},
      {"higher role's channel allow beats the category deny", {"role_mid"}, "ch_in_cat",
       kEveryoneDefault | kManageMembers},
      {"allow and deny of one bit in one override", {"role_low"}, "ch_in_cat",
       kEveryoneDefault & ~kSendMessages & ~kEmbedLinks},
      {"equal positions: the greater id wins", {"role_a", "role_b"}, "ch_alone",
       (kEveryoneDefault & ~kAttachFiles) | kPinMessages},
      {"the higher position's deny wins", {"role_low", "role_mid"}, "ch_alone", kEveryoneDefault | kManageMembers},
      {"unknown role ids are skipped", {"role_nowhere"}, "", kEveryoneDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.roles, c.channel), c.want);
  }
  // The role_a + role_b case again with the role list reversed: order of
  // the links does not matter, only position and id.
  EXPECT_EQ(Resolve({"role_b", "role_a"}, "ch_alone"), (kEveryoneDefault & ~kAttachFiles) | kPinMessages);
}

TEST_P(ChatPermissions, OneReadOfAPlaceAnswersAsTheResolverDoesForEachMember) {
  using namespace perm;
  Override(EveryoneRoleID(kServer), "cat_1", "", 0, kSendMessages | kViewChannel);
  Override("role_mid", "", "ch_in_cat", kSendMessages | kViewChannel, 0);
  Override("role_a", "", "ch_alone", kAttachFiles, kViewChannel);
  Override("role_b", "", "ch_alone", kViewChannel, kAttachFiles);
  // A role of another server with the same id shape must not count.
  ChatRole foreign{.ID = "role_foreign", .ServerID = "srv_other", .Name = "f", .Position = 9, .Permissions = kAll};
  ASSERT_FALSE(h_.Insert(foreign));
  struct M {
    const char* pubkey;
    std::vector<std::string> roles;
  } members[] = {
      {"ed25519_none", {}},
      {"ed25519_mid", {"role_mid"}},
      {"ed25519_ab", {"role_b", "role_a"}},
      {"ed25519_a", {"role_a"}},
      {"ed25519_owner", {OwnerRoleID(kServer)}},
      {"ed25519_foreign", {"role_foreign", "role_low"}},
  };
  for (const M& m : members) Member(m.pubkey, m.roles);
  Member("ed25519_gone", {OwnerRoleID(kServer)});
  ASSERT_TRUE(h_.Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?",
                      {global::Time::Now(), "ed25519_gone"}).ok());
  for (const char* channel : {"", "ch_in_cat", "ch_alone", "ch_missing"}) {
    auto place = PlacePermissions::Load(h_, kServer, "", channel);
    ASSERT_TRUE(place.ok()) << place.error().Text();
    ASSERT_FALSE(place->LoadMembers(h_));
    for (const M& m : members) {
      SCOPED_TRACE(std::string(m.pubkey) + " in '" + channel + "'");
      EXPECT_EQ(place->Word(m.roles), Resolve(m.roles, channel));
      for (std::int64_t bit : {kViewChannel, kSendMessages, kAttachFiles, kManageMembers}) {
        EXPECT_EQ(place->MemberHas(m.pubkey, bit), PubkeyHasPerm(h_, m.pubkey, kServer, channel, bit));
      }
    }
    EXPECT_FALSE(place->MemberHas("ed25519_gone", kViewChannel));
    EXPECT_FALSE(place->MemberHas("ed25519_stranger", kViewChannel));
  }
  // The cases that differ, spelled out, so that both paths cannot be wrong
  // the same way.
  auto in_cat = PlacePermissions::Load(h_, kServer, "", "ch_in_cat");
  ASSERT_TRUE(in_cat.ok());
  ASSERT_FALSE(in_cat->LoadMembers(h_));
  EXPECT_FALSE(in_cat->MemberHas("ed25519_none", kViewChannel));
  EXPECT_TRUE(in_cat->MemberHas("ed25519_mid", kViewChannel | kSendMessages));
  auto alone = PlacePermissions::Load(h_, kServer, "", "ch_alone");
  ASSERT_TRUE(alone.ok());
  ASSERT_FALSE(alone->LoadMembers(h_));
  EXPECT_FALSE(alone->MemberHas("ed25519_a", kViewChannel));
  EXPECT_TRUE(alone->MemberHas("ed25519_ab", kViewChannel));
  EXPECT_FALSE(alone->MemberHas("ed25519_ab", kAttachFiles));
  EXPECT_EQ(alone->Word({"role_foreign"}), alone->Word({}));
  EXPECT_FALSE(alone->MemberHas("ed25519_foreign", kManageMembers));
}

TEST_P(ChatPermissions, AMissingEveryoneRowGivesNothingEvenToTheOwner) {
  const std::uint64_t owner = Member("ed25519_owner", {OwnerRoleID(kServer)});
  ASSERT_TRUE(h_.Exec("DELETE FROM chat_roles WHERE is_everyone = ?", {true}).ok());
  EXPECT_FALSE(ResolvePermissions(h_, {OwnerRoleID(kServer)}, kServer, "", "").ok());
  EXPECT_FALSE(PubkeyHasPerm(h_, "ed25519_owner", kServer, "", perm::kViewChannel));
  EXPECT_EQ(EveryonePermissionsFor(h_, kServer), perm::kEveryoneDefault);
  EXPECT_EQ(MemberPermissionBits(h_, owner, kServer, ""), perm::kEveryoneDefault);
}

TEST_P(ChatPermissions, RemovedMembersAndHiddenChannelsHoldNothing) {
  Member("ed25519_gone", {OwnerRoleID(kServer)});
  ASSERT_TRUE(h_.Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?",
                      {global::Time::Now(), "ed25519_gone"}).ok());
  EXPECT_FALSE(PubkeyHasPerm(h_, "ed25519_gone", kServer, "", perm::kViewChannel));
  Member("ed25519_plain", {});
  Override(EveryoneRoleID(kServer), "", "ch_alone", 0, perm::kViewChannel);
  EXPECT_TRUE(PubkeyHasPerm(h_, "ed25519_plain", kServer, "ch_alone", perm::kSendMessages));
  EXPECT_FALSE(SenderChannelPermAllowed(h_, "ed25519_plain", kServer, "ch_alone", perm::kSendMessages));
  EXPECT_TRUE(SenderChannelPermAllowed(h_, "ed25519_plain", kServer, "ch_in_cat", perm::kSendMessages));
}

TEST_P(ChatPermissions, HierarchyLooksAtPositionsAndTheOwnerLinkOnly) {
  const std::uint64_t owner = Member("ed25519_o", {OwnerRoleID(kServer)});
  const std::uint64_t co_owner = Member("ed25519_o2", {OwnerRoleID(kServer)});
  const std::uint64_t mid = Member("ed25519_mid", {"role_mid"});
  const std::uint64_t mid2 = Member("ed25519_mid2", {"role_mid", "role_low"});
  const std::uint64_t low = Member("ed25519_low", {"role_low"});
  const std::uint64_t none = Member("ed25519_none", {});
  struct Case {
    const char* name;
    std::uint64_t actor, target;
    bool want;
  } cases[] = {
      {"owner over a member", owner, mid, true},
      {"nobody over an owner, not even an owner", co_owner, owner, false},
      {"higher over lower", mid, low, true},
      {"equal tops", mid, mid2, false},
      {"lower over higher", low, mid, false},
      {"no roles over no roles", none, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActorCanManageMemberRow(h_, kServer, c.actor, c.target), c.want);
  }
  EXPECT_TRUE(ActorCanManageRoleRow(h_, kServer, mid, 2, false));
  EXPECT_FALSE(ActorCanManageRoleRow(h_, kServer, mid, 3, false));
  EXPECT_FALSE(ActorCanManageRoleRow(h_, kServer, mid, 0, true));
  EXPECT_TRUE(ActorCanManageRoleRow(h_, kServer, owner, 1, true));
}

TEST_P(ChatPermissions, StartUpRewritesOnlyExactFormerDefaults) {
  ASSERT_TRUE(h_.Exec("DELETE FROM chat_roles").ok());
  const std::pair<const char*, std::int64_t> rows[] = {
      {"a", 1439}, {"b", 3519}, {"c", 3999}, {"d", 3487}, {"e", 3455}};
  for (const auto& [id, bits] : rows) {
    ChatRole r{.ID = id, .ServerID = id, .Name = "@everyone", .Permissions = bits, .IsEveryone = true};
    ASSERT_FALSE(h_.Insert(r));
  }
  ChatRole custom{.ID = "f", .ServerID = "a", .Name = "custom", .Permissions = 1439};
  ASSERT_FALSE(h_.Insert(custom));
  BackfillEveryoneDefaults(h_);
  BackfillEveryoneDefaults(h_);
  const std::pair<const char*, std::int64_t> want[] = {{"a", 3487}, {"b", 3487}, {"c", 3487},
                                                       {"d", 3487}, {"e", 3455}, {"f", 1439}};
  for (const auto& [id, bits] : want) {
    auto r = h_.First<ChatRole>("id = ?", {id});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Permissions, bits) << id;
  }
}

TEST(ChatPermissionCatalogue, ListsTheBitsInOrderAndFindsNamesIgnoringCase) {
  auto all = AllPermissionInfos();
  ASSERT_EQ(all.size(), 21u);
  std::int64_t union_bits = 0;
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].Bit, all[i].Bit);
  for (const auto& p : all) union_bits |= p.Bit;
  EXPECT_EQ(union_bits, 0x100FF0FFF);
  EXPECT_EQ(PermissionBitForName("view_audit_log"), perm::kViewAuditLog);
  EXPECT_EQ(PermissionBitForName("VIEW_AUDIT_LOGS"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatPermissions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
