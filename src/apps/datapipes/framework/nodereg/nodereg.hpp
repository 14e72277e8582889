#pragma once
// The catalogue of node types that blueprints may use: what the editor
// shows of each type, the validator of its configuration and the factory
// that builds its executer node.
//
// The catalogue is an object of the program's services, filled by an
// explicit call at start-up (RegisterBuiltins, guarded so that it runs
// once) and read without locks afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace datapipes::nodereg {

/// One port of a node type.
struct PortSpec {
  std::string Name;
  std::vector<std::string> DataTypes;
  static void Describe(rec::Record<PortSpec>& r);
};

/// Checks (and may complete, in place) a node's configuration map.
using ConfigValidator = std::function<types::ParseResult(json::Value& config)>;
/// Builds the executer node of a blueprint node from the blueprint's
/// connections that touch it.
using Factory = std::function<global::Result<std::unique_ptr<executer::Node>>(
    std::uint64_t instance_id, const types::PBNode& node, const std::vector<types::PBConnection>& connections)>;

/// One node type. JSON: type, displayName, icon, category, description,
/// inputs, outputs (null for a side without ports), persistent.
struct NodeDef {
  std::string Type, DisplayName, Icon, Category, Description;
  std::optional<std::vector<PortSpec>> Inputs, Outputs;
  bool Persistent = false;
  ConfigValidator Validator;  // may be empty: nothing to check
  Factory Make;
  static void Describe(rec::Record<NodeDef>& r);
};

/// The catalogue. Register before the first reader; after that the map is
/// never changed, so readers take no lock.
class Catalogue {
 public:
  /// Adds `def` under its type. A type registered twice is a programming
  /// fault: throws std::logic_error "nodereg: duplicate registration for
  /// node type %q".
  void Register(NodeDef def);
  /// Every definition, by Category and then DisplayName, in byte order.
  std::vector<NodeDef> All() const;
  /// The definition of `type`, or null.
  const NodeDef* Find(const std::string& type) const;
  std::size_t Size() const { return defs_.size(); }

  /// Runs `fill` on this catalogue once, whoever calls first; later calls
  /// wait for the first to finish and do nothing.
  void FillOnce(const std::function<void(Catalogue&)>& fill);

 private:
  std::map<std::string, NodeDef, std::less<>> defs_;
  std::once_flag filled_;
};

/// The program's catalogue (services install it).
Catalogue& Default();
global::Installed<Catalogue> InstallCatalogue();

/// The executer node of `node` by the common rule: its ID, the instance ID,
/// the catalogue type, trigger kOnAny, policy kOnErrorContinue; then, per
/// connection in order, an output (source port, one destination) when the
/// node is the source and an input (target port) when it is the target.
std::unique_ptr<executer::Node> BuildNode(std::uint64_t instance_id, const types::PBNode& node,
                                          const std::vector<types::PBConnection>& connections);

/// One row of the built-in table: what the editor shows of a type.
struct BuiltinRow {
  const char* type;
  const char* display_name;
  const char* icon;
  const char* category;
  const char* description;
  std::vector<std::pair<const char*, const char*>> inputs;   // name, data type
  std::vector<std::pair<const char*, const char*>> outputs;  // name, data type
  bool persistent;
};
/// The twenty built-in types, in registration order.
const std::vector<BuiltinRow>& BuiltinRows();
/// The definition of a built-in row with its behaviour.
NodeDef FromRow(const BuiltinRow& row, ConfigValidator validator, Factory make);

}  // namespace datapipes::nodereg
