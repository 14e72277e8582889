#include "enc/age.hpp"

#include <algorithm>
#include <sstream>

#include "crypto/compare.hpp"
#include "enc/internal/base64.hpp"
#include "enc/internal/bech32.hpp"
#include "enc/internal/crypto.hpp"
#include "global/format.hpp"

namespace enc::age {
namespace {

using global::Error;
using global::Errorf;
using internal::ByteView;
using internal::Bytes;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "AGE-SECRET-KEY-";
constexpr std::size_t kColumns = 64;            // Base64 characters per stanza body line
constexpr std::size_t kMaxHeaderSize = 1 << 20;  // refuse larger headers from outside
constexpr std::size_t kMaxLineSize = 4096;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kSealedChunkSize = kChunkSize + internal::kAeadTagSize;
constexpr std::uint8_t kZeroNonce[internal::kChaChaNonceSize] = {};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- header text ----

// The label followed by the stanza's salt.
Bytes ScryptSalt(ByteView salt) {
  Bytes out(kScryptLabel.size() + salt.size());
  std::copy(kScryptLabel.begin(), kScryptLabel.end(), out.begin());
  std::copy(salt.begin(), salt.end(), out.begin() + static_cast<std::ptrdiff_t>(kScryptLabel.size()));
  return out;
}

bool IsArgChar(char c) { return c >= 33 && c <= 126; }

void WriteStanza(std::string& out, const Stanza& s) {
  out += "-> ";
  out += s.type;
  for (const auto& a : s.args) {
    out += ' ';
    out += a;
  }
  out += '\n';
  const std::string body = internal::Base64RawEncode(s.body);
  // Full lines of 64 characters, then a final shorter (possibly empty) line.
  std::size_t i = 0;
  for (; i + kColumns <= body.size(); i += kColumns) {
    out.append(body, i, kColumns);
    out += '\n';
  }
  out.append(body, i, std::string::npos);
  out += '\n';
}

// Reads header lines from a stream, keeping the raw bytes for the MAC.
class HeaderReader {
 public:
  explicit HeaderReader(std::istream& in) : in_(in) {}

  // One line without its "\n"; fails at end of input or on an overlong line.
  global::Result<std::string> Line() {
    std::string line;
    for (;;) {
      const int c = in_.get();
      if (c == std::char_traits<char>::eof()) {
        return Error::New(line.empty() && raw_.empty() ? "empty input" : "unexpected end of header");
      }
      raw_ += static_cast<char>(c);
      if (raw_.size() > kMaxHeaderSize) return Error::New("header too large");
      if (c == '\n') return line;
      if (line.size() >= kMaxLineSize) return Error::New("header line too long");
      line += static_cast<char>(c);
    }
  }

  const std::string& Raw() const { return raw_; }

