#pragma once
// Per-server settings: a fixed catalogue of 26 definitions in the shared
// setting record (14 base settings, then an on/off switch and an allowed-
// roles list for each of six post types). A server stores only the values
// saved for it; every other key reads as its default. Values are checked by
// the settings validator before they are stored. The catalogue is built once
// and read-only afterwards; every function reads the store afresh.

#include <string>
#include <string_view>
#include <vector>

#include "conf/setting.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace chat {

/// The 26 definitions in catalogue order.
const std::vector<conf::Setting>& ServerSettingDefs();

/// Every definition with the server's stored value, else its default, as
/// its value, and the app's ID.
std::vector<conf::Setting> ServerSettingsRows(const db::DB& h, std::string_view server_id);

/// What a save comes to: the rows after it, or why it was refused.
struct ServerSettingSave {
  std::vector<conf::Setting> rows;
  /// The key is not in the catalogue or the type is not the definition's.
  bool unknown = false;
  /// The validator's sentence for a value it refused.
  std::string refusal;
  /// The save switched calls off: the server's running calls are to end.
  bool calls_switched_off = false;
};
/// Checks and stores one value (update, else insert, in one transaction);
/// an error for a store failure only.
global::Result<ServerSettingSave> SaveServerSettingCore(const db::DB& h, std::string_view server_id,
                                                        std::string_view key, const json::Value& value,
                                                        std::string_view type);

/// The stored value of `key` read as that type, else the catalogue default
/// of that type, else 0, "" or false.
std::int64_t ServerSettingInt(const db::DB& h, std::string_view server_id, std::string_view key);
std::string ServerSettingString(const db::DB& h, std::string_view server_id, std::string_view key);
bool ServerSettingBool(const db::DB& h, std::string_view server_id, std::string_view key);
/// A list of strings; a stored value that is no such list reads as empty.
std::vector<std::string> ServerSettingStrings(const db::DB& h, std::string_view server_id, std::string_view key);

/// On a joined instance: takes over the host's call switch for the server.
/// True when a row was written; an equal stored value writes nothing. It
/// never ends calls.
bool ConvergeServerCallsEnabled(const db::DB& h, std::string_view server_id, bool enabled);

/// The server's value of every catalogue key (stored, else default), as
/// the one object a host sends its members.
json::Value ServerSettingValues(const db::DB& h, std::string_view server_id);

/// On a joined instance: takes over the host's values, as sent by
/// ServerSettingValues. Only catalogue keys whose value has the
/// definition's type and passes its rules are kept; the rest of the object
/// is ignored, and keys it does not name keep their rows. True when a row
/// was written; equal stored values write nothing. It never ends calls.
bool ConvergeServerSettings(const db::DB& h, std::string_view server_id, const json::Value& values);

/// Whether a sender may post a kind on a server hosted here. Mirrors,
/// kinds that are no post type and the owner are always allowed; otherwise
/// the kind must be switched on and, when it names roles, the sender's live
/// member row must hold one of them.
enum class PostTypeVerdict { kAllowed = 0, kSwitchedOff = 1, kRoleNotAllowed = 2 };
PostTypeVerdict PostTypeCheck(const db::DB& h, std::string_view server_id, std::string_view kind,
                              std::string_view sender);
/// The sentence for a refused post type, or empty when it is allowed.
std::string PostTypeDenyMessage(const db::DB& h, std::string_view server_id, std::string_view kind,
                                std::string_view sender);

}  // namespace chat
