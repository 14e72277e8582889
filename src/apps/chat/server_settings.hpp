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

}  // namespace chat
