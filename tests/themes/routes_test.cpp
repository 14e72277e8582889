// The theme routes on the running test edition, on SQLite and on the private
// PostgreSQL server: the serve command started in this process and driven
// over HTTP as the web client does, with two users (the first one signed up
// is the administrator).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "support/served_edition.hpp"
#include "themes/themes.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

constexpr const char* kBuiltIn =
    R"({"id":0,"userId":0,"themeId":"blackcherry","name":"Black Cherry",)"
    R"("description":"A black theme with cherry red accents.","author":"zelk5","version":"1.0.0",)"
    R"("buildIn":true,"variables":""})";

class ThemeRoutesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("themes");
    if (IsSkipped() || HasFatalFailure()) return;
    port_ = server_->Port();
    admin_ = &SignUp("root@example.org", "rootuser", "Correct-Horse-9");
    member_ = &SignUp("bob@example.org", "bobbie", "Correct-Horse-9");
    admin_id_ = UserID("root@example.org");
    member_id_ = UserID("bob@example.org");
    ASSERT_NE(admin_id_, 0u);
    ASSERT_NE(member_id_, 0u);
  }

  // The user's stored active theme, as JSON; null when no row holds it.
  static json ActiveTheme(std::uint64_t user_id) {
    auto rows = db::MainDB().Query("SELECT value FROM settings WHERE key = ? AND user_id = ?",
                                   {"app.appearance.theme.active", user_id});
    if (!rows.ok() || rows->rows.size() != 1) return nullptr;
    return json::parse(rows->rows[0][0].String(), nullptr, false);
  }

  static json Envelope(const RawResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The theme IDs of a reply's list, in order.
  static std::vector<std::string> ThemeIDs(const json& reply) {
    std::vector<std::string> out;
    if (!reply["data"].is_array()) return out;
    for (const auto& t : reply["data"]) out.push_back(t["themeId"].get<std::string>());
    return out;
  }

  static std::string Failure(int code, const std::string& sentence) {
    return R"({"result":false,"data":")" + sentence + R"(","code":)" + std::to_string(code) + "}";
  }

  std::uint16_t port_ = 0;
  RawClient* admin_ = nullptr;
  RawClient* member_ = nullptr;
  std::uint64_t admin_id_ = 0;
  std::uint64_t member_id_ = 0;
};

TEST_P(ThemeRoutesTest, ANewUserSeesTheBuiltInsAndTheReference) {
  const RawResponse list = member_->Send("GET", "/api/themes");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, std::string(R"({"result":true,"data":[)") + kBuiltIn + R"(],"code":0})");

  RawResponse ref = member_->Send("GET", "/api/themes/styling-reference");
  ASSERT_EQ(ref.status, 200);
  EXPECT_EQ(ref.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(ref.body, themes::StylingReference());
  EXPECT_TRUE(ref.body.starts_with("# Theming Reference\n")) << ref.body.substr(0, 80);

  // Signed out, none of it.
  RawClient stranger(port_);
  stranger.RefreshCrumb();
  EXPECT_EQ(stranger.Send("GET", "/api/themes").status, 401);
}

