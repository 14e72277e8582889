#include "stunturn/message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"

namespace stunturn {

const global::Error kErrNotStun = global::Error::New("not a STUN message");
const global::Error kErrTruncated = global::Error::New("truncated STUN attribute");
const global::Error kErrBadAttribute = global::Error::New("malformed STUN attribute");

namespace {

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v & 0xffff));
}
std::uint16_t GetU16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]));
}
std::uint32_t GetU32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(GetU16(s, at)) << 16) | GetU16(s, at + 2);
}
void SetU16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

// The 14-bit message type interleaves the method's 12 bits with the class's
// two (bits 4 and 8).
std::uint16_t TypeOf(std::uint16_t method, Class cls) {
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000f) | ((method & 0x0070) << 1) | ((method & 0x0f80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}
void SplitType(std::uint16_t type, std::uint16_t& method, Class& cls) {
  method = static_cast<std::uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
  cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
}

void AppendAttribute(std::string& out, std::uint16_t type, std::string_view value) {
  PutU16(out, type);
  PutU16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
  out.append((4 - value.size() % 4) % 4, '\0');
}

std::uint32_t Fingerprint(std::string_view bytes) {
  auto crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

}  // namespace

Endpoint Endpoint::V4(std::uint32_t host_order_ip, std::uint16_t port) {
  Endpoint e;
  e.ip[0] = static_cast<std::uint8_t>(host_order_ip >> 24);
  e.ip[1] = static_cast<std::uint8_t>(host_order_ip >> 16);
  e.ip[2] = static_cast<std::uint8_t>(host_order_ip >> 8);
  e.ip[3] = static_cast<std::uint8_t>(host_order_ip);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return V4(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const std::uint8_t* b = in6->sin6_addr.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      return V4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15],
                ntohs(in6->sin6_port));
    }
    Endpoint e;
    e.v6 = true;
    std::memcpy(e.ip.data(), b, 16);
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

unsigned Endpoint::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof(out));
  if (!v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(V4Address());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(in6->sin6_addr.s6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

std::uint32_t Endpoint::V4Address() const {
  if (v6) return 0;
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

std::string Endpoint::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
    return global::Sprintf("%s:%d", buf, port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  return global::Sprintf("[%s]:%d", buf, port);
}

const std::string* Message::Find(std::uint16_t type) const {
  for (const Attribute& a : attributes) {
    if (a.type == type) return &a.value;
  }
  return nullptr;
}

void Message::Add(std::uint16_t type, std::string value) { attributes.push_back({type, std::move(value)}); }

void Message::AddU32(std::uint16_t type, std::uint32_t value) {
  std::string v;
  PutU32(v, value);
  Add(type, std::move(v));
}

void Message::AddAddress(std::uint16_t type, const Endpoint& e) {
  Add(type, EncodeAddress(e, type != attr::kMappedAddress, transaction));
}

void Message::AddError(int code, std::string_view reason) { Add(attr::kErrorCode, EncodeErrorCode(code, reason)); }

std::optional<std::uint32_t> Message::U32(std::uint16_t type) const {
  const std::string* v = Find(type);
  if (!v || v->size() != 4) return std::nullopt;
  return GetU32(*v, 0);
}

std::optional<Endpoint> Message::Address(std::uint16_t type) const {
  const std::string* v = Find(type);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, type != attr::kMappedAddress, transaction);
}

std::optional<std::vector<Endpoint>> Message::Addresses(std::uint16_t type) const {
  std::vector<Endpoint> out;
  for (const Attribute& a : attributes) {
    if (a.type != type) continue;
    auto e = DecodeAddress(a.value, type != attr::kMappedAddress, transaction);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

std::optional<ErrorCode> Message::Error() const {
  const std::string* v = Find(attr::kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  const int cls = static_cast<std::uint8_t>((*v)[2]) & 0x07;
  const int num = static_cast<std::uint8_t>((*v)[3]);
  return ErrorCode{cls * 100 + num, v->substr(4)};
}

std::vector<std::uint16_t> Message::UnknownRequired(std::span<const std::uint16_t> known) const {
  std::vector<std::uint16_t> out;
  for (const Attribute& a : attributes) {
    if (!attr::ComprehensionRequired(a.type)) continue;
    if (std::find(known.begin(), known.end(), a.type) != known.end()) continue;
    if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  }
  return out;
}

std::array<std::uint8_t, 12> NewTransactionID() {
  std::array<std::uint8_t, 12> t{};
  crypto::RandomBytes(t);
  return t;
}

Message ResponseTo(const Message& req, Class cls) {
  Message r;
  r.method = req.method;
  r.cls = cls;
  r.transaction = req.transaction;
  return r;
}

std::string Encode(const Message& m, const EncodeOptions& opts) {
  std::string out;
  out.reserve(kHeaderSize + 64);
  PutU16(out, TypeOf(m.method, m.cls));
  PutU16(out, 0);
  PutU32(out, kMagicCookie);
  out.append(reinterpret_cast<const char*>(m.transaction.data()), m.transaction.size());
  for (const Attribute& a : m.attributes) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    AppendAttribute(out, a.type, a.value);
  }
  if (opts.integrity_key) {
    // The length covers the integrity attribute itself while it is computed.
    SetU16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 24));
    const std::string mac = crypto::HmacSha1(*opts.integrity_key, out);
    AppendAttribute(out, attr::kMessageIntegrity, mac);
  }
  if (opts.fingerprint) {
    SetU16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 8));
    std::string v;
    PutU32(v, Fingerprint(out));
    AppendAttribute(out, attr::kFingerprint, v);
  }
  SetU16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
  return out;
}

