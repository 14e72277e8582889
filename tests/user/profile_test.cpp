// The user's own profile routes and the administrators' user routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "accessctl/access.hpp"
#include "accessctl/records.hpp"
#include "db/store.hpp"
#include "global/resp.hpp"
#include "user/accounts_fixture.hpp"
#include "user/keys.hpp"
#include "user/records.hpp"

namespace usertest {
namespace {

// The smallest PNG signature plus an IHDR chunk: enough for libmagic.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde", 33);
const std::string kHtml = "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>\n";

class ProfileTest : public AccountsTest {
 protected:
  web::TestResponse Upload(const std::string& filename, const std::string& content, bool declare_length = true) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: image/jpeg\r\n\r\n" + content + "\r\n--B--\r\n";
    web::TestRequest req{.method = "POST", .target = "/api/user/profile-picture",
                         .headers = {{"Content-Type", "multipart/form-data; boundary=B"}}, .body = body};
    if (declare_length) req.headers.emplace_back("Content-Length", std::to_string(body.size()));
    return client_->Do(req);
  }
  std::optional<std::string> StoredPicture(std::uint64_t id) {
    return db::MainDB().First<types::User>("id = ?", {id})->ProfilePicture;
  }
};

TEST_P(ProfileTest, PicturesAreStoredUnderANewNameAndServedWithTheirSniffedType) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());

  auto res = Upload("me.JPG", kPng);
  ASSERT_EQ(json::Value::parse(res.body), OkNull()) << res.body;
  auto name = StoredPicture(ann);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 36u + 4u);
  EXPECT_TRUE(name->ends_with(".JPG"));

  auto served = client_->Get("/api/user/profile-picture/" + *name);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPng);
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");

  // A page dressed up as a picture is refused; the stored one stays.
  EXPECT_EQ(json::Value::parse(Upload("cat.png", kHtml).body), Refusal(1009, "File type not allowed."));
  EXPECT_EQ(StoredPicture(ann), name);
  EXPECT_EQ(client_->Get("/api/user/profile-picture/" + *name).status, 200);

  // A second upload replaces the file; an extension that is no plain word
  // is not kept.
  ASSERT_EQ(json::Value::parse(Upload("x.p/../../ng", kPng).body)["result"], true);
  auto second = StoredPicture(ann);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 36u);
  EXPECT_FALSE(std::filesystem::exists(data_ / "app" / std::to_string(ann) / *name));

  ASSERT_EQ(Get("/api/user/profile-picture/remove"), OkNull());
  EXPECT_FALSE(StoredPicture(ann));
  EXPECT_EQ(Get("/api/user/profile-picture/remove"), OkNull());  // nothing to remove
}

TEST_P(ProfileTest, UploadsDeclaringMoreThanTheLimitAnswerABare413) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  ASSERT_FALSE(conf::Instance("app").SetInt(0, user::kAvatarMaxSizeKB.name, 50));
  const std::size_t limit = 50 * 1024;
  // The multipart envelope around the file is fixed; pad the file so that
  // the whole body is one byte over, then exactly at, the limit.
  const std::string envelope_probe = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"me.png\"\r\n"
                                     "Content-Type: image/jpeg\r\n\r\n\r\n--B--\r\n";
  const std::string over = kPng + std::string(limit + 1 - envelope_probe.size() - kPng.size(), '\0');
  auto res = Upload("me.png", over);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(StoredPicture(ann));
  EXPECT_EQ(json::Value::parse(Upload("me.png", over.substr(0, over.size() - 1)).body), OkNull());
  EXPECT_TRUE(StoredPicture(ann));

  auto config = Get("/api/user/appConfig");
  EXPECT_EQ(config["data"]["avatarMaxSizeKB"], 50);
  EXPECT_EQ(config["data"]["passwordMinLength"], 0);
  EXPECT_EQ(config["data"]["passwordMaxLength"], 0);
}

TEST_P(ProfileTest, OnlyPlainNamesInTheOwnDirectoryAreServed) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  const auto bob = AddAccount("bob", "Secret-123", user_role_);
  const auto bob_dir = data_ / "app" / std::to_string(bob);
  std::filesystem::create_directories(bob_dir);
  std::ofstream(bob_dir / "bob.png") << kPng;
  std::filesystem::create_directories(data_ / "app" / std::to_string(ann));
  std::filesystem::create_symlink(bob_dir / "bob.png", data_ / "app" / std::to_string(ann) / "link.png");
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  const std::vector<std::string> names = {"bob.png", "link.png", "missing.png", "..\\bob.png"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto res = client_->Get("/api/user/profile-picture/" + name);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "");
  }
  // Climbing out is not a name at all: an encoded slash is refused before
  // routing, and ".." segments resolve to paths of other routes.
  const std::string up = "/api/user/profile-picture/..";
  for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{
           {up + "%2F" + std::to_string(bob) + "%2Fbob.png", 400},
           {up + "/" + std::to_string(bob) + "/bob.png", 404},
           {up + "/%2e%2e/app/" + std::to_string(bob) + "/bob.png", 404}}) {
    SCOPED_TRACE(target);
    auto res = client_->Get(target);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body.find("PNG"), std::string::npos);
  }
}

