#include "apps/chat/channels/summaries.hpp"

namespace chat {

void ChannelSummary::Describe(rec::Record<ChannelSummary>& r) {
  r.Name("chat.channelSummary");
  r.Field("ID", &ChannelSummary::ID).Json("id");
  r.Field("Name", &ChannelSummary::Name).Json("name");
  r.Field("CategoryID", &ChannelSummary::CategoryID).Json("categoryId");
  r.Field("Position", &ChannelSummary::Position).Json("position");
  r.Field("Type", &ChannelSummary::Type).Json("type");
  r.Field("Perms", &ChannelSummary::Perms).Json("perms");
  r.Field("Unread", &ChannelSummary::Unread).Json("unread");
  r.Field("Mentions", &ChannelSummary::Mentions).Json("mentions");
}

void CategorySummary::Describe(rec::Record<CategorySummary>& r) {
  r.Name("chat.categorySummary");
  r.Field("ID", &CategorySummary::ID).Json("id");
  r.Field("Name", &CategorySummary::Name).Json("name");
  r.Field("Position", &CategorySummary::Position).Json("position");
}

}  // namespace chat
