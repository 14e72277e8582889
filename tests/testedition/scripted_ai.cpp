#include "testedition/scripted_ai.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"

namespace testedition {

namespace {

// Larger files are refused unread: the scripts are a test's few turns.
constexpr std::size_t kMaxScriptsBytes = 4 << 20;

global::Result<std::vector<std::string>> Texts(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  if (!v.is_array()) return global::Errorf("%s is not a list of texts", key);
  for (const auto& t : v) {
    if (!t.is_string()) return global::Errorf("%s is not a list of texts", key);
    out.push_back(t.get<std::string>());
  }
  return out;
}

global::Result<std::int64_t> Count(const json::Value& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return std::int64_t{0};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return global::Errorf("usage.%s is not a count", key);
  return it->get<std::int64_t>();
}

global::Result<llm::Usage> UsageOf(const json::Value& v) {
  static constexpr const char* kKeys[] = {"input", "output", "reasoning", "cacheRead", "cacheWrite"};
  if (!v.is_object()) return global::Error::New("usage is not an object");
  for (const auto& [key, _] : v.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      return global::Errorf("usage has an unknown key %q", key);
  }
  llm::Usage u;
  std::int64_t* fields[] = {&u.input_tokens, &u.output_tokens, &u.reasoning_tokens, &u.cache_read_tokens,
                            &u.cache_write_tokens};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    auto n = Count(v, kKeys[i]);
    if (!n.ok()) return n.error();
    *fields[i] = *n;
  }
  return u;
}

global::Result<llm::ToolCall> CallOf(const json::Value& v) {
  if (!v.is_object()) return global::Error::New("a call is not an object");
  for (const auto& [key, _] : v.items()) {
    if (key != "id" && key != "name" && key != "arguments") return global::Errorf("a call has an unknown key %q", key);
  }
  auto id = v.find("id");
  auto name = v.find("name");
  if (id == v.end() || !id->is_string() || id->get<std::string>().empty()) return global::Error::New("a call has no id");
  if (name == v.end() || !name->is_string() || name->get<std::string>().empty())
    return global::Error::New("a call has no name");
  llm::ToolCall call{.id = id->get<std::string>(), .name = name->get<std::string>(), .arguments = "{}"};
  if (auto args = v.find("arguments"); args != v.end()) {
    if (args->is_string()) {
      call.arguments = args->get<std::string>();
    } else if (args->is_object()) {
      call.arguments = args->dump();
    } else {
      return global::Errorf("call %q: arguments are neither an object nor its text", call.id);
    }
  }
  return call;
}

global::Result<agents::scripted::Step> StepOf(const json::Value& v) {
  if (!v.is_object()) return global::Error::New("the step is not an object");
  agents::scripted::Step step;
  for (const auto& [key, value] : v.items()) {
    if (key == "reasoning" || key == "chunks") {
      auto texts = Texts(value, key.c_str());
      if (!texts.ok()) return texts.error();
      (key == "reasoning" ? step.reasoning : step.chunks) = std::move(texts).value();
    } else if (key == "calls") {
      if (!value.is_array()) return global::Error::New("calls is not a list");
      for (const auto& c : value) {
        auto call = CallOf(c);
        if (!call.ok()) return call.error();
        step.calls.push_back(std::move(call).value());
      }
    } else if (key == "usage") {
      auto usage = UsageOf(value);
      if (!usage.ok()) return usage.error();
      step.usage = *usage;
    } else if (key == "finish" || key == "error") {
      if (!value.is_string()) return global::Errorf("%s is not a text", key);
      (key == "finish" ? step.finish : step.error) = value.get<std::string>();
    } else if (key == "hold") {
      if (!value.is_boolean()) return global::Error::New("hold is not true or false");
      // Never released: the call ends with its run's context.
      if (value.get<bool>()) step.hold = std::make_shared<agents::scripted::Latch>();
    } else {
      return global::Errorf("unknown key %q", key);
    }
  }
  if (step.finish.empty()) return global::Error::New("finish is empty");
  return step;
}

// The scripted service's data source: it lets a user save a connection
// naming a script (the turns go through the AI service) and answers
// "getModels" with one model, "<script>-model". A script whose name ends
// in "-no-models" fails the list; one ending in "-stuck-models" answers
// only once the caller gives up (its context ends), as a source that
// hangs would.
class ScriptedSource final : public datasrc::core::DataSource {
 public:
  explicit ScriptedSource(std::string script) : script_(std::move(script)) {}
  std::vector<datasrc::core::ConfigField> GetConfigFields() override { return Fields(); }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{"getModels"}; }
  datasrc::core::Response HandleCommand(const context::Context& c, const datasrc::core::Command& cmd) override {
    if (cmd.Name != "getModels")
      return {.Result = false, .Error = global::Sprintf("the scripted service has no command %q", cmd.Name)};
    if (script_.ends_with("-no-models")) return {.Result = false, .Error = "the script lists no models"};
    if (script_.ends_with("-stuck-models")) {
      c.Wait(std::chrono::hours(1));
      return {.Result = false, .Error = "the caller gave up"};
    }
    return {.Result = true,
            .Data = json::Value{{"models", json::Value::array({json::Value{
                                               {"name", script_ + "-model"}, {"displayName", "Scripted " + script_}}})}}};
  }
  global::Error Shutdown() override { return {}; }
  static std::vector<datasrc::core::ConfigField> Fields() {
    return {{.Name = "script", .Label = "Script", .Type = "text", .Required = true}};
  }