TEST_P(ProfileTest, EmailAndUserNameChanges) {
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  AddAccount("bob", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  EXPECT_EQ(Post("/api/user/email/change", {{"email", "ann@example.org"}}),
            Refusal(1001, "Email is already set to the requested value."));
  EXPECT_EQ(Post("/api/user/email/change", {{"email", "ANN@example.org"}}), Refusal(1001, "Email is already taken."));
  EXPECT_EQ(Post("/api/user/email/change", {{"email", "Bob@example.org"}}), Refusal(1001, "Email is already taken."));
  EXPECT_EQ(Post("/api/user/email/change", {{"email", "anna@example.org"}}), OkNull());
  EXPECT_EQ(Post("/api/user/username/change", {{"username", "bob"}})["code"], 1009);  // too short for the rule
  EXPECT_EQ(Post("/api/user/username/change", {{"username", "bobby.b"}}), OkNull());
  auto stored = db::MainDB().First<types::User>("id = ?", {ann});
  EXPECT_EQ(stored->Email, "anna@example.org");
  EXPECT_EQ(stored->Username, "bobby.b");
}

TEST_P(ProfileTest, TheProfileIsTheAccountReplyOfTheUsersRowAndSettings) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  events::Default().Publish(events::UserRegistered{.UserID = root, .RoleID = admin_role_});
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());
  auto& core = conf::Instance("app");
  auto& chat = conf::Instance("chat");
  conf::Setting mine;
  mine.Key = "note";
  mine.Label = "Note";
  mine.Type = conf::kTypeString;
  mine.Value = mine.DefaultValue = "n0";
  mine.IsUserSpecific = true;
  conf::Setting shared = mine;
  shared.Key = "motd";
  shared.IsUserSpecific = false;
  shared.IncludeInUserSettings = true;
  conf::Setting hidden = shared;
  hidden.Key = "quota";
  hidden.IncludeInUserSettings = false;

  // What the handler must write, built the slow way from the tables: the
  // row, the role's rules and every setting handed out, through the reply
  // record. The stores' listings are dropped first, so a kept part that
  // missed a change cannot agree with itself here.
  auto expected = [&] {
    core.ClearCache();
    chat.ClearCache();
    auto u = db::MainDB().First<types::User>("id = ?", {root});
    EXPECT_TRUE(u.ok());
    auto role = db::MainDB().First<accessctl::Role>("id = ?", {u->RoleID});
    EXPECT_TRUE(role.ok());
    u->Acl = (role->AllowAll ? accessctl::GetAllAcls() : accessctl::GetAclsByRole(u->RoleID)).value();
    return global::OkBody(user::AccountReply{.User = *u, .Settings = conf::GetAllUserSettings(root)});
  };
  auto set_allow_all = [](std::uint64_t role_id, bool allow) {
    auto role = accessctl::GetRoleByID(role_id);
    ASSERT_TRUE(role.has_value());
    role->AllowAll = allow;
    ASSERT_TRUE(accessctl::Update(*role).ok());
  };
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the core settings only", [] {}},
      {"the role's allow-all taken away: its own rules", [&] { set_allow_all(admin_role_, false); }},
      {"the role's allow-all given back", [&] { set_allow_all(admin_role_, true); }},
      {"rules for the role, one with characters to escape",
       [] { accessctl::UpdateAclFromRoutes({{"GET", "/api/notes/:id"}, {"POST", "/api/a&b<c>"}, {"GET", "/api/x"}}); }},
      {"a second store", [&] { chat.EnsureSettings({mine, shared, hidden}); }},
      {"the user's own write, escaped text",
       [&] { ASSERT_FALSE(chat.SetString(root, "note", "<b>\"&\"</b>\u2028\t\u00e9")); }},
      {"a global write handed out", [&] { ASSERT_FALSE(chat.SetString(0, "motd", "hello")); }},
      {"a global write not handed out", [&] { ASSERT_FALSE(chat.SetString(0, "quota", "x")); }},
      {"a core write", [&] { ASSERT_FALSE(core.SetString(0, "logging.dateTimeFormat", "yyyy-MM-dd HH:mm")); }},
      {"the user's write again, after the listing was kept", [&] { ASSERT_FALSE(chat.SetString(root, "note", "n2")); }},
      {"a setting deleted", [&] { chat.DeleteSetting("motd"); }},
      {"a rule of the routes gone", [] { accessctl::UpdateAclFromRoutes({{"GET", "/api/notes/:id"}, {"POST", "/api/a&b<c>"}}); }},
      {"a profile picture",
       [&] {
         ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET profile_picture = ? WHERE id = ?", {"p.png", root}).ok());
         user::ForgetUser(root);
       }},
      {"two-factor sign-in with recovery codes",
       [&] {
         ASSERT_TRUE(db::MainDB()
                         .Exec("UPDATE users SET totp_enabled = ?, totp_recovery_codes = ? WHERE id = ?",
                               {true, R"(["c1","c2"])", root})
                         .ok());
         user::ForgetUser(root);
       }},
  };
  // A rule only the other role holds: the allow-all role's list (every
  // rule) and its own rules differ by it.
  accessctl::AclRule only_users{.Method = "GET", .Path = "/api/only-users", .RoleID = user_role_};
  ASSERT_FALSE(db::MainDB().Insert(only_users));
  ASSERT_NE(accessctl::GetAllAcls().value(), accessctl::GetAclsByRole(admin_role_).value());
  // Warm before the first change: every part of the reply is kept.
  ASSERT_EQ(client_->Get("/api/user").status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The first reply after the change and the one after it (answered from
    // what the first kept), against the tables read afresh.
    const auto first = client_->Get("/api/user");
    const auto second = client_->Get("/api/user");
    const std::string want = expected();
    ASSERT_NE(want.find("\"settings\":[{"), std::string::npos);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, want);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, want);
  }
  // The rules written above are still the role's: the replies compared
  // carried a list, with its escapes.
  EXPECT_NE(expected().find(R"("acl":["/api/notes/{id}","/api/a\u0026b\u003cc\u003e")"), std::string::npos)
      << expected();
}

