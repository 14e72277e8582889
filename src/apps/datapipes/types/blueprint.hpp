#pragma once
// The records of the data pipes: the blueprint a user draws, the instance
// that runs a frozen copy of it, and the configuration records of five
// node types with their Parse operations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace datapipes::types {

/// Field name to messages, as validators answer.
using FieldErrors = std::map<std::string, std::vector<std::string>>;
/// What a validator or a configuration's Parse returns.
struct ParseResult {
  std::optional<FieldErrors> fields;
  global::Error err;
};

struct PBPoint {
  double X = 0, Y = 0;
  static void Describe(rec::Record<PBPoint>& r);
};

/// The editor's view.
struct PBCanvas {
  double Scale = 0;
  PBPoint Position;
  static void Describe(rec::Record<PBCanvas>& r);
};

/// A port as the editor drew it.
struct PBPort {
  std::string Name;
  std::optional<std::vector<std::string>> DataTypes;
  static void Describe(rec::Record<PBPort>& r);
};

struct PBNodeData {
  std::string NodeType;  // the catalogue type; decides what the node is
  std::string NodeLabel;
  std::optional<std::vector<PBPort>> Inputs, Outputs;
  json::Value Config;  // a map, or null when absent
  static void Describe(rec::Record<PBNodeData>& r);
};

struct PBPluginConfig {
  std::string PluginID;
  static void Describe(rec::Record<PBPluginConfig>& r);
};

struct PBNode {
  std::string Id;
  std::string Type;  // the editor's kind; not used by the engine
  PBPoint Position;
  PBNodeData Data;
  std::optional<PBPluginConfig> PluginConfig;
  static void Describe(rec::Record<PBNode>& r);
};

struct PBConnection {
  std::string Id;
  std::string SourceNodeId;
  std::int64_t SourcePortId = 0;
  std::string SourcePortName;
  std::string TargetNodeId;
  std::int64_t TargetPortId = 0;
  std::string TargetPortName;
  static void Describe(rec::Record<PBConnection>& r);
};

/// Table "datapipes_blueprints".
struct PipeBlueprint {
  std::int64_t ID = 0;
  std::string Name;
  std::uint64_t UserID = 0;  // owner; never in JSON
  PBCanvas Canvas;
  std::optional<std::vector<PBNode>> Nodes;
  std::optional<std::vector<PBConnection>> Connections;
  bool IsFullyValid = false;
  global::Time Created, Updated;
  static void Describe(rec::Record<PipeBlueprint>& r);

  /// 32 lower-case hex digits: the first half of the SHA-256 of
  /// {"Nodes":...,"Connections":...} in the stable JSON form (absent lists
  /// null, configuration maps by key, "<" ">" "&" U+2028 U+2029 escaped,
  /// numbers shortest and plain from 1e-6 to below 1e21). Name, canvas,
  /// owner, flags and times do not enter it.
  std::string Hash() const;
  /// Writes the blueprint as a map and decodes it back, checking the
  /// rules; {"_error": [...]} with "failed to convert struct to map: %w"
  /// when it cannot be written.
  ParseResult Validate();
  /// Copies of the nodes of that catalogue type, in blueprint order.
  std::vector<PBNode> FindNodesByType(const std::string& type) const;
};

/// Bounds on a blueprint read from outside.
inline constexpr std::size_t kMaxBlueprintBytes = 4 << 20;
inline constexpr std::size_t kMaxBlueprintNodes = 1000;
inline constexpr std::size_t kMaxBlueprintConnections = 5000;
/// A blueprint from JSON text: json::Parse (nesting capped) within the
/// bounds above, then the record's decoder. Failures name the bound or
/// carry the decoder's error.
global::Result<PipeBlueprint> ParseBlueprint(std::string_view text);

