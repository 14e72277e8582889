#include "apps/datapipes/framework/nodereg/nodereg.hpp"

#include <algorithm>
#include <stdexcept>

#include "global/format.hpp"

namespace datapipes::nodereg {

void PortSpec::Describe(rec::Record<PortSpec>& r) {
  r.Name("nodereg.PortSpec");
  r.Field("Name", &PortSpec::Name).Json("name");
  r.Field("DataTypes", &PortSpec::DataTypes).Json("dataTypes");
}

void NodeDef::Describe(rec::Record<NodeDef>& r) {
  r.Name("nodereg.NodeDef");
  r.Field("Type", &NodeDef::Type).Json("type");
  r.Field("DisplayName", &NodeDef::DisplayName).Json("displayName");
  r.Field("Icon", &NodeDef::Icon).Json("icon");
  r.Field("Category", &NodeDef::Category).Json("category");
  r.Field("Description", &NodeDef::Description).Json("description");
  r.Field("Inputs", &NodeDef::Inputs).Json("inputs");
  r.Field("Outputs", &NodeDef::Outputs).Json("outputs");
  r.Field("Persistent", &NodeDef::Persistent).Json("persistent");
}

void Catalogue::Register(NodeDef def) {
  if (defs_.contains(def.Type)) {
    throw std::logic_error(global::Sprintf("nodereg: duplicate registration for node type %q", def.Type));
  }
  std::string key = def.Type;
  defs_.emplace(std::move(key), std::move(def));
}

std::vector<NodeDef> Catalogue::All() const {
  std::vector<NodeDef> out;
  out.reserve(defs_.size());
  for (const auto& [type, def] : defs_) out.push_back(def);
  std::sort(out.begin(), out.end(), [](const NodeDef& a, const NodeDef& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return a.DisplayName < b.DisplayName;
  });
  return out;
}

const NodeDef* Catalogue::Find(const std::string& type) const {
  auto it = defs_.find(type);
  return it == defs_.end() ? nullptr : &it->second;
}

void Catalogue::FillOnce(const std::function<void(Catalogue&)>& fill) {
  std::call_once(filled_, [&] { fill(*this); });
}

Catalogue& Default() { return global::SlotOf<Catalogue>().Get(); }
global::Installed<Catalogue> InstallCatalogue() { return global::Install<Catalogue>(); }

std::unique_ptr<executer::Node> BuildNode(std::uint64_t instance_id, const types::PBNode& node,
                                          const std::vector<types::PBConnection>& connections) {
  auto out = std::make_unique<executer::Node>(node.Id, instance_id, node.Data.NodeType);
  for (const auto& c : connections) {
    if (c.SourceNodeId == node.Id) {
      out->AddOutput(c.SourcePortName, {executer::PortConnection{c.TargetNodeId, c.TargetPortName}});
    }
    if (c.TargetNodeId == node.Id) out->AddInput(c.TargetPortName);
  }
  return out;
}

namespace {
std::optional<std::vector<PortSpec>> Ports(const std::vector<std::pair<const char*, const char*>>& ports) {
  if (ports.empty()) return std::nullopt;
  std::vector<PortSpec> out;
  for (const auto& [name, type] : ports) out.push_back(PortSpec{name, {type}});
  return out;
}
}  // namespace

NodeDef FromRow(const BuiltinRow& row, ConfigValidator validator, Factory make) {
  return NodeDef{row.type,           row.display_name,     row.icon,       row.category,
                 row.description,    Ports(row.inputs),    Ports(row.outputs), row.persistent,
                 std::move(validator), std::move(make)};
}

const std::vector<BuiltinRow>& BuiltinRows() {
  // Constant data of the program; each node's behaviour is attached when
  // the catalogue is filled.
  static const std::vector<BuiltinRow> rows = {
      {"start", "Start", "play", "Control", "Triggers the pipeline. Emits a StartSignal once.", {},
       {{"output", "StartSignal"}}, false},
      {"ohlcvProvider", "OHLCV Provider", "candlestick", "Source",
       "Streams live OHLCV candles from an exchange connection.", {}, {{"output", "OHLCVRecord"}}, true},
      {"ohlcvFilter", "OHLCV Filter", "filter", "Processing", "Filters OHLCV candles based on configurable conditions.",
       {{"input", "OHLCVRecord"}}, {{"matching", "OHLCVRecord"}, {"non-matching", "OHLCVRecord"}}, false},
      {"notification", "Notification", "bell", "Sink",
       "Sends a notification via a configured service. In confirm mode, blocks until human approval.",
       {{"input", "*"}}, {{"confirmed", "*"}, {"rejected", "*"}, {"timeout", "*"}}, false},
      {"csvWriter", "CSV Writer", "file-text", "Sink",
       "Writes incoming data to a CSV file with configurable field selection.", {{"input", "*"}}, {}, false},
      {"pluginNode", "Plugin Node", "plugin", "Processing",
       "Executes a WASM plugin that processes input data and produces output.", {{"input", "*"}}, {{"output", "*"}},
       false},
      {"lastValue", "Last Value", "bookmark", "Logic",
       "Remembers the last value it received. Emits on every change \u2014 like a Pine Script `var`.",
       {{"set", "*"}, {"reset", "*"}}, {{"value", "*"}}, false},
      {"rollingWindow", "Rolling Window", "layers", "Market Data",
       "Keeps the last N values for lookback \u2014 like close[1], close[2] in Pine Script.",
       {{"set", "*"}, {"reset", "*"}}, {{"value", "*"}}, false},
      {"counter", "Counter", "hash", "Logic",
       "Counts how many signals it received since last reset \u2014 like Pine Script's `barssince()`.",
       {{"set", "*"}, {"reset", "*"}}, {{"value", "*"}}, false},
      {"toggleSwitch", "Toggle Switch", "toggle-right", "Logic",
       "Flips between on/off on each signal. Use as a kill switch or enable flag.", {{"set", "*"}, {"reset", "*"}},
       {{"value", "*"}}, false},
      {"control", "Control", "sliders", "Source",
       "Dashboard trigger \u2014 turns a blueprint into a parameterized mini-app with form inputs and a trigger "
       "button.",
       {}, {{"trigger", "StartSignal"}}, true},
      {"order", "Order", "arrow-right-left", "Sink",
       "Places orders on the configured exchange connection. Supports market, limit, stop, TP/SL.",
       {{"order", "OrderCommand"}, {"cancel", "CancelCommand"}}, {{"fill", "OrderResult"}, {"error", "string"}},
       false},
      {"ai", "AI Node", "brain", "Processing",
       "Calls an LLM with a prompt template, interpolating input data. Supports debounced trigger mode and JSON "
       "output validation.",
       {{"input", "*"}}, {{"output", "string"}, {"error", "string"}}, false},
      {"condition", "Condition", "git-branch", "Processing",
       "If/else routing \u2014 evaluates a field against a threshold using configurable operators (gt, gte, lt, "
       "lte, eq, neq, contains).",
       {{"input", "*"}}, {{"true", "*"}, {"false", "*"}}, false},
      {"position", "Position Provider", "archive", "Source",
       "Polls live position state from an exchange connection on a configurable interval.", {},
       {{"output", "PositionsResponse"}}, true},
      {"cron", "Cron / Timer", "clock", "Source",
       "Emits a StartSignal on a configurable interval (seconds, minutes, hours).", {}, {{"output", "StartSignal"}},
       true},
      {"webhookIn", "Webhook In", "download", "Source",
       "Receives external HTTP webhooks. The request body is emitted as-is on the output port.", {},
       {{"output", "*"}}, true},
      {"webhookOut", "Webhook Out", "upload", "Sink",
       "Sends incoming pipeline data as a POST request to an external URL.", {{"input", "*"}}, {}, false},
      {"indicator", "Indicator", "chart-line", "Processing",
       "Computes technical indicators (SMA, EMA, RSI) on incoming OHLCV data. Maintains internal state.",
       {{"input", "OHLCVRecord"}}, {{"output", "string"}, {"error", "string"}}, false},
      {"compose", "Compose", "box", "Processing",
       "Assembles multiple input values into a typed struct (e.g., OrderCommand from side + quantity + price). Uses "
       "OnAll trigger mode \u2014 waits until every field arrives.",
       {}, {{"output", "*"}}, false},
  };
  return rows;
}

}  // namespace datapipes::nodereg
