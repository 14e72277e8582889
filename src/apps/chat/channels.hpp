#pragma once
// Channels and categories: the member check every server route uses, the
// channel maker, and the transactional reorders.

#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "web/ctx.hpp"

namespace chat {

/// A category as the lists give it.
struct CategorySummary {
  std::string ID, Name;
  int Position = 0;
  static void Describe(rec::Record<CategorySummary>& r);
};

struct ChannelReorderGroup {
  std::string CategoryID;
  std::vector<std::string> ChannelIDs;
  static void Describe(rec::Record<ChannelReorderGroup>& r);
};

/// True when the acting user has a live member row on the server; otherwise
/// the request is answered with a refusal.
bool RequireServerMember(const db::DB& h, web::Ctx& c, std::string_view server_id);

/// A new channel at the end of the server's channels, its fresh key sealed
/// for the server's owner (who must be a local user).
global::Result<ChatChannel> CreateChannelRecord(const db::DB& h, std::string_view server_id, std::string_view name,
                                                std::string_view category_id, std::string_view type);

/// Positions 0, 1, ... in list order; every id must be a category of the
/// server, once.
global::Error ReorderCategoriesCore(const db::DB& h, std::string_view server_id, const std::vector<std::string>& ids);
/// Each group's channels get its category and positions 0, 1, ...; every
/// channel must be the server's and appear once, every named category the
/// server's and named once.
global::Error ReorderChannelsCore(const db::DB& h, std::string_view server_id,
                                  const std::vector<ChannelReorderGroup>& groups);

}  // namespace chat
