// STUN and TURN messages from the network: stunturn::Decode with every
// reader of a decoded message (addresses, error code, numbers, unknown
// attributes, integrity and fingerprint checks), the stream framer and the
// ChannelData test.
//
// Invariants: a decoded message encodes to bytes that decode to the same
// method, class, transaction and attributes; a message re-encoded with
// integrity and fingerprint passes both checks under the same key; the
// stream framer never claims a frame shorter than its header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stunturn/message.hpp"
#include "support/check.hpp"

namespace {

constexpr std::array<std::uint16_t, 6> kKnown = {
    stunturn::attr::kUsername, stunturn::attr::kMessageIntegrity, stunturn::attr::kFingerprint,
    stunturn::attr::kLifetime, stunturn::attr::kXorPeerAddress,   stunturn::attr::kRequestedTransport};

bool SameAttributes(const stunturn::Message& a, const stunturn::Message& b) {
  if (a.attributes.size() != b.attributes.size()) return false;
  for (std::size_t i = 0; i < a.attributes.size(); ++i) {
    if (a.attributes[i].type != b.attributes[i].type || a.attributes[i].value != b.attributes[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);

  if (auto len = stunturn::StreamFrameLength(in, true); len && *len != 0) {
    FUZZ_CHECK(*len >= 4, std::string(in.substr(0, 4)));
  }
  (void)stunturn::StreamFrameLength(in, false);
  (void)stunturn::LooksLikeChannelData(in);

  auto m = stunturn::Decode(in);
  if (!m.ok()) return 0;
  (void)m->Find(stunturn::attr::kUsername);
  (void)m->U32(stunturn::attr::kLifetime);
  (void)m->Error();
  (void)m->UnknownRequired(kKnown);
  for (std::uint16_t type : {stunturn::attr::kMappedAddress, stunturn::attr::kXorMappedAddress,
                             stunturn::attr::kXorPeerAddress, stunturn::attr::kXorRelayedAddress}) {
    if (auto e = m->Address(type)) {
      // An address read back encodes to a value that reads the same.
      const bool xored = type != stunturn::attr::kMappedAddress;
      auto back = stunturn::DecodeAddress(stunturn::EncodeAddress(*e, xored, m->transaction), xored, m->transaction);
      FUZZ_CHECK(back && *back == *e, e->Text());
    }
    (void)m->Addresses(type);
  }
  if (const std::string* v = m->Find(stunturn::attr::kUnknownAttributes)) {
    (void)stunturn::DecodeUnknownAttributes(*v);
  }
  (void)stunturn::CheckIntegrity(in, *m, "key");
  (void)stunturn::CheckFingerprint(in, *m);

  // Without its own integrity and fingerprint, the message encodes to bytes
  // that decode to it again.
  stunturn::Message plain = *m;
  plain.integrity_offset.reset();
  plain.fingerprint_offset.reset();
  std::erase_if(plain.attributes, [](const stunturn::Attribute& a) {
    return a.type == stunturn::attr::kMessageIntegrity || a.type == stunturn::attr::kFingerprint;
  });
  // A message whose attributes exceed what a length field holds is not one
  // this side builds.
  std::size_t body = 0;
  for (const auto& a : plain.attributes) body += 4 + (a.value.size() + 3) / 4 * 4;
  if (body + 24 + 8 > 0xFFFF) return 0;

  const std::string wire = stunturn::Encode(plain);
  auto back = stunturn::Decode(wire);
  FUZZ_CHECK(back.ok(), wire);
  FUZZ_CHECK(back->method == plain.method && back->cls == plain.cls && back->transaction == plain.transaction, wire);
  FUZZ_CHECK(SameAttributes(*back, plain), wire);

  const std::string signed_wire = stunturn::Encode(plain, {.integrity_key = "secret", .fingerprint = true});
  auto sig = stunturn::Decode(signed_wire);
  FUZZ_CHECK(sig.ok(), signed_wire);
  FUZZ_CHECK(stunturn::CheckIntegrity(signed_wire, *sig, "secret"), signed_wire);
  FUZZ_CHECK(!stunturn::CheckIntegrity(signed_wire, *sig, "other"), signed_wire);
  FUZZ_CHECK(stunturn::CheckFingerprint(signed_wire, *sig), signed_wire);
  return 0;
}
