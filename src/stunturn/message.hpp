#pragma once
// STUN messages (RFC 8489): the 20-byte header with its magic cookie and
// transaction id, attributes padded to four bytes, the address attributes
// with and without XOR, MESSAGE-INTEGRITY (HMAC-SHA1), FINGERPRINT
// (CRC-32 XOR 0x5354554e), ERROR-CODE and UNKNOWN-ATTRIBUTES.
//
//   auto m = stunturn::Decode(packet);              // Result<Message>
//   if (!m.ok()) ...                                // not STUN or malformed
//   stunturn::Message r = stunturn::ResponseTo(*m, stunturn::Class::kSuccess);
//   r.AddAddress(stunturn::attr::kXorMappedAddress, from);
//   std::string wire = stunturn::Encode(r, {.integrity_key = key, .fingerprint = true});
//
// Decoding copies the attribute values and remembers where MESSAGE-INTEGRITY
// and FINGERPRINT stood, so `CheckIntegrity` and `CheckFingerprint` verify
// the bytes exactly as received. Attributes after MESSAGE-INTEGRITY other
// than FINGERPRINT are dropped, and nothing may follow FINGERPRINT. All
// functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace stunturn {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;

/// The message classes.
enum class Class : std::uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
/// Types below 0x8000 must be understood by the receiver.
constexpr bool ComprehensionRequired(std::uint16_t type) { return type < 0x8000; }
}  // namespace attr

/// Decoding failures; each refusal wraps one of them.
extern const global::Error kErrNotStun;          // first bits, cookie or size wrong
extern const global::Error kErrTruncated;        // an attribute runs past the end
extern const global::Error kErrBadAttribute;     // a value of the wrong form

/// An IPv4 or IPv6 transport address.
struct Endpoint {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  bool v6 = false;
  std::uint16_t port = 0;

  static Endpoint V4(std::uint32_t host_order_ip, std::uint16_t port);
  /// The address of an AF_INET or AF_INET6 socket address; none else. An
  /// IPv4-mapped IPv6 address reads as IPv4.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa);
  /// Fills `out`; returns its length.
  unsigned ToSockaddr(sockaddr_storage& out) const;
  /// The IPv4 address in host order (0 for IPv6).
  std::uint32_t V4Address() const;
  /// "1.2.3.4:5" or "[::1]:5".
  std::string Text() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

struct Attribute {
  std::uint16_t type = 0;
  std::string value;
};

struct ErrorCode {
  int code = 0;
  std::string reason;
};

struct Message {
  std::uint16_t method = 0;
  Class cls = Class::kRequest;
  std::array<std::uint8_t, 12> transaction{};
  std::vector<Attribute> attributes;

  /// Where the attributes stood in the decoded bytes (offsets of their
  /// headers); none for a message built here.
  std::optional<std::size_t> integrity_offset;
  std::optional<std::size_t> fingerprint_offset;

  /// The first attribute of the type, or null.
  const std::string* Find(std::uint16_t type) const;
  void Add(std::uint16_t type, std::string value);
  void AddU32(std::uint16_t type, std::uint32_t value);
  /// XOR-encoded for the XOR types, plain for MAPPED-ADDRESS.
  void AddAddress(std::uint16_t type, const Endpoint& e);
  void AddError(int code, std::string_view reason);

  /// The first attribute of the type read as a 32-bit number.
  std::optional<std::uint32_t> U32(std::uint16_t type) const;
  /// Reads an address attribute (XOR-decoded for the XOR types).
  std::optional<Endpoint> Address(std::uint16_t type) const;
  /// Every attribute of the type read as addresses; none when one is bad.
  std::optional<std::vector<Endpoint>> Addresses(std::uint16_t type) const;
  std::optional<ErrorCode> Error() const;
  /// The comprehension-required types this code does not know.
  std::vector<std::uint16_t> UnknownRequired(std::span<const std::uint16_t> known) const;
};

/// A fresh transaction id from the random source.
std::array<std::uint8_t, 12> NewTransactionID();

/// A response or error response to `req` (same method and transaction).
Message ResponseTo(const Message& req, Class cls);

struct EncodeOptions {
  /// When set, MESSAGE-INTEGRITY keyed with it is appended.
  std::optional<std::string_view> integrity_key;
  bool fingerprint = false;
};

std::string Encode(const Message& m, const EncodeOptions& opts = {});

/// True when `packet` starts like a STUN message (first two bits zero and
/// the magic cookie); says nothing of the rest.
bool LooksLikeStun(std::string_view packet);

/// Parses one whole message; `packet` must be exactly its length.
global::Result<Message> Decode(std::string_view packet);

/// Checks the MESSAGE-INTEGRITY of the decoded `packet` against `key`;
/// false when the message has none.
bool CheckIntegrity(std::string_view packet, const Message& m, std::string_view key);
/// Checks the FINGERPRINT; false when the message has none.
bool CheckFingerprint(std::string_view packet, const Message& m);

/// The value of an ERROR-CODE attribute and of UNKNOWN-ATTRIBUTES.
std::string EncodeErrorCode(int code, std::string_view reason);
std::string EncodeUnknownAttributes(std::span<const std::uint16_t> types);
std::optional<std::vector<std::uint16_t>> DecodeUnknownAttributes(std::string_view value);

/// The value of an address attribute, XOR-encoded against the cookie and
/// `transaction` when `xored`.
std::string EncodeAddress(const Endpoint& e, bool xored, const std::array<std::uint8_t, 12>& transaction);
std::optional<Endpoint> DecodeAddress(std::string_view value, bool xored,
                                      const std::array<std::uint8_t, 12>& transaction);

/// The full length of the frame that starts `data` on a stream (a STUN
/// message, or ChannelData padded to four bytes when `pad_channel_data`):
/// none while fewer than four bytes are there; 0 when the bytes start
/// neither.
std::optional<std::size_t> StreamFrameLength(std::string_view data, bool pad_channel_data = true);

/// ChannelData channel numbers: RFC 8656 narrows them to 0x4000-0x4FFF,
/// but clients written for RFC 5766 (coturn's among them) still pick up
/// to 0x7FFE, which ChannelData framing tells apart just as well.
inline constexpr std::uint16_t kChannelMin = 0x4000;
inline constexpr std::uint16_t kChannelMax = 0x7FFE;
/// True when `packet` starts with 0b01 (ChannelData, not STUN).
bool LooksLikeChannelData(std::string_view packet);
/// The 4-byte header and data, padded to four bytes when `pad`.
std::string EncodeChannelData(std::uint16_t channel, std::string_view data, bool pad);

}  // namespace stunturn