TEST_P(ThemeRoutesTest, CustomThemesAreSavedCheckedAndDeletedPerUser) {
  const json saved = Envelope(member_->Send(
      "POST", "/api/themes/custom/save",
      R"({"themeId":"ocean","name":"Ocean","description":"blue","author":"bob","version":"1",)"
      R"("buildIn":true,"userId":1,"variables":":host {\n  --palette-accent: #08f; /* accent */\n}"})"));
  ASSERT_EQ(saved["result"], true) << saved.dump();
  ASSERT_EQ(ThemeIDs(saved), (std::vector<std::string>{"blackcherry", "ocean"}));
  const json ocean = saved["data"][1];
  EXPECT_EQ(ocean["userId"], member_id_);
  EXPECT_EQ(ocean["buildIn"], false);
  EXPECT_EQ(ocean["variables"], ":host {\n  --palette-accent: #08f; /* accent */\n}");
  const std::uint64_t ocean_id = ocean["id"].get<std::uint64_t>();
  ASSERT_NE(ocean_id, 0u);

  // Refusals answer their sentence and write nothing.
  EXPECT_EQ(member_->Send("POST", "/api/themes/custom/save", R"({"themeId":"ocean","name":"Other"})").body,
            Failure(1009, "A theme with this name already exists for your account."));
  EXPECT_EQ(member_->Send("POST", "/api/themes/custom/save", R"({"themeId":"x","name":"X","variables":"color: red;"})")
                .body,
            Failure(1009, "Variables must contain only CSS custom property declarations (--name: value;)"));
  EXPECT_EQ(ThemeIDs(Envelope(member_->Send("GET", "/api/themes"))),
            (std::vector<std::string>{"blackcherry", "ocean"}));

  // The owner updates under the theme's own ID.
  const json updated = Envelope(member_->Send(
      "POST", "/api/themes/custom/save",
      R"({"id":)" + std::to_string(ocean_id) + R"(,"themeId":"ocean","name":"Deep Ocean","variables":"--a: b;"})"));
  ASSERT_EQ(updated["data"].size(), 2u) << updated.dump();
  EXPECT_EQ(updated["data"][1]["id"], ocean_id);
  EXPECT_EQ(updated["data"][1]["name"], "Deep Ocean");
  EXPECT_EQ(updated["data"][1]["description"], "");

  // The administrator can neither change nor delete another user's theme.
  const json taken = Envelope(admin_->Send(
      "POST", "/api/themes/custom/save",
      R"({"id":)" + std::to_string(ocean_id) + R"(,"themeId":"mine","name":"Taken","variables":""})"));
  EXPECT_EQ(ThemeIDs(taken), (std::vector<std::string>{"blackcherry"}));
  const json not_deleted =
      Envelope(admin_->Send("POST", "/api/themes/custom/delete", R"({"id":)" + std::to_string(ocean_id) + "}"));
  EXPECT_EQ(ThemeIDs(not_deleted), (std::vector<std::string>{"blackcherry"}));
  const json still = Envelope(member_->Send("GET", "/api/themes"));
  ASSERT_EQ(still["data"].size(), 2u);
  EXPECT_EQ(still["data"][1]["name"], "Deep Ocean");

  // An ID that matches nothing deletes nothing; the owner's delete does.
  EXPECT_EQ(ThemeIDs(Envelope(member_->Send("POST", "/api/themes/custom/delete", R"({"id":999999})"))),
            (std::vector<std::string>{"blackcherry", "ocean"}));
  const json deleted =
      Envelope(member_->Send("POST", "/api/themes/custom/delete", R"({"id":)" + std::to_string(ocean_id) + "}"));
  EXPECT_EQ(deleted.dump(), json::parse(std::string(R"({"result":true,"data":[)") + kBuiltIn + R"(],"code":0})").dump());
}

TEST_P(ThemeRoutesTest, PickingAThemeStoresItsIDUnchecked) {
  const json admins = ActiveTheme(admin_id_);
  const RawResponse set = member_->Send("POST", "/api/themes/set", R"({"themeId":"no-such-theme"})");
  ASSERT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(ActiveTheme(member_id_), "no-such-theme");
  EXPECT_EQ(ActiveTheme(admin_id_), admins);

  ASSERT_EQ(member_->Send("POST", "/api/themes/set", R"({"themeId":"blackcherry"})").status, 200);
  EXPECT_EQ(ActiveTheme(member_id_), "blackcherry");
}

TEST_P(ThemeRoutesTest, BodiesAreReadBeforeAnythingChanges) {
  const json active = ActiveTheme(member_id_);
  struct Case {
    const char* path;
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/themes/set", "{", 400, ""},
      {"/api/themes/custom/save", R"({"name":)", 400, ""},
      {"/api/themes/custom/delete", "[1]", 400, ""},
      {"/api/themes/set", "{}", 200, R"({"result":false,"data":[{"field":"ThemeID","tag":"required"}],"code":1009})"},
      {"/api/themes/custom/save", R"({"themeId":"a","variables":"--a: b;"})", 200,
       R"({"result":false,"data":[{"field":"Name","tag":"required"}],"code":1009})"},
      {"/api/themes/custom/delete", "{}", 200,
       R"({"result":false,"data":[{"field":"ID","tag":"required"}],"code":1009})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const RawResponse res = member_->Send("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  EXPECT_EQ(ActiveTheme(member_id_), active);
  EXPECT_EQ(ThemeIDs(Envelope(member_->Send("GET", "/api/themes"))), (std::vector<std::string>{"blackcherry"}));
}

TEST_P(ThemeRoutesTest, TheThemeEditorScopeIsOfferedAfterTheGeneralOne) {
  const json available = Envelope(member_->Send("GET", "/api/aichat/scopes/available"));
  ASSERT_TRUE(available["data"].is_array()) << available.dump();
  std::vector<std::string> keys;
  for (const auto& s : available["data"]) keys.push_back(s["value"].get<std::string>());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "ai");
  auto at = std::find(keys.begin(), keys.end(), "themes");
  ASSERT_NE(at, keys.end());
  EXPECT_EQ(available["data"][at - keys.begin()]["label"], "Theme Editor");
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "themes"), 1);

  // No tool comes with it.
  const json tools = Envelope(member_->Send("GET", "/api/aichat/scopes/themes/tools"));
  EXPECT_EQ(tools["result"], true) << tools.dump();
  EXPECT_TRUE(tools["data"]["available"].empty()) << tools.dump();
}

INSTANTIATE_TEST_SUITE_P(Engines, ThemeRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
