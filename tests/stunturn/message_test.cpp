#include "stunturn/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stunturn/credentials.hpp"

namespace stunturn {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The sample messages of RFC 5769.
const std::string kRequest = Bytes({
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65,
    0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51,
    0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,
    0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2,
    0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf});
const std::string kIPv4Response = Bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});
const std::string kIPv6Response = Bytes({
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c});
const std::string kLongTermRequest = Bytes({
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
    0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66});

Endpoint V6(std::initializer_list<int> b, std::uint16_t port) {
  Endpoint e;
  e.v6 = true;
  int i = 0;
  for (int v : b) e.ip[i++] = static_cast<std::uint8_t>(v);
  e.port = port;
  return e;
}

TEST(StunMessage, RfcSamplesDecodeAndVerifyBothWays) {
  const std::string short_term = "VOkJxbRl1RmTxUk/WvJxBt";
  const std::string long_term = LongTermKey("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                                            "example.org", "TheMatrIX");
  struct Case {
    const char* name;
    const std::string& packet;
    std::string key;
    std::uint16_t method;
    Class cls;
    bool fingerprint;
    std::optional<Endpoint> mapped;
  };
  const Case cases[] = {
      {"request", kRequest, short_term, method::kBinding, Class::kRequest, true, std::nullopt},
      {"ipv4 response", kIPv4Response, short_term, method::kBinding, Class::kSuccess, true,
       Endpoint::V4(0xc0000201, 32853)},
      {"ipv6 response", kIPv6Response, short_term, method::kBinding, Class::kSuccess, true,
       V6({0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 32853)},
      {"long-term request", kLongTermRequest, long_term, method::kBinding, Class::kRequest, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.packet);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->cls, c.cls);
    EXPECT_TRUE(CheckIntegrity(c.packet, *m, c.key));
    EXPECT_FALSE(CheckIntegrity(c.packet, *m, c.key + "x"));
    EXPECT_EQ(CheckFingerprint(c.packet, *m), c.fingerprint);
    if (c.mapped) {
      auto got = m->Address(attr::kXorMappedAddress);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.mapped) << got->Text();
      // And back: the address encodes to the sample's attribute bytes.
      EXPECT_EQ(EncodeAddress(*c.mapped, true, m->transaction), *m->Find(attr::kXorMappedAddress));
    }
    // A message built here from the same attributes verifies with the
    // same key and fingerprint.
    Message rebuilt = *m;
    std::erase_if(rebuilt.attributes, [](const Attribute& a) {
      return a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint;
    });
    const std::string wire = Encode(rebuilt, {.integrity_key = c.key, .fingerprint = true});
    auto again = Decode(wire);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(CheckIntegrity(wire, *again, c.key));
    EXPECT_TRUE(CheckFingerprint(wire, *again));
    EXPECT_EQ(again->attributes.size(), rebuilt.attributes.size() + 2);
  }
}

TEST(StunMessage, SampleRequestFieldsReadAsWritten) {
  auto m = Decode(kRequest);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m->Find(attr::kSoftware), "STUN test client");
  EXPECT_EQ(*m->Find(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->U32(attr::kPriority), 0x6e0001ffu);
}

