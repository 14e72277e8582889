#pragma once
// The re-keying of a server's channels when a member loses access.

#include <string>
#include <vector>

#include "apps/chat/key_rotation_notice.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

/// Gives each channel of the server (only `channel_ids` when given) a new
/// key, one version up, sealed for every live member outside `excluded`
/// who may view that channel (as the key route hands it out), and adds a
/// "key_rotated" frame for each such member to `notices`. Runs on `h`,
/// which may be the caller's transaction, so permissions are read as the
/// removal left them; nothing is written to a peer here, since the
/// transaction may still roll back (ChatApp::SendKeyRotations writes the
/// notices after the commit). A channel whose key does not open is logged
/// and left alone.
global::Error RotateChannelKeys(const db::DB& h, const std::string& server, const std::vector<std::string>& channel_ids,
                                const std::vector<std::string>& excluded, std::vector<KeyRotationNotice>& notices);

}  // namespace chat
