#pragma once
// The age file format (age-encryption.org/v1): X25519 identities and
// recipients in their Bech32 texts, passphrase (scrypt) recipients, and
// encryption and decryption of whole files.
//
//   auto id = age::X25519Identity::Generate();
//   auto file = age::EncryptBytes("hello", {&id->Recipient()});
//   auto plain = age::DecryptBytes(*file, {&*id});
//
// Identities and recipients are immutable once built and may be shared by any
// number of threads. Key material is wiped when its holder is dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace enc::age {

/// Work factor (log2 of scrypt's N) used when sealing with a passphrase.
inline constexpr int kDefaultScryptWorkFactor = 18;
/// Highest work factor accepted when opening a passphrase file by default:
/// 2^20 costs about 1 GiB of memory; anything above is refused as hostile.
inline constexpr int kDefaultMaxScryptWorkFactor = 20;
/// Plaintext bytes per payload chunk.
inline constexpr std::size_t kChunkSize = 64 * 1024;

/// The 16-byte symmetric key of one file; wiped when dropped.
class FileKey {
 public:
  FileKey() = default;
  FileKey(const FileKey&) = default;
  FileKey& operator=(const FileKey&) = default;
  ~FileKey();
  std::array<std::uint8_t, 16>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

/// One recipient stanza of a file header: "-> type args..." and its body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;
};

/// Something a file can be sealed to.
class Recipient {
 public:
  virtual ~Recipient() = default;
  /// The header stanzas that carry `key` for this recipient.
  virtual global::Result<std::vector<Stanza>> Wrap(const FileKey& key) const = 0;
};

/// Something that can open files sealed to it.
class Identity {
 public:
  virtual ~Identity() = default;
  /// The file key when one of `stanzas` is addressed to this identity, no
  /// value when none is, an error when a stanza of this identity's type is
  /// malformed.
  virtual global::Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const = 0;
};

/// An X25519 public key; text form "age1..." in lower case.
class X25519Recipient final : public Recipient {
 public:
  /// Parses "age1..." text. Fails with "malformed recipient %q: %v", or
  /// without the text when it is a secret key.
  static global::Result<X25519Recipient> Parse(std::string_view text);
  explicit X25519Recipient(const std::array<std::uint8_t, 32>& public_key) : public_key_(public_key) {}

  std::string String() const;
  const std::array<std::uint8_t, 32>& PublicKey() const { return public_key_; }
  global::Result<std::vector<Stanza>> Wrap(const FileKey& key) const override;

 private:
  std::array<std::uint8_t, 32> public_key_;
};

/// An X25519 secret key; text form "AGE-SECRET-KEY-1..." in upper case (74
/// characters).
class X25519Identity final : public Identity {
 public:
  /// A fresh identity from the system's random source.
  static global::Result<X25519Identity> Generate();
  /// Parses the upper-case secret-key text. Fails with "malformed secret key: %v".
  static global::Result<X25519Identity> Parse(std::string_view text);

  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity() override;

  /// The secret-key text. Handle like the key itself.
  std::string String() const;
  const X25519Recipient& Recipient() const { return recipient_; }
  global::Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const override;

 private:
  X25519Identity(const std::array<std::uint8_t, 32>& secret, const std::array<std::uint8_t, 32>& public_key)
      : secret_(secret), recipient_(public_key) {}
  static global::Result<X25519Identity> FromSecret(const std::array<std::uint8_t, 32>& secret);

  std::array<std::uint8_t, 32> secret_;
  X25519Recipient recipient_;
};

/// Seals to a passphrase. A file sealed this way carries exactly one stanza.
class ScryptRecipient final : public Recipient {
 public:
  /// Fails with "passphrase can't be empty" or, outside 1..30, "invalid scrypt work factor: %d".
  static global::Result<ScryptRecipient> New(std::string_view passphrase, int work_factor = kDefaultScryptWorkFactor);
  ScryptRecipient(const ScryptRecipient&) = default;
  ~ScryptRecipient() override;
  global::Result<std::vector<Stanza>> Wrap(const FileKey& key) const override;

 private:
  ScryptRecipient(std::string_view passphrase, int work_factor) : passphrase_(passphrase), work_factor_(work_factor) {}
  std::string passphrase_;
  int work_factor_;
};

/// Opens passphrase files whose work factor is at most `max_work_factor`; a
/// wrong passphrase fails with "incorrect passphrase".
class ScryptIdentity final : public Identity {
 public:
  static global::Result<ScryptIdentity> New(std::string_view passphrase,
                                            int max_work_factor = kDefaultMaxScryptWorkFactor);
  ScryptIdentity(const ScryptIdentity&) = default;
  ~ScryptIdentity() override;
  global::Result<std::optional<FileKey>> Unwrap(const std::vector<Stanza>& stanzas) const override;

 private:
  ScryptIdentity(std::string_view passphrase, int max_work_factor)
      : passphrase_(passphrase), max_work_factor_(max_work_factor) {}
  std::string passphrase_;
  int max_work_factor_;
};

/// Seals everything `in` yields into an age file written to `out` (binary,
/// not armored). A passphrase recipient must be the only one ("an scrypt
/// recipient must be the only one"). On failure `out` holds a partial file.
global::Error Encrypt(std::istream& in, std::ostream& out, std::span<const Recipient* const> recipients);

/// The whole age file sealing `plaintext`.
global::Result<std::string> EncryptBytes(std::string_view plaintext,
                                         std::span<const Recipient* const> recipients);
inline global::Result<std::string> EncryptBytes(std::string_view plaintext,
                                                std::initializer_list<const Recipient*> recipients) {
  return EncryptBytes(plaintext, std::span<const Recipient* const>(recipients.begin(), recipients.size()));
}

/// An opened age file: the header was read and authenticated with the file
/// key that one of the identities unwrapped; the payload is read on demand.
/// Keeps a reference to the input stream, which must outlive it. Not
/// thread-safe.
class Decryption {
 public:
  /// Reads and checks the header. Failures: a malformed header ("failed to
  /// read header: %v"), no matching identity ("no identity matched any of
  /// the recipients"), a header that was altered ("bad header MAC"), a
  /// missing payload nonce ("failed to read nonce").
  static global::Result<Decryption> Open(std::istream& in, std::span<const Identity* const> identities);

  /// Decrypts the payload into `out`, chunk by chunk. A truncated, altered or
  /// extended payload fails; bytes written before the failure must then be
  /// discarded.
  global::Error WriteTo(std::ostream& out);

  /// The whole plaintext, failing with "plaintext exceeds %d bytes" beyond `limit`.
  global::Result<std::string> ReadAll(std::size_t limit = SIZE_MAX);

  Decryption(Decryption&&) noexcept = default;
  ~Decryption();

 private:
  Decryption(std::istream& in, std::array<std::uint8_t, 32> payload_key) : in_(&in), payload_key_(payload_key) {}
  template <class Sink>
  global::Error Run(Sink&& sink);

  std::istream* in_;
  std::array<std::uint8_t, 32> payload_key_;
  bool done_ = false;
};

/// Opens a whole age file held in memory.
global::Result<std::string> DecryptBytes(std::string_view file, std::span<const Identity* const> identities,
                                         std::size_t limit = SIZE_MAX);
inline global::Result<std::string> DecryptBytes(std::string_view file,
                                                std::initializer_list<const Identity*> identities,
                                                std::size_t limit = SIZE_MAX) {
  return DecryptBytes(file, std::span<const Identity* const>(identities.begin(), identities.size()), limit);
}

}  // namespace enc::age
