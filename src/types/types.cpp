#include "types/types.hpp"

#include "global/format.hpp"

namespace types {

std::string User::String() const { return global::Sprintf("%s (id=%d)", Email, ID); }

void User::Describe(rec::Record<User>& r) {
  r.Name("types.User").Table("users");
  r.Field("ID", &User::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("RoleID", &User::RoleID).Json("roleId").Index();
  r.Field("Email", &User::Email).Json("email").Rules("required,email").UniqueIndex();
  r.Field("Username", &User::Username).Json("username").Index();
  r.Field("Password", &User::Password).NoJson();
  r.Field("Active", &User::Active).Json("active");
  r.Field("TotpSecret", &User::TotpSecret).NoJson();
  r.Field("TotpEnabled", &User::TotpEnabled).Json("totpEnabled");
  r.Field("TotpRecoveryCodes", &User::TotpRecoveryCodes).NoJson().JsonColumn();
  r.Field("PasswordRecoveryCodes", &User::PasswordRecoveryCodes).NoJson().JsonColumn();
  r.Field("ProfilePicture", &User::ProfilePicture).Json("profilePicture");
  r.Field("CreatedAt", &User::CreatedAt).Json("createdAt");
  r.Field("Acl", &User::Acl).Json("acl").NoColumn();
}

void UserClaim::Describe(rec::Record<UserClaim>& r) {
  r.Name("types.UserClaim");
  r.Field("Email", &UserClaim::Email).Json("email");
}

void AppConfig::Describe(rec::Record<AppConfig>& r) {
  r.Name("types.AppConfig");
  r.Field("PasswordMinLength", &AppConfig::PasswordMinLength).Json("passwordMinLength");
  r.Field("PasswordMaxLength", &AppConfig::PasswordMaxLength).Json("passwordMaxLength");
  r.Field("AvatarMaxSizeKB", &AppConfig::AvatarMaxSizeKB).Json("avatarMaxSizeKB");
  r.Field("Version", &AppConfig::Version).Json("version");
}

void Pagination::Describe(rec::Record<Pagination>& r) {
  r.Name("types.Pagination");
  r.Field("Page", &Pagination::Page).Json("page").Rules("required,min=1");
  r.Field("Limit", &Pagination::Limit).Json("limit").Rules("required,min=1,max=500");
  r.Field("SortBy", &Pagination::SortBy).Json("sortBy");
  r.Field("SortDir", &Pagination::SortDir).Json("sortDir");
}

}  // namespace types
