#include "apps/chat/message_crypto.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstddef>

#include "apps/chat/identity_crypto.hpp"
#include "codec/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "crypto/kex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "global/json_valid.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

using global::Error;

// A member's text as a string: the inner bytes of a string without escapes,
// else the parsed string; "" for a value of another type.
std::string TextOf(std::string_view written) {
  if (written.size() < 2 || written.front() != '"') return {};
  const std::string_view inner = written.substr(1, written.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = json::Parse(written);
  return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
}

// A member's number as a 64-bit integer, 0 for a value of another type.
std::int64_t IntOf(std::string_view written) {
  if (written.empty() || !(written.front() == '-' || (written.front() >= '0' && written.front() <= '9'))) return 0;
  std::int64_t n = 0;
  const auto r = std::from_chars(written.data(), written.data() + written.size(), n);
  if (r.ec == std::errc() && r.ptr == written.data() + written.size()) return n;
  auto v = json::Parse(written);
  if (!v.ok() || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  const double d = v->get<double>();
  return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
}

}  // namespace

void SignedPayload::Describe(rec::Record<SignedPayload>& r) {
  r.Name("chat.signedPayload");
  r.Field("Kind", &SignedPayload::Kind).Json("kind");
  r.Field("Body", &SignedPayload::Body).Json("body");
  r.Field("Sender", &SignedPayload::Sender).Json("sender");
  r.Field("Seq", &SignedPayload::Seq).Json("seq");
  r.Field("SentAt", &SignedPayload::SentAt).Json("sentAt");
}

global::Result<std::string> BuildSignedPayload(std::string_view kind, std::string_view body,
                                               std::string_view sender, std::int64_t seq) {
  // One JSON value, checked in one pass that builds nothing; the record
  // around it adds a level, and what is sent must stay readable.
  if (!json::Valid(body, json::kMaxDepth - 1)) {
    return global::Errorf("marshal signed payload: %w", Error::New("body is not valid JSON"));
  }
  SignedPayload p{.Kind = std::string(kind),
                  .Body = json::Raw{std::string(body)},
                  .Sender = std::string(sender),
                  .Seq = seq,
                  .SentAt = global::Time::Now().UTC().Format("2006-01-02T15:04:05Z")};
  return rec::ToJSON(p);
}

global::Result<std::string> EncryptWithChannelKey(std::string_view key, std::string_view plaintext) {
  if (key.size() != crypto::kAes256KeySize) return global::Errorf("create cipher: %w", Error::New("invalid key size"));
  std::string nonce(crypto::kGcmNonceSize, '\0');
  if (!crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()))) {
    return global::Errorf("generate nonce: %w", Error::New("random source unavailable"));
  }
  auto sealed = crypto::Aes256GcmSeal(key, nonce, plaintext);
  if (!sealed) return global::Errorf("create gcm: %w", Error::New("seal failed"));
  nonce += *sealed;
  return codec::Base64Encode(nonce, codec::kStdEncoding);
}

global::Result<std::string> DecryptWithChannelKey(std::string_view key, std::string_view payload) {
  auto raw = codec::Base64Decode(payload, codec::kStdEncoding);
  if (!raw.ok()) return global::Errorf("decode base64: %w", raw.error());
  if (key.size() != crypto::kAes256KeySize) return global::Errorf("create cipher: %w", Error::New("invalid key size"));
  if (raw->size() < crypto::kGcmNonceSize) return Error::New("ciphertext too short");
  const std::string_view bytes = *raw;
  auto plain = crypto::Aes256GcmOpen(key, bytes.substr(0, crypto::kGcmNonceSize), bytes.substr(crypto::kGcmNonceSize));
  if (!plain) return global::Errorf("decrypt: %w", Error::New("message authentication failed"));
  return *plain;
}

global::Result<std::string> SignAndEncrypt(std::string_view kind, std::string_view body, std::string_view sender,
                                           std::int64_t seq, std::string_view ed25519_private,
                                           std::string_view key) {
  auto signed_json = BuildSignedPayload(kind, body, sender, seq);
  if (!signed_json.ok()) return signed_json.error();
  // The bundle's private key is seed | public key; signing needs the seed.
  if (ed25519_private.size() != 64) return Error::New("sign payload: ed25519 private key wrong size");
  std::string plaintext = crypto::Ed25519Sign(ed25519_private.substr(0, 32), *signed_json);
  if (plaintext.size() != kSignatureSize) return Error::New("sign payload: signing failed");
  plaintext += *signed_json;
  return EncryptWithChannelKey(key, plaintext);
}

global::Result<SignedPayload> DecryptAndVerify(std::string_view payload, std::string_view key,
                                               std::string_view sender_pubkey) {
  auto plain = DecryptWithChannelKey(key, payload);
  if (!plain.ok()) return global::Errorf("decrypt payload: %w", plain.error());
  if (plain->size() < kSignatureSize) return Error::New("payload too short for signature");
  auto pub = ParseEd25519Pubkey(sender_pubkey);
  if (!pub.ok()) return global::Errorf("parse sender pubkey: %w", pub.error());
  const std::string_view bytes = *plain;
  const std::string_view signed_json = bytes.substr(kSignatureSize);
  if (!crypto::Ed25519Verify(*pub, signed_json, bytes.substr(0, kSignatureSize))) {
    return Error::New("signature verification failed");
  }
  // One pass that checks the record and hands over its members as written;
  // the body is kept as the text it was signed as. Of a repeated member the
  // last counts, as a parsed object keeps it; one of another type reads as
  // empty.
  SignedPayload out;
  const json::MemberVisitor read = [&out](std::string_view name, std::string_view value) {
    const std::string key = TextOf(name);
    if (key == "kind") out.Kind = TextOf(value);
    else if (key == "sender") out.Sender = TextOf(value);
    else if (key == "sentAt") out.SentAt = TextOf(value);
    else if (key == "seq") out.Seq = IntOf(value);
    else if (key == "body") out.Body = json::Raw{std::string(value)};
  };
  if (!json::ValidObject(signed_json, read)) {
    if (json::Valid(signed_json)) return global::Errorf("unmarshal payload: %w", Error::New("not a JSON object"));
    return global::Errorf("unmarshal payload: %w", Error::New("invalid JSON"));
  }
  return out;
}

global::Result<std::string> HexDecodeChannelKey(std::string_view hex) {
  auto raw = crypto::HexDecode(hex);
  if (!raw) return global::Errorf("decode channel key: %w", Error::New("invalid hex"));
  if (raw->size() != kChannelKeySize) {
    const std::size_t n = raw->size();
    OPENSSL_cleanse(raw->data(), raw->size());
    return global::Errorf("channel key wrong size: %d", n);
  }
  return *raw;
}

}  // namespace chat
