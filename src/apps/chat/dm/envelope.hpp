#pragma once
// A DM envelope as it travels ("dm_route"): the addressed identity, the
// sender with its handle and X25519 key text, the signed and encrypted
// payload and, with a new conversation's messages, the DM key wrapped for
// the recipient. The last three are left out of the JSON when empty.

#include <string>

#include "global/json.hpp"

namespace chat {

struct DMEnvelope {
  std::string Type = "dm_route";
  std::string RecipientPubkey;
  std::string SenderPubkey;
  std::string SenderHandle;
  std::string SenderX25519;
  std::string Payload;
  std::string WrappedKey;
};

json::Value DMEnvelopeJSON(const DMEnvelope& e);
/// The envelope of a frame or of a stored envelope's JSON; members of the
/// wrong type read as empty.
DMEnvelope DMEnvelopeFrom(const json::Value& f);

}  // namespace chat