TEST(StunMessage, ChangedBytesFailTheChecks) {
  // A changed attribute byte breaks both; a changed fingerprint only that.
  std::string body = kIPv4Response;
  body[30] ^= 0x01;  // inside SOFTWARE
  auto m = Decode(body);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(CheckIntegrity(body, *m, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_FALSE(CheckFingerprint(body, *m));

  std::string fp = kIPv4Response;
  fp.back() ^= 0x01;
  auto f = Decode(fp);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(CheckIntegrity(fp, *f, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_FALSE(CheckFingerprint(fp, *f));
}

TEST(StunMessage, MalformedPacketsAreRefused) {
  std::string truncated = kIPv4Response.substr(0, 40);  // cuts XOR-MAPPED-ADDRESS
  truncated[3] = static_cast<char>(truncated.size() - kHeaderSize);
  std::string long_attr = kIPv4Response;
  long_attr[23] = 0x40;  // SOFTWARE claims 64 bytes
  std::string bad_cookie = kRequest;
  bad_cookie[4] = 0x22;
  std::string odd_length = kRequest;
  odd_length[3] = 0x57;
  std::string after_fingerprint = kIPv4Response + Bytes({0x80, 0x22, 0x00, 0x00});
  after_fingerprint[3] = static_cast<char>(after_fingerprint.size() - kHeaderSize);
  std::string short_integrity = Bytes({0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                       11, 12, 0x00, 0x08, 0x00, 0x04, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string packet;
    const global::Error& want;
  };
  const Case cases[] = {
      {"truncated attribute", truncated, kErrTruncated},
      {"attribute past the end", long_attr, kErrTruncated},
      {"bad cookie", bad_cookie, kErrNotStun},
      {"length not a multiple of four", odd_length, kErrNotStun},
      {"header only part", kRequest.substr(0, 12), kErrNotStun},
      {"attribute after fingerprint", after_fingerprint, kErrBadAttribute},
      {"short message integrity", short_integrity, kErrBadAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.packet);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(c.want)) << m.error().Text();
  }
}

TEST(StunMessage, AttributesAfterIntegrityAreIgnored) {
  Message m;
  m.transaction = NewTransactionID();
  m.Add(attr::kUsername, "alice");
  std::string wire = Encode(m, {.integrity_key = "k"});
  // Append SOFTWARE after the integrity attribute, as an attacker could.
  wire += Bytes({0x80, 0x22, 0x00, 0x04, 'e', 'v', 'i', 'l'});
  wire[3] = static_cast<char>(wire.size() - kHeaderSize);
  auto d = Decode(wire);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Find(attr::kSoftware), nullptr);
  EXPECT_TRUE(CheckIntegrity(wire, *d, "k"));
}

TEST(StunMessage, TypesErrorCodesAndUnknownAttributesRoundTrip) {
  struct Case {
    std::uint16_t method;
    Class cls;
    std::uint16_t wire_type;
  };
  const Case cases[] = {
      {method::kBinding, Class::kRequest, 0x0001},   {method::kBinding, Class::kSuccess, 0x0101},
      {method::kAllocate, Class::kError, 0x0113},    {method::kSend, Class::kIndication, 0x0016},
      {method::kData, Class::kIndication, 0x0017},   {method::kChannelBind, Class::kSuccess, 0x0109},
      {method::kRefresh, Class::kError, 0x0114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_type);
    Message m;
    m.method = c.method;
    m.cls = c.cls;
    m.AddError(438, "Stale Nonce");
    const std::uint16_t order[] = {0x0018, 0x0022};
    m.Add(attr::kUnknownAttributes, EncodeUnknownAttributes(order));
    const std::string wire = Encode(m);
    EXPECT_EQ((static_cast<std::uint8_t>(wire[0]) << 8) | static_cast<std::uint8_t>(wire[1]), c.wire_type);
    auto d = Decode(wire);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->method, c.method);
    EXPECT_EQ(d->cls, c.cls);
    ASSERT_TRUE(d->Error().has_value());
    EXPECT_EQ(d->Error()->code, 438);
    EXPECT_EQ(d->Error()->reason, "Stale Nonce");
    EXPECT_EQ(DecodeUnknownAttributes(*d->Find(attr::kUnknownAttributes)), std::vector<std::uint16_t>({0x0018, 0x0022}));
  }
}

TEST(StunMessage, StreamFramesAreCutByTheirLength) {
  const std::string channel = EncodeChannelData(0x4001, "abcde", true);
  EXPECT_EQ(channel.size(), 12u);  // 4 + 5 padded to 8
  EXPECT_EQ(StreamFrameLength(channel), 12u);
  EXPECT_EQ(StreamFrameLength(channel, false), 9u);
  EXPECT_EQ(StreamFrameLength(kRequest), kRequest.size());
  EXPECT_EQ(StreamFrameLength(kRequest.substr(0, 3)), std::nullopt);
  EXPECT_EQ(StreamFrameLength(Bytes({0xc0, 0, 0, 0})), 0u);
  EXPECT_TRUE(LooksLikeChannelData(channel));
  EXPECT_FALSE(LooksLikeChannelData(kRequest));
}

}  // namespace
}  // namespace stunturn
