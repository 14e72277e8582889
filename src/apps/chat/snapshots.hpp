#pragma once
// The host's pictures of a server for member instances: the structure
// (channels, categories, knowledge-base folders, roles, overrides) and the
// roster (the structure plus every live member with profile and presence,
// and the server-wide values). Each is built with a fixed number of reads,
// whatever the member count. Every list is the whole server's.

#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/relay/presence.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace chat {

json::Value ChannelListFor(const db::DB& h, std::string_view server_id);
json::Value CategoryListFor(const db::DB& h, std::string_view server_id);
json::Value KbFolderListFor(const db::DB& h, std::string_view server_id);
json::Value RoleListFor(const db::DB& h, std::string_view server_id);
json::Value OverrideListFor(const db::DB& h, std::string_view server_id);

/// The "members" frame of the server, encoded.
std::string BuildRosterFrame(const db::DB& h, std::string_view server_id, const PresenceRegistry& presence);
/// The "channels_changed" frame; `removed` empty gives "removed": null.
std::string BuildChannelsChangedFrame(const db::DB& h, std::string_view server_id,
                                      const std::vector<std::string>& removed);

}  // namespace chat
