#pragma once
// One user's configured data-source connection: the row of
// "datasrc_connections", the value every live instance is built from and the
// object the connection routes send to the browser.
//
// Which configuration values are secret is decided by the governing field
// list (the data source's ConfigField declarations), which is never stored:
// the code that loads or saves a connection sets it first. Stored secret
// values are the owner's encryptor output (base64 of nonce and sealed data);
// nothing marks them, the list alone says which keys hold ciphertext.
//
//   core::Connection c{.Label = "main", .UserID = uid, .Service = "openai", ...};
//   c.SetConfigFields(fields);
//   if (auto err = core::InsertConnection(h, c)) ...   // seals, then inserts

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "pluginmgr/types/command.hpp"

namespace datasrc::core {

using ConfigField = pluginmgr::types::ConfigField;

/// What a masked text value reads as in the JSON form.
inline constexpr std::string_view kMaskedValue = "********";

struct Connection {
  std::uint64_t ID = 0;
  std::string Label;
  std::uint64_t UserID = 0;
  std::string Type;  // "plugin" or "builtin"
  global::Time CreatedAt;
  std::string Service;
  std::string Category;
  std::optional<std::string> PluginID;
  /// A JSON object keyed by configuration-field name (null reads as empty).
  json::Value Configuration = json::Value::object();
  /// Not stored: filled by the connection listing.
  std::vector<std::string> Features;
  std::string Chain;

  static void Describe(rec::Record<Connection>& r);
  static std::string TableName() { return "datasrc_connections"; }

  void SetConfigFields(std::vector<ConfigField> fields) { governing_fields = std::move(fields); }
  const std::vector<ConfigField>& GetConfigFields() const { return governing_fields; }

  bool IsPlugin() const { return PluginID.has_value(); }
  std::uint64_t GetID() const { return ID; }
  /// The plugin ID when present, else the service.
  const std::string& GetPluginID() const { return PluginID ? *PluginID : Service; }
  /// The label, else the service.
  const std::string& GetName() const { return Label.empty() ? Service : Label; }
  std::string GetVersion() const { return {}; }

  /// The JSON form: "id", "label", "userID", "type", "createdAt", "service",
  /// "category", "pluginID" (when present), "features" and "chain" (when not
  /// empty) and last "configuration", which holds only the keys the
  /// governing list names, in list order, masked text values as "********".
  /// The record is not changed.
  std::string MarshalJSON() const;

  /// Seals, in place, every non-empty text value under a field declared
  /// with encrypt (the last declaration of a name decides). A non-text,
  /// non-null value fails with "configuration field %q requires encryption
  /// but value is not a string"; an encryptor failure is returned. Values
  /// visited before a failure stay sealed.
  global::Error BeforeCreate() { return EncryptConfiguration(); }
  global::Error BeforeUpdate() { return EncryptConfiguration(); }
  /// The decryption step with the current governing list (empty on a fresh
  /// load, so nothing changes).
  global::Error AfterFind() { return DecryptConfiguration(); }
  /// Opens, in place, every non-empty text value under a field declared with
  /// encrypt ("configuration field %q requires decryption but value is not
  /// a string"; the decryptor's failure unchanged).
  global::Error DecryptConfiguration();

  global::Error EncryptConfiguration();

  /// The governing field list; never stored or written (public only so that
  /// the record stays an aggregate).
  std::vector<ConfigField> governing_fields;
};

/// The row with the connection's hooks: `InsertConnection` and
/// `UpdateConnection` seal first (a failure writes nothing); the loads run
/// AfterFind. errs::kNotFound when no row matches.
global::Error InsertConnection(const db::DB& h, Connection& c);
global::Result<std::int64_t> UpdateConnection(const db::DB& h, Connection& c);
global::Result<Connection> LoadConnection(const db::DB& h, std::uint64_t id);
global::Result<std::vector<Connection>> FindConnections(const db::DB& h, std::string_view where,
                                                        const db::Args& args);

}  // namespace datasrc::core
