#pragma once
// The stored record of the knowledge base's folders. The room owns its
// table; the chat app's records include it, so the store's tables, the
// mirror of a joined server and the channel's deletion use the same row.

#include <string>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// A folder of a knowledge-base channel.
struct ChatKbFolder {
  std::string ID;
  std::string ServerID;
  std::string ChannelID;
  std::string Name;
  std::string LegacyName;
  int Position = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatKbFolder>& r);
};

}  // namespace chat
