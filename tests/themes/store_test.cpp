// Custom themes in the table `themes`, on SQLite and PostgreSQL: the list a
// user sees, saves that insert, update or are refused before anything is
// written, and deletes that only ever touch the user's own rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.hpp"
#include "edition/edition.hpp"
#include "global/ext_error.hpp"
#include "themes/themes.hpp"

namespace {

using themes::Theme;

constexpr std::uint64_t kAnn = 7;
constexpr std::uint64_t kBob = 8;

class ThemeStoreTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Theme>(&h_);
  }

  std::vector<Theme> Stored(std::uint64_t user_id) {
    auto rows = h_.Find<Theme>("user_id = ?", {user_id}, {.order = "id"});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? *rows : std::vector<Theme>{};
  }

  static Theme Custom(std::string theme_id, std::string name, std::string variables = ":host {\n  --a: b;\n}") {
    return {.ThemeID = std::move(theme_id), .Name = std::move(name), .Author = "ann", .Version = "1",
            .Variables = std::move(variables)};
  }

  // The code and user sentence of a failure; {0, ""} for success.
  static std::pair<int, std::string> Refusal(const global::Error& err) {
    if (!err) return {0, ""};
    const global::ExtError* e = global::AsExtError(err);
    if (e == nullptr) return {-1, err.Text()};
    return {e->Code, e->UserMessage};
  }
};

TEST_P(ThemeStoreTest, TheListIsTheEditionsBuiltInsThenTheUsersOwnByID) {
  edition::Edition ed;
  ed.Themes = {{.ThemeID = "zeta", .Name = "Zeta", .Description = "z", .Author = "a", .Version = "2.0.0"},
               {.ThemeID = "alpha", .Name = "Alpha", .Description = "al", .Author = "b", .Version = "1.0.0"}};
  const std::vector<Theme> builtins = themes::BuiltInThemes(ed);

  auto none = themes::LoadThemeData(h_, kAnn, builtins);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  ASSERT_EQ(none->size(), 2u);
  EXPECT_EQ((*none)[0].ThemeID, "zeta");
  EXPECT_EQ((*none)[0].Version, "2.0.0");
  EXPECT_EQ((*none)[1].ThemeID, "alpha");
  for (const auto& t : *none) {
    EXPECT_TRUE(t.BuildIn);
    EXPECT_EQ(t.ID, 0u);
    EXPECT_EQ(t.UserID, 0u);
    EXPECT_EQ(t.Variables, "");
  }

  // A client that claims a built-in theme or another owner gets neither.
  Theme first = Custom("mine", "Mine");
  first.BuildIn = true;
  first.UserID = kBob;
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, first));
  Theme second = Custom("other", "Other");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, second));
  Theme bobs = Custom("bobs", "Bob's");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kBob, bobs));
  ASSERT_NE(first.ID, 0u);
  ASSERT_LT(first.ID, second.ID);

  auto list = themes::LoadThemeData(h_, kAnn, builtins);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[2].ID, first.ID);
  EXPECT_EQ((*list)[2].UserID, kAnn);
  EXPECT_FALSE((*list)[2].BuildIn);
  EXPECT_EQ((*list)[2].Variables, ":host {\n  --a: b;\n}");
  EXPECT_EQ((*list)[3].ID, second.ID);
}

TEST_P(ThemeStoreTest, ASecondThemeWithTheSameThemeIDIsRefusedAndItsOwnIDUpdates) {
  Theme first = Custom("ocean", "Ocean");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, first));

  // The theme ID decides, not the name.
  Theme copy = Custom("ocean", "Another name");
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, copy)),
            (std::pair<int, std::string>{1009, "A theme with this name already exists for your account."}));
  Theme same_name = Custom("ocean-2", "Ocean");
  EXPECT_FALSE(themes::SaveCustomTheme(h_, kAnn, same_name));
  // Renaming the second one to the first one's theme ID is refused too.
  same_name.ThemeID = "ocean";
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, same_name)).first, 1009);

  // Another user may use the same theme ID.
  Theme bobs = Custom("ocean", "Bob's ocean");
  EXPECT_FALSE(themes::SaveCustomTheme(h_, kBob, bobs));

  // Saving the first again under its own ID replaces every field.
  Theme edited{.ID = first.ID, .ThemeID = "ocean", .Name = "Deep Ocean", .Description = "darker",
               .Author = "ann2", .Version = "2", .BuildIn = true, .Variables = "--bg: #001;"};
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, edited));
  const auto rows = Stored(kAnn);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, first.ID);
  EXPECT_EQ(rows[0].ThemeID, "ocean");
  EXPECT_EQ(rows[0].Name, "Deep Ocean");
  EXPECT_EQ(rows[0].Description, "darker");
  EXPECT_EQ(rows[0].Author, "ann2");
  EXPECT_EQ(rows[0].Version, "2");
  EXPECT_FALSE(rows[0].BuildIn);
  EXPECT_EQ(rows[0].Variables, "--bg: #001;");
  EXPECT_EQ(rows[1].ThemeID, "ocean-2");
  EXPECT_EQ(rows[1].Name, "Ocean");
}

