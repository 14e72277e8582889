#include "session/secure_cookie.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include "codec/base64.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "crypto/kex.hpp"
#include "crypto/random.hpp"

namespace session {

namespace {

constexpr std::size_t kIVSize = crypto::kCtrIVSize;

const global::Error kTooLong = global::Error::New("securecookie: the value is too long");
const global::Error kInvalid = global::Error::New("securecookie: the value is not valid");
const global::Error kExpired = global::Error::New("securecookie: expired timestamp");

// CTR mode is its own inverse, so one function both encrypts and decrypts.
global::Result<std::string> AesCtr(std::string_view key, std::string_view iv, std::string_view in) {
  auto out = crypto::Aes256Ctr(key, iv, in);
  if (!out) return global::Error::New("securecookie: cipher failed");
  return std::move(*out);
}

// Tells codecs apart for the values decoded per thread: each has its own
// keys, and a new one may take a freed one's address.
std::atomic<std::uint64_t> next_codec{1};

// The last values this thread decoded: a browser sends the same cookie with
// every request, and a repeat then costs one compare instead of two
// decodes, a MAC and the cipher. The creation time is kept, so the age is
// still judged at every use.
struct Decoded {
  std::uint64_t codec = 0;
  std::string name, text, value;
  std::int64_t created = 0;
};
struct DecodedCookies {
  static constexpr std::size_t kEntries = 8;
  std::array<Decoded, kEntries> entries;
  std::size_t next = 0;
};
DecodedCookies& Seen() {
  thread_local DecodedCookies seen;
  return seen;
}

}  // namespace

SecureCookie::SecureCookie(std::string hash_key, std::string block_key, const clk::Clock& clock,
                           std::chrono::seconds max_age)
    : hash_key_(std::move(hash_key)),
      block_key_(std::move(block_key)),
      clock_(clock),
      max_age_(max_age),
      id_(next_codec.fetch_add(1)) {}

global::Error SecureCookie::CheckKeys() const {
  if (hash_key_.empty()) return global::Error::New("securecookie: hash key is not set");
  if (block_key_.size() != 32) return global::Error::New("securecookie: block key is not set");
  return {};
}

global::Result<std::string> SecureCookie::Encode(std::string_view name, std::string_view value) const {
  if (auto err = CheckKeys()) return err;
  // The thread's generator: a cookie issued per anonymous request costs no
  // system call for its IV.
  std::string iv_bytes(kIVSize, '\0');
  if (!crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(iv_bytes.data()), kIVSize))) {
    return global::Error::New("securecookie: no random bytes for the IV");
  }
  auto ct = AesCtr(block_key_, iv_bytes, value);
  if (!ct.ok()) return ct.error();
  std::string body = codec::Base64Encode(iv_bytes + *ct, codec::kRawURLEncoding);
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::string signed_part = std::to_string(now) + "|" + body;
  std::string mac = crypto::HmacSha256(hash_key_, std::string(name) + "|" + signed_part);
  std::string out = codec::Base64Encode(signed_part + "|" + mac, codec::kRawURLEncoding);
  if (out.size() > kMaxLength) return kTooLong;
  return out;
}

global::Result<std::string> SecureCookie::Decode(std::string_view name, std::string_view text) const {
  if (auto err = CheckKeys()) return err;
  if (text.size() > kMaxLength) return kTooLong;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  DecodedCookies& seen = Seen();
  for (const Decoded& d : seen.entries) {
    if (d.codec == id_ && d.name == name && d.text == text) {
      if (d.created < now - max_age_.count()) return kExpired;
      return d.value;
    }
  }
  auto raw = codec::Base64Decode(text, codec::kRawURLEncoding);
  if (!raw.ok()) return kInvalid;
  std::string_view r = *raw;
  // "<time>|<body>|<mac>"; the MAC is binary and may itself hold '|'.
  auto p1 = r.find('|');
  if (p1 == std::string_view::npos) return kInvalid;
  auto p2 = r.find('|', p1 + 1);
  if (p2 == std::string_view::npos) return kInvalid;
  std::string_view signed_part = r.substr(0, p2);
  std::string_view mac = r.substr(p2 + 1);
  std::string want = crypto::HmacSha256(hash_key_, std::string(name) + "|" + std::string(signed_part));
  if (!crypto::ConstantTimeEqual(mac, want)) return kInvalid;

  std::string_view ts_text = r.substr(0, p1);
  std::int64_t ts = 0;
  auto [ptr, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
  if (ec != std::errc() || ptr != ts_text.data() + ts_text.size()) return kInvalid;
  if (ts < now - max_age_.count()) return kExpired;

  auto body = codec::Base64Decode(r.substr(p1 + 1, p2 - p1 - 1), codec::kRawURLEncoding);
  if (!body.ok() || body->size() < kIVSize) return kInvalid;
  auto value = AesCtr(block_key_, std::string_view(*body).substr(0, kIVSize), std::string_view(*body).substr(kIVSize));
  if (!value.ok()) return value;
  Decoded& slot = seen.entries[seen.next];
  seen.next = (seen.next + 1) % DecodedCookies::kEntries;
  slot.codec = id_;
  slot.name.assign(name);
  slot.text.assign(text);
  slot.value = *value;
  slot.created = ts;
  return value;
}

}  // namespace session