 private:
  std::string script_;
};

// The scope of the scripted turns and its one tool, which asks its user
// before it answers: a script calls it to walk the confirmations.
void RegisterConfirmingTool() {
  aichat::RegisterScope({.Key = kAIScriptsScope, .Label = "Scripted turns"});
  aichat::RegisterTool({.Name = kConfirmingTool,
                        .Description = "asks the user, then answers with the decision",
                        .InputSchema = R"({"type":"object"})",
                        .Execute = [](const context::Context& c, std::uint64_t user, std::uint64_t conversation,
                                      std::string_view input) -> global::Result<std::string> {
                          auto ok = aichat::RequestConfirmation(
                              c, user, conversation, "Go ahead?",
                              {{.Label = "input", .Value = std::string(input), .Code = true}});
                          if (!ok.ok()) return ok.error();
                          return std::string(*ok ? "allowed" : "refused");
                        },
                        .Scopes = {kAIScriptsScope},
                        .AlwaysOn = true});
}

}  // namespace

global::Result<AIScripts> ParseAIScripts(const std::string& text) {
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded()) return global::Error::New("not JSON");
  if (!doc.is_object()) return global::Error::New("not an object of scripts");
  if (doc.empty()) return global::Error::New("no scripts");
  AIScripts out;
  for (const auto& [name, steps] : doc.items()) {
    if (name.empty()) return global::Error::New("a script without a name");
    if (!steps.is_array() || steps.empty()) return global::Errorf("script %q: not a list of steps", name);
    std::vector<agents::scripted::Step> list;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto step = StepOf(steps[i]);
      if (!step.ok()) return global::Errorf("script %q, step %d: %v", name, static_cast<int>(i + 1), step.error());
      list.push_back(std::move(step).value());
    }
    out.emplace(name, std::move(list));
  }
  return out;
}

void ServeAIScripts(std::vector<datasrc::BuiltinRegistrar>& registrars) {
  const char* path = std::getenv(kAIScriptsVariable);
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logging::Errorf("Test AI scripts: %s refused: the file does not open", path);
    return;
  }
  std::string text;
  text.resize(kMaxScriptsBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxScriptsBytes) {
    logging::Errorf("Test AI scripts: %s refused: larger than %d bytes", path, static_cast<int>(kMaxScriptsBytes));
    return;
  }
  auto scripts = ParseAIScripts(text);
  if (!scripts.ok()) {
    logging::Errorf("Test AI scripts: %s refused: %v", path, scripts.error());
    return;
  }
  agents::scripted::Register();
  RegisterConfirmingTool();
  for (auto& [name, steps] : *scripts) agents::scripted::Define(name, std::move(steps));
  registrars.push_back([](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn(
        agents::scripted::kService,
        [](const datasrc::core::Connection& k) -> global::Result<datasrc::core::DataSourcePtr> {
          return datasrc::core::DataSourcePtr(std::make_shared<ScriptedSource>(json::StringOr(k.Configuration, "script")));
        },
        [] { return ScriptedSource::Fields(); },
        {.Service = agents::scripted::kService, .Name = "Scripted", .Description = "Scripted model turns for tests",
         .Category = "ai"});
  });
  logging::Infof("Test AI scripts: %d script(s) from %s", static_cast<int>(scripts->size()), path);
}

}  // namespace testedition
