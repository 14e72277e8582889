#include "apps/chat/kb/records.hpp"

namespace chat {

void ChatKbFolder::Describe(rec::Record<ChatKbFolder>& r) {
  r.Name("chat.ChatKbFolder").Table("chat_kb_folders");
  r.Field("ID", &ChatKbFolder::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatKbFolder::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("ChannelID", &ChatKbFolder::ChannelID).Json("channelId").Column("channel_id").NotNull().Index();
  r.Field("Name", &ChatKbFolder::Name).Json("name").NotNull();
  r.Field("LegacyName", &ChatKbFolder::LegacyName).Json("legacyName").Type("text");
  r.Field("Position", &ChatKbFolder::Position).Json("position").Default("0");
  r.Field("CreatedAt", &ChatKbFolder::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatKbFolder::UpdatedAt).Json("updatedAt");
}

}  // namespace chat