using AdminTest = AccountsTest;

TEST_P(AdminTest, AdministratorsListChangeAndDeleteOthersButNeverThemselves) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());

  auto list = Get("/api/user/admin/list");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["roleName"], "Admin");
  EXPECT_EQ(list["data"][1]["username"], "ann");
  EXPECT_EQ(list["data"][1]["roleName"], "User");

  struct Case {
    const char* name;
    std::string target;
    json::Value body;
    json::Value want;
  };
  const Case cases[] = {
      {"own role, even unchanged", "/api/user/admin/save", {{"id", root}, {"roleId", admin_role_}},
       Refusal(1028, "You cannot change your own role.")},
      {"own account off", "/api/user/admin/save", {{"id", root}, {"active", false}},
       Refusal(1028, "You cannot disable your own account.")},
      {"own account on", "/api/user/admin/save", {{"id", root}, {"active", true}}, OkNull()},
      {"missing role", "/api/user/admin/save", {{"id", ann}, {"roleId", 999}}, Refusal(1018, "Role not found.")},
      {"no id", "/api/user/admin/save", {{"active", true}},
       json::Value{{"result", false}, {"data", json::Value::parse(R"([{"field":"ID","tag":"required"}])")}, {"code", 1009}}},
      {"disable ann", "/api/user/admin/save", {{"id", ann}, {"active", false}}, OkNull()},
      {"delete self", "/api/user/admin/delete", {{"id", root}}, Refusal(1028, "You cannot delete your own account.")},
      {"delete nobody", "/api/user/admin/delete", {{"id", 4242}}, OkNull()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(c.target, c.body), c.want);
  }
  EXPECT_FALSE(db::MainDB().First<types::User>("id = ?", {ann})->Active);

  // The disabled user cannot sign in.
  client_ = std::make_unique<web::TestClient>(*app_);
  EXPECT_EQ(SignIn("ann", "Secret-123"), Refusal(1029, "Your account has been disabled. Contact your administrator."));
}

TEST_P(AdminTest, TheLastUserCannotBeDeletedAndOthersGetNoAdminRoutes) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());
  EXPECT_EQ(Post("/api/user/admin/delete", {{"id", 4242}}), Refusal(1028, "Cannot delete the last remaining user."));
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  EXPECT_EQ(Post("/api/user/admin/delete", {{"id", ann}}), OkNull());
  EXPECT_FALSE(db::MainDB().First<types::User>("id = ?", {ann}).ok());
  EXPECT_TRUE(db::MainDB().First<types::User>("id = ?", {root}).ok());

  AddAccount("bob", "Secret-123", user_role_);
  client_ = std::make_unique<web::TestClient>(*app_);
  ASSERT_EQ(SignIn("bob", "Secret-123"), OkNull());
  auto res = client_->Get("/api/user/admin/list");
  EXPECT_EQ(res.status, 403);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProfileTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
