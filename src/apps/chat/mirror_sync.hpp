#pragma once
// A joined server's mirror after the host's roster ("members") and
// structure ("channels_changed") frames. Channels, categories and folders
// are upserted (channels go only when the host names them removed, and a
// key version is never lowered), roles and overrides are replaced whole
// when they differ, members are inserted, updated, or soft-removed when a
// roster no longer lists them (never the relay client's own), and their
// role links converge; the server's settings take the host's values. Values
// are read leniently; a failing row is logged
// and the rest of the frame still applies.

#include <map>
#include <string>
#include <vector>

#include "apps/chat/relay/presence.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace chat {

class MirrorSync {
 public:
  MirrorSync(const db::DB& h, PresenceRegistry& presence) : h_(h), presence_(presence) {}

  struct RosterResult {
    bool channels_listed = false;    // the frame carried channels
    bool server_updated = false;     // name or picture changed
    bool structure_changed = false;  // roles or role links rewritten
    bool settings_changed = false;   // a server setting took the host's value
  };
  /// The built-in roles must exist already (the app seeds them first).
  RosterResult ApplyMemberRoster(const std::string& server, const std::string& own, const json::Value& frame);
  /// The channels deleted.
  std::vector<std::string> ApplyChannelsChanged(const std::string& server, const json::Value& frame);

  /// The ids of the channels inserted.
  std::vector<std::string> UpsertChannels(const std::string& server, const json::Value& frame);
  void UpsertCategories(const std::string& server, const json::Value& frame);
  void UpsertKbFolders(const std::string& server, const json::Value& frame);
  void SyncOverrides(const std::string& server, const json::Value& frame);
  bool SyncRoles(const std::string& server, const json::Value& frame);
  bool SyncMemberRoleJunctions(const std::string& server,
                               const std::map<std::string, std::vector<std::string>>& links);
  void ApplyRosterMember(const std::string& server, const std::string& own, const json::Value& entry);

 private:
  const db::DB& h_;
  PresenceRegistry& presence_;
};

}  // namespace chat
