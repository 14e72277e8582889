// Upload tokens: round trip, tampering, malformed forms and expiry.

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "mcp/upload/token.hpp"

namespace mcp::upload {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

class UploadToken : public ::testing::Test {
 protected:
  Claims claims_{.APIKeyID = 42,
                 .Filename = "chart.png",
                 .Ext = ".png",
                 .Scope = "whiteboard",
                 .Nonce = "00112233aabbccdd",
                 .Expires = global::Time::FromSys(std::chrono::system_clock::from_time_t(1'700'000'300))};
  clk::Fake clock_{std::chrono::system_clock::from_time_t(1'700'000'000)};

  std::string Token() {
    auto t = Sign(claims_, kKey);
    EXPECT_TRUE(t.ok());
    return *t;
  }
};

TEST_F(UploadToken, RoundTripsOnlyUnderItsKey) {
  std::string token = Token();
  auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.size() - dot - 1, 43u);
  EXPECT_EQ(token.find('='), std::string::npos);
  auto back = Verify(token, kKey, clock_);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, claims_);
  auto other = Verify(token, "another key", clock_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "signature mismatch");
}

TEST_F(UploadToken, PayloadHoldsTheShortKeysAndLeavesAnEmptyScopeOut) {
  claims_.Scope.clear();
  claims_.Expires = global::Time::FromSys(std::chrono::system_clock::from_time_t(1'700'000'300) +
                                          std::chrono::milliseconds(250));
  std::string token = Token();
  auto json = codec::Base64Decode(token.substr(0, token.find('.')), codec::kRawURLEncoding);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"k":42,"f":"chart.png","e":".png","n":"00112233aabbccdd","x":"2023-11-14T22:18:20.25Z"})");
  auto back = Verify(token, kKey, clock_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Scope, "");
  EXPECT_EQ(*back, claims_);
}

TEST_F(UploadToken, RefusesTamperedAndMalformedTokens) {
  std::string token = Token();
  auto dot = token.find('.');
  std::string tampered = token;
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token, want;
    bool prefix = false;
  } cases[] = {
      {"no dot", "abc", "malformed token"},
      {"leading dot", "." + token.substr(dot + 1), "malformed token"},
      {"trailing dot", token.substr(0, dot + 1), "malformed token"},
      {"payload changed", tampered, "signature mismatch"},
      {"second dot", token + ".x", "decode signature: ", true},
      {"signature not base64", token.substr(0, dot + 1) + "!!!!", "decode signature: ", true},
      {"padding on the signature", token + "=", "decode signature: ", true},
      {"padding on the payload", token.substr(0, dot) + "=" + token.substr(dot), "signature mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Verify(tc.token, kKey, clock_);
    ASSERT_FALSE(res.ok());
    if (tc.prefix) {
      EXPECT_EQ(res.error().Text().rfind(tc.want, 0), 0u) << res.error().Text();
    } else {
      EXPECT_EQ(res.error().Text(), tc.want);
    }
  }
}

TEST_F(UploadToken, SignedButUnreadablePayloadIsRefusedAfterTheSignature) {
  std::string payload = codec::Base64Encode("not json", codec::kRawURLEncoding);
  std::string token = payload + "." + codec::Base64Encode(crypto::HmacSha256(kKey, payload), codec::kRawURLEncoding);
  auto res = Verify(token, kKey, clock_);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text().rfind("unmarshal claims: ", 0), 0u) << res.error().Text();
}

TEST_F(UploadToken, ValidAtItsExpiryInstantOnly) {
  std::string token = Token();
  clock_.Set(std::chrono::system_clock::from_time_t(1'700'000'300));
  EXPECT_TRUE(Verify(token, kKey, clock_).ok());
  clock_.Advance(std::chrono::nanoseconds(1));
  auto late = Verify(token, kKey, clock_);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "token expired");
}

}  // namespace
}  // namespace mcp::upload