 private:
  std::istream& in_;
  std::string raw_;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac_input;  // the header up to and including "---"
  Bytes mac;
};

Error ParseArgs(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = text.find(' ', start);
    const std::string_view arg = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (arg.empty()) return Error::New("malformed stanza opening line");
    if (!std::all_of(arg.begin(), arg.end(), IsArgChar)) return Error::New("malformed stanza opening line");
    out.emplace_back(arg);
    if (sp == std::string_view::npos) return {};
    start = sp + 1;
  }
}

global::Result<Header> ReadHeader(std::istream& in) {
  HeaderReader r(in);
  auto version = r.Line();
  if (!version.ok()) return version.error();
  // Input that is not an age file may be a secret stored in clear: never
  // repeat it in the error.
  if (*version != kVersionLine) return Error::New("unexpected intro");
  Header h;
  for (;;) {
    auto line = r.Line();
    if (!line.ok()) return line.error();
    std::string_view l = *line;
    if (l.starts_with("--- ")) {
      h.mac_input = r.Raw().substr(0, r.Raw().size() - l.size() - 1 + 3);
      auto mac = internal::Base64RawDecodeStrict(l.substr(4));
      if (!mac.ok() || mac->size() != 32) return Error::New("malformed closing line");
      h.mac = std::move(*mac);
      break;
    }
    if (!l.starts_with("-> ")) return Error::New("malformed stanza opening line");
    Stanza s;
    std::vector<std::string> args;
    if (Error err = ParseArgs(l.substr(3), args)) return err;
    s.type = std::move(args.front());
    s.args.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
    for (;;) {
      auto body_line = r.Line();
      if (!body_line.ok()) return body_line.error();
      if (body_line->size() > kColumns) return Error::New("malformed body line: too long");
      auto bytes = internal::Base64RawDecodeStrict(*body_line);
      if (!bytes.ok()) return Errorf("malformed body line: %v", bytes.error());
      s.body.insert(s.body.end(), bytes->begin(), bytes->end());
      if (body_line->size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
  if (h.stanzas.empty()) return Error::New("no recipients");
  return h;
}

// ---- keys shared by both directions ----

global::Result<std::array<std::uint8_t, 32>> HeaderMac(const FileKey& key, std::string_view mac_input) {
  auto hmac_key = internal::HkdfSha256(key.bytes(), {}, "header", 32);
  if (!hmac_key.ok()) return hmac_key.error();
  return internal::HmacSha256(hmac_key->span(),
                              ByteView(reinterpret_cast<const std::uint8_t*>(mac_input.data()), mac_input.size()));
}

global::Result<std::array<std::uint8_t, 32>> PayloadKey(const FileKey& key, ByteView nonce) {
  auto k = internal::HkdfSha256(key.bytes(), nonce, "payload", 32);
  if (!k.ok()) return k.error();
  std::array<std::uint8_t, 32> out{};
  std::copy(k->data(), k->data() + 32, out.begin());
  return out;
}

void ChunkNonce(std::uint64_t counter, bool last, std::uint8_t (&nonce)[internal::kChaChaNonceSize]) {
  // 11-byte big-endian counter, then the last-chunk flag.
  std::fill(std::begin(nonce), std::end(nonce), 0);
  for (int i = 10; i >= 3; --i) {
    nonce[i] = static_cast<std::uint8_t>(counter);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
}

// Reads as many bytes as are available up to `n`; fails only on a stream error.
global::Result<std::size_t> ReadUpTo(std::istream& in, std::uint8_t* buf, std::size_t n) {
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (in.bad()) return Error::New("failed to read input");
  return got;
}

bool AtEnd(std::istream& in) {
  if (in.eof()) return true;
  return in.peek() == std::char_traits<char>::eof();
}

int ParseWorkFactor(std::string_view s) {
  // Decimal without leading zeros, as the format requires; -1 when malformed.
  if (s.empty() || s.size() > 2 || s[0] == '0') return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

FileKey::~FileKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// ---- X25519 ----

global::Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  // A secret key given by mistake must not be echoed into an error message.
  if (Upper(std::string(text.substr(0, kIdentityHrp.size()))) == kIdentityHrp) {
    return Error::New("malformed recipient: a secret key was given where a recipient was expected");
  }
  auto decoded = internal::Bech32Decode(text);
  if (!decoded.ok()) return Errorf("malformed recipient %q: %v", text, decoded.error());
  if (decoded->hrp != kRecipientHrp) return Errorf("malformed recipient %q: invalid type %q", text, decoded->hrp);
  if (decoded->bytes.size() != 32) return Errorf("malformed recipient %q: invalid key length", text);
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->bytes.begin(), decoded->bytes.end(), key.begin());
  return X25519Recipient(key);
}

std::string X25519Recipient::String() const {
  // Encoding 32 bytes under a fixed, valid prefix cannot fail.
  return internal::Bech32Encode(kRecipientHrp, public_key_).value();
}

global::Result<std::vector<Stanza>> X25519Recipient::Wrap(const FileKey& key) const {
  internal::SecretBytes ephemeral(32);
  if (Error err = internal::RandomBytes(ephemeral.span())) return err;
  auto share = internal::X25519Public(ephemeral.span());
  if (!share.ok()) return share.error();
  auto shared = internal::X25519(ephemeral.span(), public_key_);
  if (!shared.ok()) return shared.error();
  auto wrap_key = internal::HkdfSha256(shared->span(), Concat(*share, public_key_), kX25519Label, 32);
  if (!wrap_key.ok()) return wrap_key.error();
  Stanza s;
  s.type = "X25519";
  s.args.push_back(internal::Base64RawEncode(*share));
  if (Error err = internal::ChaChaSeal(wrap_key->span(), kZeroNonce, key.bytes(), s.body)) return err;
  return std::vector<Stanza>{std::move(s)};
}

X25519Identity::~X25519Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

global::Result<X25519Identity> X25519Identity::FromSecret(const std::array<std::uint8_t, 32>& secret) {
  auto pub = internal::X25519Public(secret);
  if (!pub.ok()) return pub.error();
  return X25519Identity(secret, *pub);
}

global::Result<X25519Identity> X25519Identity::Generate() {
  std::array<std::uint8_t, 32> secret{};
  if (Error err = internal::RandomBytes(secret)) return err;
  auto id = FromSecret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return id;
}

global::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  // Never echo the text: it is the secret.
  auto decoded = internal::Bech32Decode(text);
  if (!decoded.ok()) return Errorf("malformed secret key: %v", decoded.error());
  struct Wipe {
    std::vector<std::uint8_t>& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{decoded->bytes};
  if (decoded->hrp != kIdentityHrp) return Error::New("malformed secret key: unknown type");
  if (decoded->bytes.size() != 32) return Error::New("malformed secret key: invalid key length");
  std::array<std::uint8_t, 32> secret{};
  std::copy(decoded->bytes.begin(), decoded->bytes.end(), secret.begin());
  auto id = FromSecret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!id.ok()) return Errorf("malformed secret key: %v", id.error());
  return id;
}

std::string X25519Identity::String() const {
  return Upper(internal::Bech32Encode(Upper(std::string(kIdentityHrp)), secret_).value());
}

global::Result<std::optional<FileKey>> X25519Identity::Unwrap(const std::vector<Stanza>& stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "X25519") continue;
    if (s.args.size() != 1) return Error::New("invalid X25519 recipient block");
    auto share = internal::Base64RawDecodeStrict(s.args[0]);
    if (!share.ok() || share->size() != 32) return Error::New("invalid X25519 recipient block");
    if (s.body.size() != 32) return Error::New("invalid X25519 recipient block");
    auto shared = internal::X25519(secret_, *share);
    if (!shared.ok()) return Errorf("invalid X25519 recipient: %v", shared.error());
    auto wrap_key = internal::HkdfSha256(shared->span(), Concat(*share, recipient_.PublicKey()), kX25519Label, 32);
    if (!wrap_key.ok()) return wrap_key.error();
    Bytes out;
    if (internal::ChaChaOpen(wrap_key->span(), kZeroNonce, s.body, out)) continue;  // meant for someone else
    FileKey key;
    std::copy(out.begin(), out.end(), key.bytes().begin());
    OPENSSL_cleanse(out.data(), out.size());
    return std::optional<FileKey>(key);
  }
  return std::optional<FileKey>();
}

// ---- scrypt ----

global::Result<ScryptRecipient> ScryptRecipient::New(std::string_view passphrase, int work_factor) {
  if (passphrase.empty()) return Error::New("passphrase can't be empty");
  if (work_factor < 1 || work_factor > 30) return Errorf("invalid scrypt work factor: %d", work_factor);
  return ScryptRecipient(passphrase, work_factor);
}

ScryptRecipient::~ScryptRecipient() { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

global::Result<std::vector<Stanza>> ScryptRecipient::Wrap(const FileKey& key) const {
  std::uint8_t salt[16];
  if (Error err = internal::RandomBytes(salt)) return err;
  const Bytes full_salt = ScryptSalt(salt);
  auto wrap_key = internal::Scrypt(passphrase_, full_salt, work_factor_, 8, 1, 32);
  if (!wrap_key.ok()) return wrap_key.error();
  Stanza s;
  s.type = "scrypt";
  s.args = {internal::Base64RawEncode(salt), std::to_string(work_factor_)};
  if (Error err = internal::ChaChaSeal(wrap_key->span(), kZeroNonce, key.bytes(), s.body)) return err;
  return std::vector<Stanza>{std::move(s)};
}

global::Result<ScryptIdentity> ScryptIdentity::New(std::string_view passphrase, int max_work_factor) {
  if (passphrase.empty()) return Error::New("passphrase can't be empty");
  if (max_work_factor < 1 || max_work_factor > 30) return Errorf("invalid scrypt work factor: %d", max_work_factor);
  return ScryptIdentity(passphrase, max_work_factor);
}

ScryptIdentity::~ScryptIdentity() { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

global::Result<std::optional<FileKey>> ScryptIdentity::Unwrap(const std::vector<Stanza>& stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != "scrypt") continue;
    if (stanzas.size() != 1) return Error::New("an scrypt recipient must be the only one");
    if (s.args.size() != 2) return Error::New("invalid scrypt recipient block");
    auto salt = internal::Base64RawDecodeStrict(s.args[0]);
    if (!salt.ok() || salt->size() != 16) return Error::New("invalid scrypt recipient block");
    const int work_factor = ParseWorkFactor(s.args[1]);
    if (work_factor < 1) return Error::New("invalid scrypt work factor");
    if (work_factor > max_work_factor_) {
      return Errorf("scrypt work factor too large: %d (max %d)", work_factor, max_work_factor_);
    }
    if (s.body.size() != 32) return Error::New("invalid scrypt recipient block");
    const Bytes full_salt = ScryptSalt(*salt);
    auto wrap_key = internal::Scrypt(passphrase_, full_salt, work_factor, 8, 1, 32);
    if (!wrap_key.ok()) return wrap_key.error();
    Bytes out;
    if (internal::ChaChaOpen(wrap_key->span(), kZeroNonce, s.body, out)) {
      return Error::New("incorrect passphrase");
    }
    FileKey key;
    std::copy(out.begin(), out.end(), key.bytes().begin());
    OPENSSL_cleanse(out.data(), out.size());
    return std::optional<FileKey>(key);
  }
  return std::optional<FileKey>();
}

// ---- files ----

Error Encrypt(std::istream& in, std::ostream& out, std::span<const Recipient* const> recipients) {
  if (recipients.empty()) return Error::New("no recipients specified");
  FileKey key;
  if (Error err = internal::RandomBytes(key.bytes())) return err;
  std::vector<Stanza> stanzas;
  for (const Recipient* r : recipients) {
    auto wrapped = r->Wrap(key);
    if (!wrapped.ok()) return Errorf("failed to wrap key: %w", wrapped.error());
    for (auto& s : *wrapped) stanzas.push_back(std::move(s));
  }
  const bool has_scrypt =
      std::any_of(stanzas.begin(), stanzas.end(), [](const Stanza& s) { return s.type == "scrypt"; });
  if (has_scrypt && stanzas.size() != 1) return Error::New("an scrypt recipient must be the only one");

  std::string header(kVersionLine);
  header += '\n';
  for (const Stanza& s : stanzas) WriteStanza(header, s);
  header += "---";
  auto mac = HeaderMac(key, header);
  if (!mac.ok()) return mac.error();
  header += ' ';
  header += internal::Base64RawEncode(*mac);
  header += '\n';

  std::uint8_t nonce[kNonceSize];
  if (Error err = internal::RandomBytes(nonce)) return err;
  auto payload_key = PayloadKey(key, nonce);
  if (!payload_key.ok()) return payload_key.error();
  struct Wipe {
    std::array<std::uint8_t, 32>& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{*payload_key};

  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(nonce), sizeof(nonce));

  Bytes plain(kChunkSize);
  Bytes sealed;
  std::uint8_t chunk_nonce[internal::kChaChaNonceSize];
  for (std::uint64_t counter = 0;; ++counter) {
    auto n = ReadUpTo(in, plain.data(), plain.size());
    if (!n.ok()) return n.error();
    // A full chunk is the last one only when nothing follows it; an empty
    // chunk is written only for an empty plaintext.
    const bool last = *n < kChunkSize || AtEnd(in);
    ChunkNonce(counter, last, chunk_nonce);
    if (Error err = internal::ChaChaSeal(*payload_key, chunk_nonce, ByteView(plain.data(), *n), sealed)) return err;
    out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    if (!out) return Error::New("failed to write output");
    if (last) break;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  out.flush();
  if (!out) return Error::New("failed to write output");
  return {};
}

global::Result<std::string> EncryptBytes(std::string_view plaintext, std::span<const Recipient* const> recipients) {
  std::istringstream in{std::string(plaintext)};
  std::ostringstream out;
  if (Error err = Encrypt(in, out, recipients)) return err;
  return std::move(out).str();
}

global::Result<Decryption> Decryption::Open(std::istream& in, std::span<const Identity* const> identities) {
  auto header = ReadHeader(in);
  if (!header.ok()) return Errorf("failed to read header: %w", header.error());
  const auto& stanzas = header->stanzas;
  if (stanzas.size() > 1 &&
      std::any_of(stanzas.begin(), stanzas.end(), [](const Stanza& s) { return s.type == "scrypt"; })) {
    return Error::New("an scrypt recipient must be the only one");
  }
  std::optional<FileKey> key;
  for (const Identity* id : identities) {
    auto unwrapped = id->Unwrap(stanzas);
    if (!unwrapped.ok()) return unwrapped.error();
    if (*unwrapped) {
      key = std::move(*unwrapped);
      break;
    }
  }
  if (!key) return Error::New("no identity matched any of the recipients");
  auto mac = HeaderMac(*key, header->mac_input);
  if (!mac.ok()) return mac.error();
  if (!crypto::ConstantTimeEqual(internal::AsText(header->mac), internal::AsText(*mac))) {
    return Error::New("bad header MAC");
  }
  std::uint8_t nonce[kNonceSize];
  auto n = ReadUpTo(in, nonce, sizeof(nonce));
  if (!n.ok()) return n.error();
  if (*n != sizeof(nonce)) return Error::New("failed to read nonce");
  auto payload_key = PayloadKey(*key, nonce);
  if (!payload_key.ok()) return payload_key.error();
  Decryption d(in, *payload_key);
  OPENSSL_cleanse(payload_key->data(), payload_key->size());
  return d;
}

Decryption::~Decryption() { OPENSSL_cleanse(payload_key_.data(), payload_key_.size()); }

template <class Sink>
Error Decryption::Run(Sink&& sink) {
  if (done_) return Error::New("payload already read");
  done_ = true;
  Bytes sealed(kSealedChunkSize);
  Bytes plain;
  std::uint8_t chunk_nonce[internal::kChaChaNonceSize];
  for (std::uint64_t counter = 0;; ++counter) {
    auto n = ReadUpTo(*in_, sealed.data(), sealed.size());
    if (!n.ok()) return n.error();
    if (*n < internal::kAeadTagSize) {
      return Error::New(counter == 0 && *n == 0 ? "unexpected EOF" : "truncated chunk");
    }
    const bool last = *n < kSealedChunkSize || AtEnd(*in_);
    ChunkNonce(counter, last, chunk_nonce);
    if (internal::ChaChaOpen(payload_key_, chunk_nonce, ByteView(sealed.data(), *n), plain)) {
      return Error::New("failed to decrypt and authenticate payload chunk");
    }
    if (last && plain.empty() && counter > 0) return Error::New("last chunk is empty, try age v1.0.0");
    if (Error err = sink(plain)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return err;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (last) return {};
  }
}

Error Decryption::WriteTo(std::ostream& out) {
  return Run([&out](const Bytes& chunk) -> Error {
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (!out) return Error::New("failed to write output");
    return {};
  });
}

global::Result<std::string> Decryption::ReadAll(std::size_t limit) {
  std::string result;
  Error err = Run([&](const Bytes& chunk) -> Error {
    if (chunk.size() > limit - result.size()) return Errorf("plaintext exceeds %d bytes", limit);
    result.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  if (err) {
    OPENSSL_cleanse(result.data(), result.size());
    return err;
  }
  return result;
}

global::Result<std::string> DecryptBytes(std::string_view file, std::span<const Identity* const> identities,
                                         std::size_t limit) {
  std::istringstream in{std::string(file)};
  auto d = Decryption::Open(in, identities);
  if (!d.ok()) return d.error();
  return d->ReadAll(limit);
}

}  // namespace enc::age
