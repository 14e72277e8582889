#pragma once
// The configuration of the control node: a form of inputs and a trigger
// button that turn a blueprint into a small app. The trigger route injects
// "trigger" and then one signal per input, in declaration order.

#include <string>
#include <vector>

#include "apps/datapipes/types/blueprint.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace datapipes::nodes {

/// One form input; its value leaves the node on the port named `Key`.
/// Options, bounds and `Required` are for the client that draws the form.
struct ControlInputDef {
  std::string Key, Label, Type;
  json::Value Default;
  std::string Options;
  json::Value Min, Max, Step;
  bool Required = false;
  static void Describe(rec::Record<ControlInputDef>& r);
};

struct ControlConfig {
  std::string Title;
  std::string TriggerLabel;  // empty becomes "Execute"
  std::vector<ControlInputDef> Inputs;
  static void Describe(rec::Record<ControlConfig>& r);
  /// Decodes a configuration map (weakly typed) and applies the default.
  types::ParseResult Parse(const json::Value& config);
};

}  // namespace datapipes::nodes
