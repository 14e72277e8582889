// The owned-record helper on each dialect: a user reaches only their own
// rows, a patch writes only the fields it names, and the owner alone hears
// of a change.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_fixture.hpp"
#include "db/owned.hpp"
#include "db/schema.hpp"
#include "global/ext_error.hpp"

namespace {

struct Card {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Title;
  std::string Body;
  std::int64_t Revision = 0;
  static void Describe(rec::Record<Card>& r) {
    r.Name("dbtest.Card").Table("owned_cards");
    r.Field("ID", &Card::ID).PrimaryKey().AutoIncrement();
    r.Field("UserID", &Card::UserID).NotNull();
    r.Field("Title", &Card::Title);
    r.Field("Body", &Card::Body);
    r.Field("Revision", &Card::Revision);
  }
};

struct CardLink {
  std::uint64_t ID = 0;
  std::uint64_t CardID = 0;
  static void Describe(rec::Record<CardLink>& r) {
    r.Name("dbtest.CardLink").Table("owned_card_links");
    r.Field("ID", &CardLink::ID).PrimaryKey().AutoIncrement();
    r.Field("CardID", &CardLink::CardID).NotNull();
  }
};

constexpr std::uint64_t kAnn = 1, kBob = 2;

class OwnedTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::Migrate(h_, rec::Info<Card>()));
    ASSERT_FALSE(db::Migrate(h_, rec::Info<CardLink>()));
    ann_card_ = {.UserID = kAnn, .Title = "ann's", .Body = "ann body", .Revision = 1};
    bob_card_ = {.UserID = kBob, .Title = "bob's", .Body = "bob body", .Revision = 1};
    ASSERT_FALSE(h_.Insert(ann_card_));
    ASSERT_FALSE(h_.Insert(bob_card_));
    CardLink link{.CardID = ann_card_.ID};
    ASSERT_FALSE(h_.Insert(link));
  }

  db::Owned<Card> As(std::uint64_t uid) {
    return db::Owned<Card>(h_, uid, {.missing = "Card not found"},
                           [this](std::uint64_t owner) { notified_.push_back(owner); });
  }

  Card Stored(std::uint64_t id) {
    auto c = h_.First<Card>("id = ?", {id});
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : Card{};
  }

  static void ExpectMissing(const global::Error& err) {
    const global::ExtError* e = global::AsExtError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code, global::kCodeNotFound);
    EXPECT_EQ(e->UserMessage, "Card not found");
  }

  Card ann_card_, bob_card_;
  std::vector<std::uint64_t> notified_;
};

TEST_P(OwnedTest, AnotherUsersRowIsNotFoundAndStaysUnchanged) {
  const Card before = Stored(bob_card_.ID);
  auto ann = As(kAnn);
  struct Case {
    std::string name;
    std::function<global::Error()> call;
  } cases[] = {
      {"load", [&] { return ann.Load(bob_card_.ID).error(); }},
      {"patch", [&] { return ann.Patch(bob_card_.ID, {"Title"}, [](Card& c) { c.Title = "taken"; }).error(); }},
      {"delete", [&] { return ann.Delete(bob_card_.ID).error(); }},
      {"missing row", [&] { return ann.Load(bob_card_.ID + 100).error(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectMissing(tc.call());
  }
  const Card after = Stored(bob_card_.ID);
  EXPECT_EQ(after.Title, before.Title);
  EXPECT_EQ(after.Body, before.Body);
  EXPECT_EQ(after.UserID, kBob);
  EXPECT_TRUE(notified_.empty());
}

TEST_P(OwnedTest, PatchWritesOnlyTheDeclaredFields) {
  // A change written elsewhere after the patch has read the row: a patch
  // that wrote the whole row would put the old body back.
  auto ann = As(kAnn);
  auto got = ann.Patch(ann_card_.ID, {"Title", "Revision"}, [&](Card& c) {
    ASSERT_TRUE(h_.Exec("UPDATE owned_cards SET body = ? WHERE id = ?", {"edited meanwhile", ann_card_.ID}).ok());
    c.Title = "renamed";
    c.Body = "not declared";
    c.Revision = 2;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Title, "renamed");
  const Card stored = Stored(ann_card_.ID);
  EXPECT_EQ(stored.Title, "renamed");
  EXPECT_EQ(stored.Revision, 2);
  EXPECT_EQ(stored.Body, "edited meanwhile");
  EXPECT_EQ(stored.UserID, kAnn);
  EXPECT_EQ(Stored(bob_card_.ID).Title, "bob's");
  EXPECT_EQ(notified_, std::vector<std::uint64_t>{kAnn});
}

TEST_P(OwnedTest, PatchRefusedByItsCheckOrNamingNoColumnWritesNothing) {
  auto ann = As(kAnn);
  auto refused = ann.Patch(ann_card_.ID, {"Title"}, [](Card& c) -> global::Error {
    c.Title = "half done";
    return global::Error::New("title taken");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "title taken");
  struct Case {
    std::string name, field;
  } bad[] = {{"unknown field", "Colour"}, {"key field", "ID"}};
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    auto r = ann.Patch(ann_card_.ID, {"Title", tc.field}, [](Card& c) { c.Title = "half done"; });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(global::AsExtError(r.error()), nullptr) << r.error().Text();
  }
  EXPECT_EQ(Stored(ann_card_.ID).Title, "ann's");
  EXPECT_TRUE(notified_.empty());
}

TEST_P(OwnedTest, DeleteTakesTheOwnRowWithItsLinksAndTellsTheOwner) {
  auto ann = As(kAnn);
  auto links = [&](const db::DB& tx, const Card& c) -> global::Error {
    auto n = tx.DeleteWhere<CardLink>("card_id = ?", {c.ID});
    return n.ok() ? global::Error{} : n.error();
  };
  // A failing step undoes the whole delete.
  auto failed = ann.Delete(ann_card_.ID, [&](const db::DB& tx, const Card& c) -> global::Error {
    if (auto err = links(tx, c)) return err;
    return global::Error::New("disk full");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*h_.Count<CardLink>("card_id = ?", {ann_card_.ID}), 1);
  EXPECT_EQ(*h_.Count<Card>("id = ?", {ann_card_.ID}), 1);
  EXPECT_TRUE(notified_.empty());

  auto gone = ann.Delete(ann_card_.ID, links);
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  EXPECT_EQ(gone->Title, "ann's");
  EXPECT_EQ(*h_.Count<Card>("id = ?", {ann_card_.ID}), 0);
  EXPECT_EQ(*h_.Count<CardLink>("card_id = ?", {ann_card_.ID}), 0);
  EXPECT_EQ(*h_.Count<Card>("id = ?", {bob_card_.ID}), 1);
  EXPECT_EQ(notified_, std::vector<std::uint64_t>{kAnn});
  ExpectMissing(ann.Load(ann_card_.ID).error());
}

TEST_P(OwnedTest, CreateMakesTheRowTheUsersAndTellsThem) {
  auto bob = As(kBob);
  Card forged{.UserID = kAnn, .Title = "made by bob"};
  ASSERT_FALSE(bob.Create(forged));
  EXPECT_NE(forged.ID, 0u);
  EXPECT_EQ(Stored(forged.ID).UserID, kBob);
  EXPECT_EQ(notified_, std::vector<std::uint64_t>{kBob});
  ExpectMissing(As(kAnn).Load(forged.ID).error());
  auto own = bob.Load(forged.ID);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(own->Title, "made by bob");
}

INSTANTIATE_TEST_SUITE_P(Dialects, OwnedTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
