#include <gtest/gtest.h>

#include "web/path.hpp"

namespace web {
namespace {

TEST(NormalizePath, OneFormForEverySpelling) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"/", "/"},
      {"/api/user/admin/list", "/api/user/admin/list"},
      {"//api/user/admin/list", "/api/user/admin/list"},
      {"/api//user///admin/list", "/api/user/admin/list"},
      {"/./api/user/admin/list", "/api/user/admin/list"},
      {"/api/./user/admin/list", "/api/user/admin/list"},
      {"/api/x/../user/admin/list", "/api/user/admin/list"},
      {"/api/x/%2e%2e/user/admin/list", "/api/user/admin/list"},
      {"/api/x/%2E./user/admin/list", "/api/user/admin/list"},
      {"/%61pi/user/admin/list", "/api/user/admin/list"},
      {"/../../api/roles", "/api/roles"},
      {"/api/roles/..", "/api/"},
      {"/api/roles/.", "/api/roles/"},
      {"/api/roles/", "/api/roles/"},
      {"/api/roles//", "/api/roles/"},
      {"//", "/"},
      {"/..", "/"},
      {"/API/Roles", "/API/Roles"},
      {"/a%20b/%25/caf%C3%A9", "/a b/%/caf\xC3\xA9"},
      {"/a\\b", "/a\\b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto got = NormalizePath(tc.raw);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(NormalizePath, RefusesWhatHasNoOneForm) {
  struct Case {
    std::string raw, reason;
  } cases[] = {
      {"", "path must start with '/'"},
      {"api/roles", "path must start with '/'"},
      {"/api%2Froles", "encoded '/' in path"},
      {"/api%2froles", "encoded '/' in path"},
      {"/api/%00", "control character in path"},
      {std::string("/api/\0x", 7), "control character in path"},
      {"/api/%0d%0aX-Injected:1", "control character in path"},
      {"/api/%7F", "control character in path"},
      {"/api/%", "malformed percent-escape in path"},
      {"/api/%4", "malformed percent-escape in path"},
      {"/api/%zz", "malformed percent-escape in path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto got = NormalizePath(tc.raw);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), tc.reason);
  }
}

}  // namespace
}  // namespace web