TEST_P(ThemeStoreTest, InvalidVariablesAreRefusedBeforeAnythingIsWritten) {
  Theme fresh = Custom("bad", "Bad", ":host {\n  color: red;\n}");
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, fresh)),
            (std::pair<int, std::string>{
                1009, "Variables must contain only CSS custom property declarations (--name: value;)"}));
  EXPECT_TRUE(Stored(kAnn).empty());

  Theme kept = Custom("kept", "Kept");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, kept));
  Theme edit = Custom("kept", "Changed", "@import url(x);");
  edit.ID = kept.ID;
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, edit)).first, 1009);
  const auto rows = Stored(kAnn);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Kept");
}

TEST_P(ThemeStoreTest, SavingOrDeletingAnotherUsersThemeChangesNothing) {
  Theme bobs = Custom("bobs", "Bob's");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kBob, bobs));

  Theme takeover = Custom("stolen", "Stolen", "--a: b;");
  takeover.ID = bobs.ID;
  EXPECT_FALSE(themes::SaveCustomTheme(h_, kAnn, takeover));
  EXPECT_FALSE(themes::DeleteCustomTheme(h_, kAnn, bobs.ID));

  const auto rows = Stored(kBob);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Bob's");
  EXPECT_EQ(rows[0].ThemeID, "bobs");
  EXPECT_TRUE(Stored(kAnn).empty());
}

TEST_P(ThemeStoreTest, DeleteRemovesOnlyTheUsersRowWithThatID) {
  Theme a = Custom("a", "A");
  Theme b = Custom("b", "B");
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, a));
  ASSERT_FALSE(themes::SaveCustomTheme(h_, kAnn, b));

  // The built-in themes' ID, unknown IDs and IDs past every key: nothing.
  for (std::uint64_t id : {std::uint64_t{0}, b.ID + 100, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(themes::DeleteCustomTheme(h_, kAnn, id));
    EXPECT_EQ(Stored(kAnn).size(), 2u);
  }
  // An ID past every key also saves nothing.
  Theme far = Custom("far", "Far");
  far.ID = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(themes::SaveCustomTheme(h_, kAnn, far));
  EXPECT_EQ(Stored(kAnn).size(), 2u);

  ASSERT_FALSE(themes::DeleteCustomTheme(h_, kAnn, a.ID));
  const auto rows = Stored(kAnn);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, b.ID);
}

TEST_P(ThemeStoreTest, DatabaseFailuresCarryTheirSentences) {
  ASSERT_TRUE(h_.Exec("DROP TABLE themes").ok());
  Theme fresh = Custom("x", "X");
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, fresh)),
            (std::pair<int, std::string>{1000, "Failed to create theme"}));
  EXPECT_EQ(fresh.ID, 0u);
  Theme edit = Custom("x", "X");
  edit.ID = 3;
  EXPECT_EQ(Refusal(themes::SaveCustomTheme(h_, kAnn, edit)),
            (std::pair<int, std::string>{1000, "Failed to update theme"}));
  EXPECT_EQ(Refusal(themes::DeleteCustomTheme(h_, kAnn, 3)),
            (std::pair<int, std::string>{1000, "Failed to delete theme"}));
  auto list = themes::LoadThemeData(h_, kAnn);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(Refusal(list.error()), (std::pair<int, std::string>{1000, "Failed to load theme data"}));
}

TEST_P(ThemeStoreTest, SimultaneousSavesOfOneThemeIDStoreOneRow) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string theme_id = "race-" + std::to_string(round);
    std::vector<global::Error> results(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        Theme t = Custom(theme_id, "Writer " + std::to_string(i));
        results[i] = themes::SaveCustomTheme(h_, kAnn, t);
      });
    }
    for (auto& w : writers) w.join();
    int stored = 0, refused = 0;
    for (const auto& r : results) {
      if (!r) ++stored;
      else if (Refusal(r).first == 1009) ++refused;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(refused, kWriters - 1);
    auto rows = h_.Count<Theme>("user_id = ? AND theme_id = ?", {kAnn, theme_id});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ThemeStoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
