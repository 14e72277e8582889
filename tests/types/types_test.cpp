#include "types/types.hpp"

#include <gtest/gtest.h>

#include "global/validate.hpp"

namespace types {
namespace {

TEST(User, JsonHidesSecretsAndRoundTrips) {
  User u;
  u.ID = 7;
  u.RoleID = 2;
  u.Email = "a@b.co";
  u.Username = "alice";
  u.Password = "$argon2id$hash";
  u.TotpSecret = "SECRET";
  u.TotpRecoveryCodes = {"c1"};
  u.Active = true;
  u.CreatedAt = global::Time::Date(2024, 3, 1, 9, 30, 0, 500000000, global::Location::UTC());
  std::string j = rec::ToJSON(u);
  EXPECT_EQ(j, R"({"id":7,"roleId":2,"email":"a@b.co","username":"alice","active":true,"totpEnabled":false,)"
               R"("profilePicture":null,"createdAt":"2024-03-01T09:30:00.5Z","acl":[]})");
  User back;
  ASSERT_FALSE(rec::FromJSON(j, back));
  EXPECT_TRUE(back.CreatedAt.Equal(u.CreatedAt));
  EXPECT_EQ(back.Password, "") << "the hash never travels through JSON";
  EXPECT_EQ(u.String(), "a@b.co (id=7)");
  u.Email.clear();
  EXPECT_EQ(u.String(), " (id=7)");
  EXPECT_FALSE(rec::FromJSON(R"({"createdAt":"yesterday"})", back).Ok());
}

TEST(User, ColumnsFollowTheDescription) {
  const auto& info = rec::Info<User>();
  EXPECT_EQ(info.table, "users");
  ASSERT_NE(info.Find("TotpRecoveryCodes"), nullptr);
  EXPECT_EQ(info.Find("TotpRecoveryCodes")->column.name, "totp_recovery_codes");
  EXPECT_TRUE(info.Find("TotpRecoveryCodes")->column.json);
  EXPECT_EQ(info.Find("Acl")->column.name, "") << "access rules are not stored";
  EXPECT_TRUE(info.Find("ID")->column.primary_key);
}

TEST(Pagination, Limits) {
  struct Case {
    int page, limit;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {1, 1, {}}, {1, 500, {}}, {0, 10, {"Page"}}, {1, 501, {"Limit"}}, {0, 0, {"Page", "Limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.limit));
    Pagination p{.Page = c.page, .Limit = c.limit, .SortBy = "", .SortDir = ""};
    std::vector<std::string> got;
    for (const auto& f : global::Validator::Shared().Struct(p)) got.push_back(f.field);
    EXPECT_EQ(got, c.failed);
  }
}

}  // namespace
}  // namespace types
