#pragma once
// Request and reply bodies of the account routes.
//
// Text a route stores has a bound: an e-mail address at most 254 characters
// (the longest an address may be), a user name at most 64, a date or time
// format at most 64.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conf/setting.hpp"
#include "global/rec.hpp"
#include "types/types.hpp"

namespace user {

struct SignupReq {
  std::string Email, Username, Password, DateFormat, TimeFormat;
  static void Describe(rec::Record<SignupReq>& r) {
    r.Name("user.SignupReq");
    r.Field("Email", &SignupReq::Email).Json("email").Rules("required,max=254,email");
    r.Field("Username", &SignupReq::Username).Json("username").Rules("required,max=64,username");
    r.Field("Password", &SignupReq::Password).Json("password").Rules("required,password");
    r.Field("DateFormat", &SignupReq::DateFormat).Json("dateFormat").Rules("required,max=64");
    r.Field("TimeFormat", &SignupReq::TimeFormat).Json("timeFormat").Rules("required,max=64");
  }
};

struct SignupReply {
  types::User User;
  std::vector<std::string> RecoveryCodes;
  static void Describe(rec::Record<SignupReply>& r) {
    r.Name("user.SignupReply");
    r.Field("User", &SignupReply::User).Json("user");
    r.Field("RecoveryCodes", &SignupReply::RecoveryCodes).Json("recoveryCodes");
  }
};

struct UsernameReq {
  std::string Username;
  static void Describe(rec::Record<UsernameReq>& r) {
    r.Name("user.UsernameReq");
    r.Field("Username", &UsernameReq::Username).Json("username").Rules("required,username");
  }
};

struct LoginReq {
  std::string Email, Password, Totp;
  static void Describe(rec::Record<LoginReq>& r) {
    r.Name("user.LoginReq");
    r.Field("Email", &LoginReq::Email).Json("email").Rules("required,email");
    r.Field("Password", &LoginReq::Password).Json("password").Rules("required");
    r.Field("Totp", &LoginReq::Totp).Json("totp");
  }
};

struct CodeReq {
  std::string Code;
  static void Describe(rec::Record<CodeReq>& r) {
    r.Name("user.CodeReq");
    r.Field("Code", &CodeReq::Code).Json("code");
  }
};

struct ChangePasswordReq {
  std::string OldPassword, Password, Code;
  static void Describe(rec::Record<ChangePasswordReq>& r) {
    r.Name("user.ChangePasswordReq");
    r.Field("OldPassword", &ChangePasswordReq::OldPassword).Json("oldPassword").Rules("required");
    r.Field("Password", &ChangePasswordReq::Password).Json("password").Rules("required,password");
    r.Field("Code", &ChangePasswordReq::Code).Json("code");
  }
};

struct PasswordResetReq {
  std::string Email, RecoveryCode, NewPassword;
  static void Describe(rec::Record<PasswordResetReq>& r) {
    r.Name("user.PasswordResetReq");
    r.Field("Email", &PasswordResetReq::Email).Json("email").Rules("required,email");
    r.Field("RecoveryCode", &PasswordResetReq::RecoveryCode).Json("recoveryCode").Rules("required");
    r.Field("NewPassword", &PasswordResetReq::NewPassword).Json("newPassword").Rules("required,password");
  }
};

struct PasswordReq {
  std::string Password;
  static void Describe(rec::Record<PasswordReq>& r) {
    r.Name("user.PasswordReq");
    r.Field("Password", &PasswordReq::Password).Json("password").Rules("required");
  }
};

struct SetupReply {
  std::string Secret, QR;
  static void Describe(rec::Record<SetupReply>& r) {
    r.Name("user.SetupReply");
    r.Field("Secret", &SetupReply::Secret).Json("secret");
    r.Field("QR", &SetupReply::QR).Json("qr");
  }
};

struct AccountReply {
  types::User User;
  std::vector<conf::Setting> Settings;
  static void Describe(rec::Record<AccountReply>& r) {
    r.Name("user.AccountReply");
    r.Field("User", &AccountReply::User).Json("user");
    r.Field("Settings", &AccountReply::Settings).Json("settings");
  }
};

struct ChangeEmailReq {
  std::string Email;
  static void Describe(rec::Record<ChangeEmailReq>& r) {
    r.Name("user.ChangeEmailReq");
    r.Field("Email", &ChangeEmailReq::Email).Json("email").Rules("required,max=254,email");
  }
};

struct ChangeUsernameReq {
  std::string Username;
  static void Describe(rec::Record<ChangeUsernameReq>& r) {
    r.Name("user.ChangeUsernameReq");
    r.Field("Username", &ChangeUsernameReq::Username).Json("username").Rules("required,max=64,username");
  }
};

/// One row of the administrators' user list.
struct AdminUserItem {
  std::uint64_t ID = 0;
  std::string Email, Username;
  bool Active = false;
  std::uint64_t RoleID = 0;
  std::string RoleName;
  global::Time CreatedAt;
  static void Describe(rec::Record<AdminUserItem>& r) {
    r.Name("user.adminUserItem");
    r.Field("ID", &AdminUserItem::ID).Json("id");
    r.Field("Email", &AdminUserItem::Email).Json("email");
    r.Field("Username", &AdminUserItem::Username).Json("username");
    r.Field("Active", &AdminUserItem::Active).Json("active");
    r.Field("RoleID", &AdminUserItem::RoleID).Json("roleId");
    r.Field("RoleName", &AdminUserItem::RoleName).Json("roleName");
    r.Field("CreatedAt", &AdminUserItem::CreatedAt).Json("createdAt");
  }
};

struct SaveUserReq {
  std::uint64_t ID = 0;
  std::uint64_t RoleID = 0;
  std::optional<bool> Active;
  static void Describe(rec::Record<SaveUserReq>& r) {
    r.Name("user.saveUserReq");
    r.Field("ID", &SaveUserReq::ID).Json("id").Rules("required");
    r.Field("RoleID", &SaveUserReq::RoleID).Json("roleId");
    r.Field("Active", &SaveUserReq::Active).Json("active");
  }
};

struct DeleteUserReq {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteUserReq>& r) {
    r.Name("user.deleteUserReq");
    r.Field("ID", &DeleteUserReq::ID).Json("id").Rules("required");
  }
};

}  // namespace user
