#include "apps/datapipes/types/blueprint.hpp"

#include "apps/datapipes/internal/log.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"

namespace datapipes::types {

void PBPoint::Describe(rec::Record<PBPoint>& r) {
  r.Name("types.PBPoint");
  r.Field("X", &PBPoint::X).Json("x");
  r.Field("Y", &PBPoint::Y).Json("y");
}
void PBCanvas::Describe(rec::Record<PBCanvas>& r) {
  r.Name("types.PBCanvas");
  r.Field("Scale", &PBCanvas::Scale).Json("scale");
  r.Field("Position", &PBCanvas::Position).Json("position");
}
void PBPort::Describe(rec::Record<PBPort>& r) {
  r.Name("types.PBPort");
  r.Field("Name", &PBPort::Name).Json("name");
  r.Field("DataTypes", &PBPort::DataTypes).Json("dataTypes");
}
void PBNodeData::Describe(rec::Record<PBNodeData>& r) {
  r.Name("types.PBNodeData");
  r.Field("NodeType", &PBNodeData::NodeType).Json("nodeType");
  r.Field("NodeLabel", &PBNodeData::NodeLabel).Json("nodeLabel");
  r.Field("Inputs", &PBNodeData::Inputs).Json("inputs");
  r.Field("Outputs", &PBNodeData::Outputs).Json("outputs");
  r.Field("Config", &PBNodeData::Config).Json("config");
}
void PBPluginConfig::Describe(rec::Record<PBPluginConfig>& r) {
  r.Name("types.PBPluginConfig");
  r.Field("PluginID", &PBPluginConfig::PluginID).Json("pluginId");
}
void PBNode::Describe(rec::Record<PBNode>& r) {
  r.Name("types.PBNode");
  r.Field("Id", &PBNode::Id).Json("id");
  r.Field("Type", &PBNode::Type).Json("type");
  r.Field("Position", &PBNode::Position).Json("position");
  r.Field("Data", &PBNode::Data).Json("data");
  r.Field("PluginConfig", &PBNode::PluginConfig).Json("pluginConfig").OmitEmpty();
}
void PBConnection::Describe(rec::Record<PBConnection>& r) {
  r.Name("types.PBConnection");
  r.Field("Id", &PBConnection::Id).Json("id");
  r.Field("SourceNodeId", &PBConnection::SourceNodeId).Json("sourceNodeId");
  r.Field("SourcePortId", &PBConnection::SourcePortId).Json("sourcePortId");
  r.Field("SourcePortName", &PBConnection::SourcePortName).Json("sourcePortName");
  r.Field("TargetNodeId", &PBConnection::TargetNodeId).Json("targetNodeId");
  r.Field("TargetPortId", &PBConnection::TargetPortId).Json("targetPortId");
  r.Field("TargetPortName", &PBConnection::TargetPortName).Json("targetPortName");
}
void PipeBlueprint::Describe(rec::Record<PipeBlueprint>& r) {
  r.Name("types.PipeBlueprint").Table("datapipes_blueprints");
  r.Field("ID", &PipeBlueprint::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Name", &PipeBlueprint::Name).Json("name");
  r.Field("UserID", &PipeBlueprint::UserID).NoJson().Column("user_id").Index();
  r.Field("Canvas", &PipeBlueprint::Canvas).Json("canvas").JsonColumn();
  r.Field("Nodes", &PipeBlueprint::Nodes).Json("nodes").JsonColumn();
  r.Field("Connections", &PipeBlueprint::Connections).Json("connections").JsonColumn();
  r.Field("IsFullyValid", &PipeBlueprint::IsFullyValid).Json("isFullyValid");
  r.Field("Created", &PipeBlueprint::Created).Json("created");
  r.Field("Updated", &PipeBlueprint::Updated).Json("updated");
}
void BlueprintVersion::Describe(rec::Record<BlueprintVersion>& r) {
  r.Name("types.BlueprintVersion").Table("datapipes_blueprint_versions");
  r.Field("ID", &BlueprintVersion::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &BlueprintVersion::UserID).NoJson().Column("user_id").UniqueIndex("idx_datapipes_blueprint_versions_key");
  r.Field("BlueprintID", &BlueprintVersion::BlueprintID)
      .Json("blueprintId")
      .UniqueIndex("idx_datapipes_blueprint_versions_key");
  r.Field("DefinitionHash", &BlueprintVersion::DefinitionHash)
      .Json("definitionHash")
      .UniqueIndex("idx_datapipes_blueprint_versions_key");
  r.Field("Definition", &BlueprintVersion::Definition).Json("definition").JsonColumn();
  r.Field("Created", &BlueprintVersion::Created).Json("created");
}
std::string DefinitionHash(const PipeBlueprint& blueprint) { return crypto::Sha256Hex(rec::ToJSON(blueprint)); }
void Instance::Describe(rec::Record<Instance>& r) {
  r.Name("types.Instance").Table("datapipes_instances");
  r.Field("ID", &Instance::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Name", &Instance::Name).Json("name");
  r.Field("BlueprintID", &Instance::BlueprintID).Json("blueprintId");
  r.Field("Blueprint", &Instance::Blueprint).Json("blueprint").NoColumn();
  r.Field("VersionID", &Instance::VersionID).NoJson().Column("version_id").Index();
  r.Field("BlueprintHash", &Instance::BlueprintHash).Json("blueprintHash").Index();
  r.Field("IsRunning", &Instance::IsRunning).Json("isRunning").Column("is_running");
  r.Field("Started", &Instance::Started).Json("started");
  r.Field("Stopped", &Instance::Stopped).Json("stopped");
  r.Field("Created", &Instance::Created).Json("created");
  r.Field("Updated", &Instance::Updated).Json("updated");
  r.Field("AutoStart", &Instance::AutoStart).Json("autoStart");
  r.Field("SelfDestructOnStop", &Instance::SelfDestructOnStop).Json("selfDestructOnStop")
      .Column("self_destruct_on_stop");
  r.Field("UserID", &Instance::UserID).NoJson().Column("user_id").Index();
}

std::string PipeBlueprint::Hash() const {
  std::string bytes = "{\"Nodes\":";
  if (Nodes) bytes += rec::ToJSON(*Nodes); else bytes += "null";
  bytes += ",\"Connections\":";
  if (Connections) bytes += rec::ToJSON(*Connections); else bytes += "null";
  bytes += '}';
  return crypto::Sha256Hex(bytes).substr(0, 32);
}

ParseResult PipeBlueprint::Validate() {
  json::Value m;
  if (auto err = global::StructToMap(*this, m)) {
    return {FieldErrors{{"_error", {"failed to convert struct to map: " + err.Text()}}},
            global::Errorf("failed to convert struct to map: %w", err)};
  }
  PipeBlueprint back;
  back.UserID = UserID;
  if (auto err = global::MapToStruct(m, back)) return {std::nullopt, err};
  return {};
}

std::vector<PBNode> PipeBlueprint::FindNodesByType(const std::string& type) const {
  std::vector<PBNode> out;
  if (!Nodes) return out;
  for (const auto& n : *Nodes) {
    if (n.Data.NodeType == type) out.push_back(n);
  }
  return out;
}

global::Result<PipeBlueprint> ParseBlueprint(std::string_view text) {
  if (text.size() > kMaxBlueprintBytes) {
    return global::Errorf("blueprint of %d bytes is larger than %d", text.size(), kMaxBlueprintBytes);
  }
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  PipeBlueprint bp;
  if (auto err = rec::FromJSONValue(*doc, bp)) return err;
  if (bp.Nodes && bp.Nodes->size() > kMaxBlueprintNodes) {
    return global::Errorf("blueprint has %d nodes, more than %d", bp.Nodes->size(), kMaxBlueprintNodes);
  }
  if (bp.Connections && bp.Connections->size() > kMaxBlueprintConnections) {
    return global::Errorf("blueprint has %d connections, more than %d", bp.Connections->size(),
                          kMaxBlueprintConnections);
  }
  return bp;
}

void CreateTables(const db::DB& h) {
  db::EnsureTable<PipeBlueprint>(&h);
  db::EnsureTable<Instance>(&h);
  db::EnsureTable<BlueprintVersion>(&h);
  (void)MigrateInstanceBlueprints(h);
}

global::Error Instance::SetIsRunning(bool running, const db::DB& h) {
  global::Time now = global::Time::Now().UTC();
  IsRunning = running;
  if (running) {
    Started = now;
    logging::Store().Record(logging::NewLogRecord(ID, logging::kEventStart).SetMessage("Instance started"));
  } else {
    Stopped = now;
    logging::Store().Record(logging::NewLogRecord(ID, logging::kEventStop).SetMessage("Instance stopped"));
  }
  auto res = running ? h.Exec("UPDATE datapipes_instances SET is_running = ?, started = ? WHERE id = ?",
                              {true, now, ID})
                     : h.Exec("UPDATE datapipes_instances SET is_running = ?, stopped = ? WHERE id = ?",
                              {false, now, ID});
  if (!res.ok()) {
    return global::NewExtError(global::kCodeInternal, res.error(), "Failed to update instance state").Log(kLogTag);
  }
  return {};
}

global::Error Instance::SetAutoStart(bool flag, const db::DB& h) {
  AutoStart = flag;
  return h.Save(*this);
}

global::Error Instance::SetSelfDestructOnStop(bool flag, const db::DB& h) {
  SelfDestructOnStop = flag;
  return h.Save(*this);
}

// ---- configuration records ----

void CSVWriterConfig::Describe(rec::Record<CSVWriterConfig>& r) {
  r.Name("types.CSVWriterConfig");
  r.Field("Filename", &CSVWriterConfig::Filename).Json("filename").Map("filename");
  r.Field("IncludeHeaders", &CSVWriterConfig::IncludeHeaders).Json("includeHeaders").Map("includeHeaders");
  r.Field("SelectedFields", &CSVWriterConfig::SelectedFields).Json("selectedFields").Map("selectedFields");
}
ParseResult CSVWriterConfig::Parse(const json::Value& config) { return {std::nullopt, global::MapToStruct(config, *this)}; }

void NotificationConfig::Describe(rec::Record<NotificationConfig>& r) {
  r.Name("types.NotificationConfig");
  r.Field("Mode", &NotificationConfig::Mode).Json("mode").Map("mode").Rules("required,oneof=notify confirm");
  r.Field("ServiceID", &NotificationConfig::ServiceID).Json("serviceId").Map("serviceId");
  r.Field("ServiceType", &NotificationConfig::ServiceType).Json("serviceType").Map("serviceType");
  r.Field("Rcpt", &NotificationConfig::Rcpt).Json("rcpt").Map("rcpt");
  r.Field("Title", &NotificationConfig::Title).Json("title").Map("title");
  r.Field("Message", &NotificationConfig::Message).Json("message").Map("message");
  r.Field("Timeout", &NotificationConfig::Timeout).Json("timeout").Map("timeout");
}
ParseResult NotificationConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Timeout <= 0) Timeout = 300;
  return {};
}

void OHLCVFilterConfig::Describe(rec::Record<OHLCVFilterConfig>& r) {
  r.Name("types.OHLCVFilterConfig");
  r.Field("Filter", &OHLCVFilterConfig::Filter).Json("filter").Map("filter").Rules("required,oneof=isGreen isRed");
}
ParseResult OHLCVFilterConfig::Parse(const json::Value& config) {
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void OHLCVProviderConfig::Describe(rec::Record<OHLCVProviderConfig>& r) {
  r.Name("types.OHLCVProviderConfig");
  r.Field("ConnectionID", &OHLCVProviderConfig::ConnectionID).Json("connectionId").Map("connectionId")
      .Rules("required");
  r.Field("Service", &OHLCVProviderConfig::Service).Json("service").Map("service").Rules("required");
  r.Field("Market", &OHLCVProviderConfig::Market).Json("market").Map("market");
  r.Field("Timeframe", &OHLCVProviderConfig::Timeframe).Json("timeframe").Map("timeframe").Rules("required");
  r.Field("HistoricEnabled", &OHLCVProviderConfig::HistoricEnabled).Json("historicEnabled").Map("historicEnabled");
  r.Field("RecordsBack", &OHLCVProviderConfig::RecordsBack).Json("recordsBack").Map("recordsBack").Rules("gte=0");
}
ParseResult OHLCVProviderConfig::Parse(const json::Value& config) {
  auto member = [&](const char* key) -> const json::Value* {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
  };
  const json::Value* service = member("service");
  if (service == nullptr || !service->is_string()) {
    return {FieldErrors{{"service", {"expected string"}}},
            global::Error::New("service field is required and must be a string")};
  }
  const json::Value* market = member("market");
  if (market == nullptr || !market->is_object()) {
    return {FieldErrors{{"market", {"expected map[string]any"}}},
            global::Error::New("market field is required and must be a map")};
  }
  auto symbol = market->find("symbol");
  if (symbol == market->end() || !symbol->is_string()) {
    return {FieldErrors{{"market.symbol", {"expected string"}}},
            global::Error::New("market.symbol field is required and must be a string")};
  }
  Market = *market;
  Service = service->get<std::string>();
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void PluginNodeConfig::Describe(rec::Record<PluginNodeConfig>& r) {
  r.Name("types.PluginNodeConfig");
  r.Field("PluginId", &PluginNodeConfig::PluginId).Json("pluginId").Map("pluginId").Rules("required");
  r.Field("Values", &PluginNodeConfig::Values).Json("values").Map("values");
}
ParseResult PluginNodeConfig::Parse(const json::Value& config) {
  json::Value values = json::Value::object();
  if (config.is_object()) {
    for (auto it = config.begin(); it != config.end(); ++it) {
      if (it.key() != "pluginId") values[it.key()] = it.value();
    }
  }
  auto err = global::MapToStruct(config, *this);
  // A "values" map given in the configuration adds its entries to the rest.
  if (config.is_object()) {
    if (auto it = config.find("values"); it != config.end() && it->is_object()) {
      for (auto v = it->begin(); v != it->end(); ++v) values[v.key()] = v.value();
    }
  }
  Values = std::move(values);
  return {std::nullopt, err};
}

}  // namespace datapipes::types

namespace datapipes::types {

global::Result<std::int64_t> StoreBlueprintVersion(const db::DB& h, std::uint64_t owner,
                                                   const PipeBlueprint& blueprint) {
  const std::string hash = DefinitionHash(blueprint);
  auto found = h.Query(
      "SELECT id FROM datapipes_blueprint_versions WHERE user_id = ? AND blueprint_id = ? AND definition_hash = ?",
      {owner, blueprint.ID, hash});
  if (!found.ok()) return found.error();
  if (!found->rows.empty()) return found->rows[0][0].Int();
  BlueprintVersion v{.UserID = owner,
                     .BlueprintID = blueprint.ID,
                     .DefinitionHash = hash,
                     .Definition = blueprint,
                     .Created = global::Time::Now()};
  if (auto err = h.Insert(v)) return err;
  return v.ID;
}

global::Result<std::int64_t> PurgeBlueprintVersions(const db::DB& h, std::int64_t id) {
  if (id != 0) {
    return h.Exec(
        "DELETE FROM datapipes_blueprint_versions WHERE id = ? AND NOT EXISTS "
        "(SELECT 1 FROM datapipes_instances WHERE version_id = ?)",
        {id, id});
  }
  return h.Exec(
      "DELETE FROM datapipes_blueprint_versions WHERE NOT EXISTS "
      "(SELECT 1 FROM datapipes_instances i WHERE i.version_id = datapipes_blueprint_versions.id)");
}

std::int64_t MigrateInstanceBlueprints(const db::DB& h) {
  // Only a table of the older layout has the column; a new one has nothing
  // to move, so it is asked first instead of letting the query fail.
  auto has = h.GetDialect() == db::Dialect::kPostgres
                 ? h.Query("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = 'datapipes_instances' AND column_name = 'blueprint'")
                 : h.Query("SELECT COUNT(*) FROM pragma_table_info('datapipes_instances') WHERE name = 'blueprint'");
  if (!has.ok() || has->rows.empty() || has->rows[0][0].Int() == 0) return 0;
  auto pending = h.Query(
      "SELECT id, user_id FROM datapipes_instances WHERE blueprint IS NOT NULL "
      "AND (version_id IS NULL OR version_id = 0) ORDER BY id");
  if (!pending.ok()) return 0;
  std::int64_t moved = 0;
  for (const auto& row : pending->rows) {
    const std::int64_t id = row[0].Int();
    const auto owner = static_cast<std::uint64_t>(row[1].Int());
    // One copy at a time: the rows may be large.
    auto text = h.Query("SELECT blueprint FROM datapipes_instances WHERE id = ?", {id});
    if (!text.ok() || text->rows.empty() || text->rows[0][0].IsNull()) continue;
    PipeBlueprint copy;
    if (auto err = rec::FromJSON(text->rows[0][0].Text(), copy)) {
      Log().Errorf("Instance id=%d keeps its own blueprint copy: it does not decode: %v", id, err);
      continue;
    }
    auto version = StoreBlueprintVersion(h, owner, copy);
    if (!version.ok()) {
      Log().Errorf("Failed to store the blueprint version of instance id=%d: %v", id, version.error());
      continue;
    }
    auto res = h.Exec("UPDATE datapipes_instances SET version_id = ?, blueprint = NULL WHERE id = ?", {*version, id});
    if (!res.ok()) {
      Log().Errorf("Failed to point instance id=%d at its blueprint version: %v", id, res.error());
      continue;
    }
    ++moved;
  }
  if (moved > 0) Log().Infof("Moved the blueprint copies of %d instance(s) into shared versions", moved);
  return moved;
}

}  // namespace datapipes::types