bool LooksLikeStun(std::string_view packet) {
  return packet.size() >= kHeaderSize && (static_cast<std::uint8_t>(packet[0]) & 0xc0) == 0 &&
         GetU32(packet, 4) == kMagicCookie;
}

global::Result<Message> Decode(std::string_view packet) {
  if (!LooksLikeStun(packet)) return kErrNotStun;
  const std::size_t length = GetU16(packet, 2);
  if (length % 4 != 0 || kHeaderSize + length != packet.size()) {
    return global::Errorf("%w: length %d for %d bytes", kErrNotStun, length, packet.size());
  }
  Message m;
  SplitType(GetU16(packet, 0), m.method, m.cls);
  std::memcpy(m.transaction.data(), packet.data() + 8, 12);
  std::size_t at = kHeaderSize;
  while (at < packet.size()) {
    if (packet.size() - at < 4) return global::Errorf("%w at %d", kErrTruncated, at);
    const std::uint16_t type = GetU16(packet, at);
    const std::size_t len = GetU16(packet, at + 2);
    const std::size_t padded = (len + 3) / 4 * 4;
    if (packet.size() - at - 4 < padded) return global::Errorf("%w: 0x%04x at %d", kErrTruncated, type, at);
    if (m.fingerprint_offset) return global::Errorf("%w: 0x%04x after FINGERPRINT", kErrBadAttribute, type);
    const std::string_view value = packet.substr(at + 4, len);
    if (type == attr::kFingerprint) {
      if (len != 4) return global::Errorf("%w: FINGERPRINT of %d bytes", kErrBadAttribute, len);
      m.fingerprint_offset = at;
      m.attributes.push_back({type, std::string(value)});
    } else if (!m.integrity_offset) {
      // Only FINGERPRINT counts after MESSAGE-INTEGRITY.
      if (type == attr::kMessageIntegrity) {
        if (len != crypto::kSha1Size) return global::Errorf("%w: MESSAGE-INTEGRITY of %d bytes", kErrBadAttribute, len);
        m.integrity_offset = at;
      }
      m.attributes.push_back({type, std::string(value)});
    }
    at += 4 + padded;
  }
  return m;
}

bool CheckIntegrity(std::string_view packet, const Message& m, std::string_view key) {
  if (!m.integrity_offset) return false;
  const std::size_t at = *m.integrity_offset;
  if (packet.size() < at + 24) return false;
  std::string head(packet.substr(0, at));
  SetU16(head, 2, static_cast<std::uint16_t>(at - kHeaderSize + 24));
  return crypto::ConstantTimeEqual(crypto::HmacSha1(key, head), packet.substr(at + 4, crypto::kSha1Size));
}

bool CheckFingerprint(std::string_view packet, const Message& m) {
  if (!m.fingerprint_offset) return false;
  const std::size_t at = *m.fingerprint_offset;
  if (packet.size() < at + 8) return false;
  std::string head(packet.substr(0, at));
  SetU16(head, 2, static_cast<std::uint16_t>(at - kHeaderSize + 8));
  return Fingerprint(head) == GetU32(packet, at + 4);
}

std::string EncodeErrorCode(int code, std::string_view reason) {
  std::string v;
  PutU16(v, 0);
  v.push_back(static_cast<char>((code / 100) & 0x07));
  v.push_back(static_cast<char>(code % 100));
  v.append(reason);
  return v;
}

std::string EncodeUnknownAttributes(std::span<const std::uint16_t> types) {
  std::string v;
  for (std::uint16_t t : types) PutU16(v, t);
  return v;
}

std::optional<std::vector<std::uint16_t>> DecodeUnknownAttributes(std::string_view value) {
  if (value.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < value.size(); i += 2) out.push_back(GetU16(value, i));
  return out;
}

std::string EncodeAddress(const Endpoint& e, bool xored, const std::array<std::uint8_t, 12>& transaction) {
  std::string v;
  v.push_back('\0');
  v.push_back(e.v6 ? 2 : 1);
  PutU16(v, xored ? static_cast<std::uint16_t>(e.port ^ (kMagicCookie >> 16)) : e.port);
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  const std::size_t n = e.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<char>(xored ? e.ip[i] ^ mask[i] : e.ip[i]));
  return v;
}

std::optional<Endpoint> DecodeAddress(std::string_view value, bool xored,
                                      const std::array<std::uint8_t, 12>& transaction) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = static_cast<std::uint8_t>(value[1]);
  Endpoint e;
  if (family == 1) {
    if (value.size() != 8) return std::nullopt;
  } else if (family == 2) {
    if (value.size() != 20) return std::nullopt;
    e.v6 = true;
  } else {
    return std::nullopt;
  }
  const std::uint16_t port = GetU16(value, 2);
  e.port = xored ? static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16)) : port;
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  const std::size_t n = e.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(value[4 + i]);
    e.ip[i] = xored ? static_cast<std::uint8_t>(b ^ mask[i]) : b;
  }
  return e;
}

std::optional<std::size_t> StreamFrameLength(std::string_view data, bool pad_channel_data) {
  if (data.size() < 4) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(data[0]);
  const std::size_t len = GetU16(data, 2);
  if ((first & 0xc0) == 0) return kHeaderSize + len;
  if ((first & 0xc0) == 0x40) return 4 + (pad_channel_data ? (len + 3) / 4 * 4 : len);
  return 0;
}

bool LooksLikeChannelData(std::string_view packet) {
  return packet.size() >= 4 && (static_cast<std::uint8_t>(packet[0]) & 0xc0) == 0x40;
}

std::string EncodeChannelData(std::uint16_t channel, std::string_view data, bool pad) {
  std::string out;
  out.reserve(4 + data.size() + 3);
  PutU16(out, channel);
  PutU16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  if (pad) out.append((4 - data.size() % 4) % 4, '\0');
  return out;
}

}  // namespace stunturn
