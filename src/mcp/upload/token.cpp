#include "mcp/upload/token.hpp"

#include "codec/base64.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"

namespace mcp::upload {

void Claims::Describe(rec::Record<Claims>& r) {
  r.Name("upload.Claims");
  r.Field("APIKeyID", &Claims::APIKeyID).Json("k");
  r.Field("Filename", &Claims::Filename).Json("f");
  r.Field("Ext", &Claims::Ext).Json("e");
  r.Field("Scope", &Claims::Scope).Json("s").OmitEmpty();
  r.Field("Nonce", &Claims::Nonce).Json("n");
  r.Field("Expires", &Claims::Expires).Json("x");
}

global::Result<std::string> Sign(const Claims& claims, std::string_view key) {
  std::string json;
  try {
    json = rec::ToJSON(claims);
  } catch (const std::exception& e) {
    return global::Errorf("marshal claims: %w", global::Error::New(e.what()));
  }
  std::string payload = codec::Base64Encode(json, codec::kRawURLEncoding);
  std::string mac = crypto::HmacSha256(key, payload);
  return payload + "." + codec::Base64Encode(mac, codec::kRawURLEncoding);
}

global::Result<Claims> Verify(std::string_view token, std::string_view key, const clk::Clock& clock) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot == token.size() - 1) {
    return global::Error::New("malformed token");
  }
  std::string_view payload = token.substr(0, dot);
  std::string expected = crypto::HmacSha256(key, payload);
  auto sig = codec::Base64Decode(token.substr(dot + 1), codec::kRawURLEncoding);
  if (!sig.ok()) return global::Errorf("decode signature: %w", sig.error());
  if (!crypto::ConstantTimeEqual(*sig, expected)) return global::Error::New("signature mismatch");
  auto json = codec::Base64Decode(payload, codec::kRawURLEncoding);
  if (!json.ok()) return global::Errorf("decode payload: %w", json.error());
  Claims claims;
  if (auto err = rec::FromJSON(*json, claims); err) return global::Errorf("unmarshal claims: %w", err);
  if (global::Time::FromSys(clock.Now()).After(claims.Expires)) return global::Error::New("token expired");
  return claims;
}

}  // namespace mcp::upload
