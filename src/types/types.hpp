#pragma once
// Records shared by many parts: the user row, the token claims, the client
// configuration reply and a paging request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace types {

/// A row of the users table.
struct User {
  std::uint64_t ID = 0;
  std::uint64_t RoleID = 0;
  std::string Email;
  std::string Username;
  std::string Password;  // the password hash; never written to JSON
  bool Active = false;
  std::string TotpSecret;
  bool TotpEnabled = false;
  std::vector<std::string> TotpRecoveryCodes;
  std::vector<std::string> PasswordRecoveryCodes;
  std::optional<std::string> ProfilePicture;
  global::Time CreatedAt;
  std::vector<std::string> Acl;  // filled from the role's rules; not stored

  static constexpr const char* kTypeName = "types.User";
  /// "email (id=7)", also when the e-mail is empty.
  std::string String() const;
  static void Describe(rec::Record<User>& r);
};

/// The claims signed into an access token.
struct UserClaim {
  std::string Email;
  static void Describe(rec::Record<UserClaim>& r);
};

/// The client configuration reply.
struct AppConfig {
  std::int64_t PasswordMinLength = 0;
  std::int64_t PasswordMaxLength = 0;
  std::int64_t AvatarMaxSizeKB = 0;
  std::string Version;
  static void Describe(rec::Record<AppConfig>& r);
};

/// A paging request body.
struct Pagination {
  int Page = 0;
  int Limit = 0;
  std::string SortBy;
  std::string SortDir;
  static void Describe(rec::Record<Pagination>& r);
};

}  // namespace types