/// Table "datapipes_blueprint_versions": one frozen definition of a
/// blueprint, stored once and shared by every instance made from it while
/// it read the same. Rows nobody's instance names are purged.
struct BlueprintVersion {
  std::int64_t ID = 0;
  std::uint64_t UserID = 0;
  std::int64_t BlueprintID = 0;
  std::string DefinitionHash;  // DefinitionHash of Definition
  PipeBlueprint Definition;
  global::Time Created;
  static void Describe(rec::Record<BlueprintVersion>& r);
};
/// 64 hex digits: the SHA-256 of the blueprint's whole JSON form, so that
/// two copies with one hash show the same in every reply.
std::string DefinitionHash(const PipeBlueprint& blueprint);

/// Table "datapipes_instances".
struct Instance {
  std::uint64_t ID = 0;
  std::string Name;
  std::int64_t BlueprintID = 0;
  PipeBlueprint Blueprint;  // the frozen copy in replies; not a column
  std::int64_t VersionID = 0;  // its row in datapipes_blueprint_versions; never in JSON
  std::string BlueprintHash;
  bool IsRunning = false;
  global::Time Started, Stopped, Created, Updated;
  bool AutoStart = false;
  bool SelfDestructOnStop = false;
  std::uint64_t UserID = 0;  // owner; never in JSON
  static void Describe(rec::Record<Instance>& r);

  /// Marks the instance running (or stopped) with the time now, writes the
  /// log record "start"/"Instance started" ("stop"/"Instance stopped") and
  /// updates "is_running" and "started" ("stopped") of its row in `h`. A
  /// failed update: code 1000, "Failed to update instance state", logged;
  /// the record in memory keeps its new values.
  global::Error SetIsRunning(bool running, const db::DB& h);
  /// Set the flag and save the whole row; the database's error unchanged.
  global::Error SetAutoStart(bool flag, const db::DB& h);
  global::Error SetSelfDestructOnStop(bool flag, const db::DB& h);
};

/// Creates the tables when missing and moves frozen copies still held by
/// instance rows of the older layout into the shared versions.
void CreateTables(const db::DB& h);
/// The version row of (owner, blueprint, definition hash) in `h`, inserted
/// when missing. Callers serialise it against PurgeBlueprintVersions.
global::Result<std::int64_t> StoreBlueprintVersion(const db::DB& h, std::uint64_t owner,
                                                   const PipeBlueprint& blueprint);
/// Deletes version `id` (0: every version) when no instance names it;
/// the number of rows deleted.
global::Result<std::int64_t> PurgeBlueprintVersions(const db::DB& h, std::int64_t id = 0);
/// Moves each instance row's own copy (the older layout's "blueprint"
/// column) into the versions, equal copies once, and clears the column;
/// the number of rows moved. A row whose copy does not decode keeps it.
std::int64_t MigrateInstanceBlueprints(const db::DB& h);

// ---- node configuration records ----

struct CSVWriterConfig {
  std::string Filename;
  bool IncludeHeaders = false;
  std::map<std::string, bool> SelectedFields;
  static void Describe(rec::Record<CSVWriterConfig>& r);
  ParseResult Parse(const json::Value& config);
};

struct NotificationConfig {
  std::string Mode;
  std::uint64_t ServiceID = 0;
  std::string ServiceType, Rcpt, Title, Message;
  std::int64_t Timeout = 0;  // seconds; 0 or less becomes 300
  static void Describe(rec::Record<NotificationConfig>& r);
  ParseResult Parse(const json::Value& config);
};

struct OHLCVFilterConfig {
  std::string Filter;
  static void Describe(rec::Record<OHLCVFilterConfig>& r);
  ParseResult Parse(const json::Value& config);
};

struct OHLCVProviderConfig {
  std::uint64_t ConnectionID = 0;
  std::string Service;
  json::Value Market;  // a map holding "symbol"
  plugin_common::trading::Timeframe Timeframe;
  bool HistoricEnabled = false;
  std::int64_t RecordsBack = 0;
  static void Describe(rec::Record<OHLCVProviderConfig>& r);
  ParseResult Parse(const json::Value& config);
};

struct PluginNodeConfig {
  std::string PluginId;
  json::Value Values;  // a map: every other entry of the configuration
  static void Describe(rec::Record<PluginNodeConfig>& r);
  ParseResult Parse(const json::Value& config);
};

}  // namespace datapipes::types
