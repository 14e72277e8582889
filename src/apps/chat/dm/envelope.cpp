#include "apps/chat/dm/envelope.hpp"

#include "apps/chat/relay/frames.hpp"

namespace chat {

json::Value DMEnvelopeJSON(const DMEnvelope& e) {
  json::Value v{{"type", e.Type},
                {"recipientPubkey", e.RecipientPubkey},
                {"senderPubkey", e.SenderPubkey},
                {"senderHandle", e.SenderHandle},
                {"payload", e.Payload}};
  if (!e.SenderX25519.empty()) v["senderX25519"] = e.SenderX25519;
  if (!e.WrappedKey.empty()) v["wrappedKey"] = e.WrappedKey;
  return v;
}

DMEnvelope DMEnvelopeFrom(const json::Value& f) {
  DMEnvelope e;
  if (std::string t = frame::Str(f, "type"); !t.empty()) e.Type = t;
  e.RecipientPubkey = frame::Str(f, "recipientPubkey");
  e.SenderPubkey = frame::Str(f, "senderPubkey");
  if (e.SenderPubkey.empty()) e.SenderPubkey = frame::Str(f, "sender");
  e.SenderHandle = frame::Str(f, "senderHandle");
  e.SenderX25519 = frame::Str(f, "senderX25519");
  e.Payload = frame::Str(f, "payload");
  e.WrappedKey = frame::Str(f, "wrappedKey");
  return e;
}

}  // namespace chat
