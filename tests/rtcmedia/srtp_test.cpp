#include "rtcmedia/srtp.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace rtcmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// An independent AES-CM (RFC 3711 §4.1.1): the keystream from `iv`.
Bytes Keystream(const Bytes& key, Bytes iv, std::size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out;
  while (out.size() < n) {
    std::uint8_t block[32];
    int len = 0;
    EVP_EncryptUpdate(ctx, block, &len, iv.data(), 16);
    out.insert(out.end(), block, block + 16);
    for (int i = 15; i >= 0 && ++iv[i] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n);
  return out;
}

// Session key derivation (RFC 3711 §4.3.1) with a key derivation rate of 0.
Bytes Derive(const Bytes& master_key, const Bytes& master_salt, std::uint8_t label, std::size_t n) {
  Bytes iv(16, 0);
  for (std::size_t i = 0; i < 14; ++i) iv[i] = master_salt[i];
  iv[7] ^= label;
  return Keystream(master_key, iv, n);
}

// The SRTP packet RFC 3711 defines for `clear` (roll-over counter 0,
// 80-bit HMAC-SHA1 tag, header of 12 bytes).
Bytes ExpectedSrtp(const Bytes& master_key, const Bytes& master_salt, const Bytes& clear) {
  const Bytes ke = Derive(master_key, master_salt, 0, 16);
  const Bytes ka = Derive(master_key, master_salt, 1, 20);
  const Bytes ks = Derive(master_key, master_salt, 2, 14);
  Bytes iv(16, 0);
  for (std::size_t i = 0; i < 14; ++i) iv[i] = ks[i];
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= clear[8 + i];  // SSRC
  iv[12] ^= clear[2];                                     // sequence number (index, ROC 0)
  iv[13] ^= clear[3];
  Bytes out = clear;
  const Bytes stream = Keystream(ke, iv, clear.size() - 12);
  for (std::size_t i = 12; i < out.size(); ++i) out[i] ^= stream[i - 12];
  Bytes mac_input = out;
  mac_input.insert(mac_input.end(), {0, 0, 0, 0});
  unsigned char mac[20];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), ka.data(), static_cast<int>(ka.size()), mac_input.data(), mac_input.size(), mac, &mac_len);
  out.insert(out.end(), mac, mac + 10);
  return out;
}

TEST(RtcMediaSrtp, OracleMatchesTheStandardsVectors) {
  // Keystream vectors: session key and salt-derived offset, counters 0-2.
  EXPECT_EQ(Keystream(Hex("2B7E151628AED2A6ABF7158809CF4F3C"), Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 48),
            Hex("E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB"
                "41E95B3BB0A2E8DD477901E4FCA894C0"));
  // Key derivation vectors.
  const Bytes mk = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes ms = Hex("0EC675AD498AFEEBB6960B3AABE6");
  EXPECT_EQ(Derive(mk, ms, 0, 16), Hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(Derive(mk, ms, 2, 14), Hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(Derive(mk, ms, 1, 20), Hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

TEST(RtcMediaSrtp, ProtectedPacketsAreTheStandardOnesAndRoundTrip) {
  const Bytes mk = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes ms = Hex("0EC675AD498AFEEBB6960B3AABE6");
  SrtpKey key{std::string(mk.begin(), mk.end()) + std::string(ms.begin(), ms.end())};
  auto out = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, key, false);
  auto in = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, key, true);
  ASSERT_TRUE(out.ok() && in.ok());

  for (std::uint16_t seq : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{300}}) {
    Bytes clear{0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                0xDE, 0xCA, 0xFB, 0xAD, 0xCA, 0xFE, 0xBA, 0xBE};
    for (int i = 0; i < 37; ++i) clear.push_back(static_cast<std::uint8_t>(i * 7 + seq));
    Bytes buf(clear.size() + kSrtpTrailer);
    std::copy(clear.begin(), clear.end(), buf.begin());
    auto n = (*out)->ProtectRtp(buf.data(), clear.size(), buf.size());
    ASSERT_TRUE(n.ok());
    buf.resize(*n);
    EXPECT_EQ(buf, ExpectedSrtp(mk, ms, clear)) << seq;

    Bytes copy = buf;
    auto m = (*in)->UnprotectRtp(buf.data(), buf.size());
    ASSERT_TRUE(m.ok());
    buf.resize(*m);
    EXPECT_EQ(buf, clear);
    // The same packet again is a replay.
    EXPECT_FALSE((*in)->UnprotectRtp(copy.data(), copy.size()).ok());
  }

  // One flipped bit anywhere fails the tag.
  Bytes clear{0x80, 0x60, 0x01, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9};
  Bytes buf(clear.size() + kSrtpTrailer);
  std::copy(clear.begin(), clear.end(), buf.begin());
  auto n = (*out)->ProtectRtp(buf.data(), clear.size(), buf.size());
  ASSERT_TRUE(n.ok());
  buf.resize(*n);
  buf[13] ^= 0x01;
  EXPECT_FALSE((*in)->UnprotectRtp(buf.data(), buf.size()).ok());
  // No room for the tag.
  EXPECT_FALSE((*out)->ProtectRtp(clear.data(), clear.size(), clear.size()).ok());
  EXPECT_FALSE(SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, SrtpKey{"short"}, true).ok());
}

TEST(RtcMediaSrtp, ExportedMaterialSplitsAsDtlsSrtpLaysItOut) {
  // client key | server key | client salt | server salt
  std::string m;
  for (int i = 0; i < 60; ++i) m.push_back(static_cast<char>(i));
  auto range = [&](int from, int n) { return m.substr(from, n); };
  const SrtpKeys server = SplitKeyingMaterial(m, true);
  const SrtpKeys client = SplitKeyingMaterial(m, false);
  EXPECT_EQ(server.local.material, range(16, 16) + range(46, 14));
  EXPECT_EQ(server.remote.material, range(0, 16) + range(32, 14));
  EXPECT_EQ(client.local.material, server.remote.material);
  EXPECT_EQ(client.remote.material, server.local.material);
}

}  // namespace
}  // namespace rtcmedia
