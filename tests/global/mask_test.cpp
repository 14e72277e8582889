#include "global/mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global/generic.hpp"

namespace global {
namespace {

TEST(MaskDSN, HidesPasswordsOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"key case kept", "host=db PASSWORD=s3cr3t user=app", "host=db PASSWORD=**** user=app"},
      {"mixed case key at end", "user=app Password=p@ss;word", "user=app Password=****"},
      {"every pair", "password=a password=b", "password=**** password=****"},
      {"url form", "postgres://app:s3cr3t@db.local:5432/main?sslmode=disable",
       "postgres://app:****@db.local:5432/main?sslmode=disable"},
      {"url with @ in password", "postgres://app:p@ss@db/main", "postgres://app:****@db/main"},
      {"url without password", "postgres://app@db/main", "postgres://app@db/main"},
      {"url without user", "postgres://db:5432/main", "postgres://db:5432/main"},
      {"no password", "host=db user=app dbname=main", "host=db user=app dbname=main"},
      {"sqlite path", "file:/data/main.db?_busy_timeout=5000", "file:/data/main.db?_busy_timeout=5000"},
      {"empty password value kept", "password= host=db", "password= host=db"},
      {"quoted value with blanks", "host=db password='a b\\' c' user=app", "host=db password=**** user=app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskDSN(c.in), c.want);
  }
}

TEST(IsMaskedString, OnlyTheExactMask) {
  EXPECT_TRUE(IsMaskedString("********"));
  EXPECT_FALSE(IsMaskedString("*******"));
  EXPECT_FALSE(IsMaskedString("********* "));
  EXPECT_FALSE(IsMaskedString(""));
}

TEST(GenericHelpers, ContainsAnyAndIfThen) {
  const std::vector<std::string> roles{"admin", "viewer"};
  EXPECT_TRUE(ContainsAny(roles, std::string("guest"), std::string("viewer")));
  EXPECT_FALSE(ContainsAny(roles, std::string("guest")));
  EXPECT_FALSE(ContainsAny(std::vector<int>{}, 1, 2));
  EXPECT_TRUE(ContainsAny(std::vector<int>{3, 4}, 4));
  EXPECT_EQ(IfThen(true, 1, 2), 1);
  EXPECT_EQ(IfThen(false, std::string("a"), std::string("b")), "b");
}

}  // namespace
}  // namespace global
