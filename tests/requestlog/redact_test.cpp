#include "requestlog/internal/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using requestlog::internal::BodyWithheld;
using requestlog::internal::kWithheldBody;
using requestlog::internal::RedactURLs;
using requestlog::internal::SafeBody;
using requestlog::internal::SafeHeaderValue;

bool SealedForTest(std::string_view full_key) {
  return full_key == "app.letsencrypt.cloudflareApiKey" || full_key == "plugins.repoCredentials";
}

TEST(RequestLogRedact, CredentialRoutesHaveTheirBodiesWithheld) {
  struct Case {
    std::string path;
    bool withheld;
  } cases[] = {
      {"/crumb", true},
      {"/signup/email", true},
      {"/signin/email", true},
      {"/2fa/signin", true},
      {"/api/2fa/setup", true},
      {"/api/2fa/enable", true},
      {"/api/password/change", true},
      {"/password/reset", true},
      {"/api/password/recovery-codes/reset", true},
      {"/api/extapi_keys/save", true},
      {"/api/extapi_keys/regenerate", true},
      {"/api/mcp/keys/save", true},
      {"/api/mcp/keys/regenerate", true},
      {"/api/settings", false},
      {"/api/signups", false},
      {"/public/signup/email", false},
      {"/api/mcp/tools", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(BodyWithheld(tc.path), tc.withheld);
  }
  EXPECT_EQ(SafeBody("/signup/email", "application/json",
                     R"({"result":true,"data":{"recoveryCodes":["abcd-efgh","ijkl-mnop"]}})", SealedForTest),
            kWithheldBody);
  EXPECT_EQ(SafeBody("/api/2fa/enable", "application/json", R"({"result":true,"data":["abcd-efgh"]})",
                     SealedForTest),
            kWithheldBody);
}

TEST(RequestLogRedact, BodiesLoseSealedSettingValuesSecretMembersAndURLSecrets) {
  struct Case {
    std::string name, content_type, body, want;
  } cases[] = {
      {"sealed setting value, key spelled without its app",
       "application/json",
       R"([{"key":"letsencrypt.cloudflareApiKey","value":"cf-secret","type":"string","appId":"app"},)"
       R"({"key":"theme","value":"dark","type":"string","appId":"app"}])",
       R"([{"appId":"app","key":"********","type":"string","value":"********"},)"
       R"({"appId":"app","key":"********","type":"string","value":"dark"}])"},
      {"sealed setting value, key spelled with its app",
       "application/json",
       R"([{"key":"app.letsencrypt.cloudflareApiKey","value":"cf-secret","type":"string","appId":"app"}])",
       R"([{"appId":"app","key":"********","type":"string","value":"********"}])"},
      {"sealed map setting",
       "application/json",
       R"({"key":"repoCredentials","appId":"plugins","value":{"https://r.example":"s3"}})",
       R"({"appId":"plugins","key":"********","value":"********"})"},
      {"URL inside a JSON text",
       "application/json",
       R"({"link":"see https://h.example/cb?token=tok-1&x=1 now","n":1})",
       R"({"link":"see https://h.example/cb?token=********&x=1 now","n":1})"},
      {"otpauth URL as a member",
       "application/json",
       R"({"qr":"otpauth://totp/B:ann?algorithm=SHA1&issuer=B&secret=JBSWY3DP"})",
       R"({"qr":"otpauth://totp/B:ann?algorithm=SHA1&issuer=B&secret=********"})"},
      {"URL password",
       "application/json",
       R"({"dsn":"postgres://u:pw-1@db/x"})",
       R"({"dsn":"postgres://u:********@db/x"})"},
      {"nothing to hide keeps the bytes",
       "application/json",
       "{ \"a\" : 1,  \"url\": \"https://h.example/x?page=2\" }",
       "{ \"a\" : 1,  \"url\": \"https://h.example/x?page=2\" }"},
      {"form value holding a URL",
       "application/x-www-form-urlencoded",
       "a=1&next=https%3A%2F%2Fh.example%2F%3Fapi_key%3Dk-1&password=p",
       "a=1&next=https://h.example/?api_key=********&password=********"},
      {"plain text",
       "text/plain",
       "go to http://h.example/a?access_token=t-1&b=2, then ftp://x",
       "go to http://h.example/a?access_token=********&b=2, then ftp://x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SafeBody("/api/settings", tc.content_type, tc.body, SealedForTest), tc.want);
  }
}

TEST(RequestLogRedact, HeaderValuesLoseCredentialsAndURLSecrets) {
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"Authorization", "Bearer abc", "********"},
      {"X-Api-Key", "abc", "********"},
      {"Referer", "http://h.example/a?api_key=k-1&b=1", "http://h.example/a?api_key=********&b=1"},
      {"X-Callback", "https://h.example/cb?access_token=t-1", "https://h.example/cb?access_token=********"},
      {"Accept", "text/html, application/json", "text/html, application/json"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SafeHeaderValue(tc.name, tc.value), tc.want);
  }
  EXPECT_EQ(RedactURLs("a://b 1://c ://d"), "a://b 1://c ://d") << "a scheme starts with a letter";
}

}  // namespace

namespace {

// What an entry holds of a body: the head of a text body, masked before it
// is cut, and only the size of anything else.
TEST(RequestLogRedact, BodiesAreBoundedAndOnlyTextIsWritten) {
  using requestlog::internal::LoggedBody;
  using requestlog::internal::UnloggedBody;
  const std::string long_secret = R"({"password":"pw-secret-4711","blob":")" + std::string(100, 'b') + R"("})";
  struct Case {
    std::string name;
    std::string path, type, body;
    std::size_t cap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short text as it is", "/api/x", "application/json", R"({"a":1})", 64, R"({"a":1})"},
      {"secret member masked, then cut", "/api/x", "application/json", long_secret, 40,
       std::string(R"({"blob":")") + std::string(31, 'b') + "\n[cut: 40 of 133 bytes logged]"},
      {"cut backs off to a character boundary", "/api/x", "text/plain", "ab\xc3\xa9" "cd", 3,
       "ab\n[cut: 2 of 6 bytes logged]"},
      {"multipart by its size", "/api/x", "multipart/form-data; boundary=X", "--X\r\nfile-bytes\r\n--X--", 4096,
       "[not logged: multipart body, 22 bytes]"},
      {"binary type by its size", "/api/x", "application/octet-stream", "plain-looking", 4096,
       "[not logged: binary body, 13 bytes]"},
      {"NUL byte by its size", "/api/x", "text/plain", std::string("a\0b", 3), 4096,
       "[not logged: binary body, 3 bytes]"},
      {"invalid UTF-8 by its size", "/api/x", "", "a\xff", 4096, "[not logged: binary body, 2 bytes]"},
      {"credential route withheld", "/signin/email", "application/json", long_secret, 4096,
       std::string(requestlog::internal::kWithheldBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoggedBody(c.path, c.type, c.body, SealedForTest, c.cap), c.want);
  }
  EXPECT_EQ(UnloggedBody("/api/x", "image/png", 5 << 20), "[not logged: binary body, 5242880 bytes]");
}

}  // namespace
