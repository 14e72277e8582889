#include "pluginmgr/types/command.hpp"

namespace pluginmgr::types {
namespace {

void NumbersToFloats(json::Value& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) NumbersToFloats(e);
  }
}

}  // namespace

void Command::Describe(rec::Record<Command>& r) {
  r.Name("types.Command");
  r.Field("Name", &Command::Name).Json("name");
  r.Field("Params", &Command::Params).Json("params");
  r.Field("ForceRefresh", &Command::ForceRefresh).Json("forceRefresh").OmitEmpty();
  r.Field("Priority", &Command::Priority).Json("priority").OmitEmpty();
}

global::Result<Command> ParseCommand(std::string_view text) {
  Command c;
  if (auto err = rec::FromJSON(text, c)) return err;
  if (!c.Params.is_null() && !c.Params.is_object()) {
    return global::Error::New("json: cannot unmarshal params into a map");
  }
  NumbersToFloats(c.Params);
  return c;
}

void Response::Describe(rec::Record<Response>& r) {
  r.Name("types.Response");
  r.Field("Result", &Response::Result).Json("result");
  r.Field("ResponseType", &Response::ResponseType).Json("responseType").OmitEmpty();
  r.Field("Data", &Response::Data).Json("data").OmitEmpty();
  r.Field("Error", &Response::Error).Json("error").OmitEmpty();
  r.Field("CacheFor", &Response::CacheFor).NoJson();
  r.Field("CacheForSeconds", &Response::CacheForSeconds).Json("cacheForSeconds").OmitEmpty();
}

Response FailureResponse(std::string error) {
  Response r;
  r.Result = false;
  r.Error = std::move(error);
  return r;
}

void ConfigFieldSelectOption::Describe(rec::Record<ConfigFieldSelectOption>& r) {
  r.Name("types.ConfigFieldSelectOption");
  r.Field("Value", &ConfigFieldSelectOption::Value).Json("value");
  r.Field("Label", &ConfigFieldSelectOption::Label).Json("label");
}

void ConfigField::Describe(rec::Record<ConfigField>& r) {
  r.Name("types.ConfigField");
  r.Field("Name", &ConfigField::Name).Json("name");
  r.Field("Label", &ConfigField::Label).Json("label");
  r.Field("Type", &ConfigField::Type).Json("type");
  r.Field("Required", &ConfigField::Required).Json("required");
  r.Field("Encrypt", &ConfigField::Encrypt).Json("encrypt");
  r.Field("Mask", &ConfigField::Mask).Json("mask");
  r.Field("Placeholder", &ConfigField::Placeholder).Json("placeholder").OmitEmpty();
  r.Field("Description", &ConfigField::Description).Json("description").OmitEmpty();
  r.Field("Default", &ConfigField::Default).Json("default").OmitEmpty();
  r.Field("DefaultOption", &ConfigField::DefaultOption).Json("defaultOption").OmitEmpty();
  r.Field("Options", &ConfigField::Options).Json("options").OmitEmpty();
}

void RateLimit::Describe(rec::Record<RateLimit>& r) {
  r.Name("types.RateLimit");
  r.Field("Command", &RateLimit::Command).Json("command");
  r.Field("Scope", &RateLimit::Scope).Json("scope");
  r.Field("Rps", &RateLimit::Rps).Json("rps");
  r.Field("Burst", &RateLimit::Burst).Json("burst");
  r.Field("Cost", &RateLimit::Cost).Json("cost");
  r.Field("Group", &RateLimit::Group).Json("group");
}

RateLimit DefaultRateLimit() {
  return RateLimit{.Command = "*", .Scope = {"ip"}, .Rps = 10.0, .Burst = 20, .Cost = 1, .Group = ""};
}

}  // namespace pluginmgr::types
