#include "apps/chat/channels/reads.hpp"

namespace chat {

void ChatChannelRead::Describe(rec::Record<ChatChannelRead>& r) {
  r.Name("chat.ChatChannelRead").Table("chat_channel_reads");
  r.Field("ID", &ChatChannelRead::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChatChannelRead::UserID).Json("userId").NotNull().UniqueIndex("idx_chat_channel_reads");
  r.Field("ChannelID", &ChatChannelRead::ChannelID).Json("channelId").Column("channel_id").NotNull()
      .UniqueIndex("idx_chat_channel_reads");
  r.Field("ServerID", &ChatChannelRead::ServerID).Json("serverId").Column("server_id").Index();
  r.Field("LastReadPos", &ChatChannelRead::LastReadPos).Json("lastReadPos");
  r.Field("UpdatedAt", &ChatChannelRead::UpdatedAt).Json("updatedAt");
}

bool TypingThrottle::Allow(const std::string& server, const std::string& channel, const std::string& pubkey,
                           global::Time now) {
  const std::string key = server + "|" + channel + "|" + pubkey;
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now.Sub(it->second) < kWindow) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxEntries) {
    std::erase_if(last_, [&](const auto& e) { return now.Sub(e.second) >= kWindow; });
    // Every key signalled within the window: this one waits its turn.
    if (last_.size() >= kMaxEntries) return false;
  }
  last_.emplace(key, now);
  return true;
}

}  // namespace chat
