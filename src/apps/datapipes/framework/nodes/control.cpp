#include "apps/datapipes/framework/nodes/control.hpp"

#include "global/mapstruct.hpp"

namespace datapipes::nodes {

void ControlInputDef::Describe(rec::Record<ControlInputDef>& r) {
  r.Name("nodes.ControlInputDef");
  r.Field("Key", &ControlInputDef::Key).Json("key").Map("key");
  r.Field("Label", &ControlInputDef::Label).Json("label").Map("label");
  r.Field("Type", &ControlInputDef::Type).Json("type").Map("type")
      .Rules("required,oneof=text number dropdown toggle marketSelector");
  r.Field("Default", &ControlInputDef::Default).Json("default").Map("default");
  r.Field("Options", &ControlInputDef::Options).Json("options").Map("options");
  r.Field("Min", &ControlInputDef::Min).Json("min").Map("min");
  r.Field("Max", &ControlInputDef::Max).Json("max").Map("max");
  r.Field("Step", &ControlInputDef::Step).Json("step").Map("step");
  r.Field("Required", &ControlInputDef::Required).Json("required").Map("required");
}

void ControlConfig::Describe(rec::Record<ControlConfig>& r) {
  r.Name("nodes.ControlConfig");
  r.Field("Title", &ControlConfig::Title).Json("title").Map("title");
  r.Field("TriggerLabel", &ControlConfig::TriggerLabel).Json("triggerLabel").Map("triggerLabel");
  r.Field("Inputs", &ControlConfig::Inputs).Json("inputs").Map("inputs");
}

types::ParseResult ControlConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (TriggerLabel.empty()) TriggerLabel = "Execute";
  return {};
}

}  // namespace datapipes::nodes
