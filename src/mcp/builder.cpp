#define VALIJSON_USE_EXCEPTIONS 1
#include "mcp/builder.hpp"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "global/format.hpp"

namespace mcp {
namespace {

using Ordered = nlohmann::ordered_json;

// Adds "null" to the types a schema admits.
void AdmitNull(Ordered& s) {
  if (!s.contains("type")) return;  // admits every value already
  if (s["type"].is_string()) {
    s["type"] = Ordered::array({"null", s["type"].get<std::string>()});
  } else if (s["type"].is_array()) {
    for (const auto& t : s["type"]) {
      if (t == "null") return;
    }
    s["type"].insert(s["type"].begin(), "null");
  }
}

void IntegerRange(Ordered& s, const std::string& name) {
  auto bounds = [&](auto lo, auto hi) {
    s["minimum"] = lo;
    s["maximum"] = hi;
  };
  if (name == "int8") bounds(std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max());
  if (name == "int16") bounds(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
  // std::int32_t is int, whose type name is "int": without its bounds the
  // schema admitted values that the field's decoder then refuses.
  static_assert(std::is_same_v<std::int32_t, int>);
  if (name == "int32" || name == "int") {
    bounds(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  }
}

void UnsignedRange(Ordered& s, const std::string& name) {
  s["minimum"] = 0;
  if (name == "uint8") s["maximum"] = std::numeric_limits<std::uint8_t>::max();
  if (name == "uint16") s["maximum"] = std::numeric_limits<std::uint16_t>::max();
  if (name == "uint32") s["maximum"] = std::numeric_limits<std::uint32_t>::max();
}

Ordered SchemaOf(const rec::TypeInfo* t, int depth) {
  Ordered s = Ordered::object();
  if (depth > 32) return s;  // a record that holds itself: any value below this
  switch (t->kind) {
    case rec::Kind::kBool: s["type"] = "boolean"; break;
    case rec::Kind::kInt:
      s["type"] = "integer";
      IntegerRange(s, t->go_name);
      break;
    case rec::Kind::kUint:
      s["type"] = "integer";
      UnsignedRange(s, t->go_name);
      break;
    case rec::Kind::kDuration: s["type"] = "integer"; break;
    case rec::Kind::kFloat: s["type"] = "number"; break;
    case rec::Kind::kString:
    case rec::Kind::kText: s["type"] = "string"; break;
    case rec::Kind::kAny:
    case rec::Kind::kRaw: break;
    case rec::Kind::kList:
      s["type"] = Ordered::array({"null", "array"});
      s["items"] = SchemaOf(t->elem, depth + 1);
      break;
    case rec::Kind::kMap:
      s["type"] = "object";
      s["additionalProperties"] = SchemaOf(t->elem, depth + 1);
      break;
    case rec::Kind::kOptional: {
      s = SchemaOf(t->elem, depth + 1);
      AdmitNull(s);
      break;
    }
    case rec::Kind::kRecord: {
      s["type"] = "object";
      Ordered props = Ordered::object();
      Ordered required = Ordered::array();
      std::function<void(const rec::RecordInfo&)> collect = [&](const rec::RecordInfo& info) {
        for (const auto& f : info.fields) {
          if (f.json_skip) continue;
          if (f.column.embedded && f.type->kind == rec::Kind::kRecord) {
            collect(*f.type->Record());
            continue;
          }
          Ordered fs = SchemaOf(f.type, depth + 1);
          if (!f.description.empty()) fs["description"] = f.description;
          props[f.json_key] = std::move(fs);
          if (!f.omit_empty) required.push_back(f.json_key);
        }
      };
      collect(*t->Record());
      s["properties"] = std::move(props);
      if (!required.empty()) s["required"] = std::move(required);
      s["additionalProperties"] = false;
      break;
    }
  }
  return s;
}

std::string JoinPath(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& part : context) out += part;
  return out;
}

}  // namespace

Ordered InputSchema(const rec::TypeInfo* type) { return SchemaOf(type, 0); }

struct ArgumentValidator::Impl {
  valijson::Schema schema;
};

ArgumentValidator::ArgumentValidator() : impl_(std::make_unique<Impl>()) {}
ArgumentValidator::~ArgumentValidator() = default;

std::shared_ptr<const ArgumentValidator> ArgumentValidator::Compile(const json::Value& schema) {
  std::shared_ptr<ArgumentValidator> v(new ArgumentValidator());
  try {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(schema);
    parser.populateSchema(adapter, v->impl_->schema);
  } catch (const std::exception&) {
    return nullptr;
  }
  return v;
}

global::Error ArgumentValidator::Validate(const json::Value& arguments) const {
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(arguments);
  bool ok = false;
  try {
    ok = validator.validate(impl_->schema, target, &results);
  } catch (const std::exception& e) {
    return global::Error::New(e.what());
  }
  if (ok) return {};
  // The deepest failure names the offending value; the outer ones only
  // repeat that a member or element failed.
  valijson::ValidationResults::Error worst;
  for (const auto& e : results) {
    if (worst.description.empty() || e.context.size() > worst.context.size()) worst = e;
  }
  return global::Error::New(JoinPath(worst.context) + ": " + worst.description);
}

namespace internal {

void AddToolToSession(SessionServer& server, const std::shared_ptr<const ToolConfig>& config,
                      const json::Value& schema, std::shared_ptr<const ArgumentValidator> validator,
                      Decoder decode_and_call) {
  auto cfg = config;
  server.AddTool(PrefixedName(cfg->Name), cfg->Description, schema,
                 [cfg, validator, decode_and_call](const context::Context& ctx, const json::Value& args,
                                                   const externalapi::APIKey& key,
                                                   const BlockingRunner& blocking) -> global::Result<CallToolResult> {
                   // The checks run where the request was read; only the
                   // handler of a tool that may block moves.
                   if (validator) {
                     if (auto err = validator->Validate(args); err) {
                       return ErrorResult("validating \"arguments\": " + err.Text());
                     }
                   }
                   if (cfg->RequireAuth && !key.HasScope(cfg->Scope)) {
                     return ErrorResult("Insufficient permissions for tool: " + cfg->Name);
                   }
                   if (!cfg->MayBlock) return decode_and_call(ctx, args, key);
                   global::Result<CallToolResult> res = kBusy;
                   if (!RunMayBlock(blocking, [&] { res = decode_and_call(ctx, args, key); })) return kBusy;
                   return res;
                 });
}

global::Error CheckTool(const ToolConfig& c) {
  if (c.AppID.empty()) return global::Error::New("app ID is required");
  if (c.Name.empty()) return global::Error::New("tool name is required");
  if (c.Scope.empty()) return global::Error::New("scope is required");
  if (!c.registrar) return global::Error::New("handler is required");
  return {};
}

global::Error CheckResource(const ResourceConfig& c) {
  if (c.AppID.empty()) return global::Error::New("app ID is required");
  if (c.URI.empty()) return global::Error::New("resource URI is required");
  if (c.URI.find("://") == std::string::npos) {
    return global::Error::New("resource URI must be absolute with a scheme (e.g. taxes://trade/{id})");
  }
  if (c.Scope.empty()) return global::Error::New("scope is required");
  if (!c.registrar) return global::Error::New("handler is required");
  return {};
}

global::Error CheckPrompt(const PromptConfig& c) {
  if (c.AppID.empty()) return global::Error::New("app ID is required");
  if (c.Name.empty()) return global::Error::New("prompt name is required");
  if (c.Scope.empty()) return global::Error::New("scope is required");
  if (!c.registrar) return global::Error::New("handler is required");
  return {};
}

}  // namespace internal

bool IsResourceTemplate(std::string_view uri) { return uri.find('{') != std::string_view::npos; }

// ---- resources ----

ResourceBuilder::ResourceBuilder() : config_(std::make_shared<ResourceConfig>()) {}

ResourceBuilder& ResourceBuilder::AppWithIDs(std::string app_id, std::string app_scope) {
  config_->AppID = std::move(app_id);
  config_->AppScope = std::move(app_scope);
  return *this;
}
ResourceBuilder& ResourceBuilder::URI(std::string uri) {
  config_->URI = std::move(uri);
  return *this;
}
ResourceBuilder& ResourceBuilder::Name(std::string name) {
  config_->Name = std::move(name);
  return *this;
}
ResourceBuilder& ResourceBuilder::Description(std::string text) {
  config_->Description = std::move(text);
  return *this;
}
ResourceBuilder& ResourceBuilder::MIMEType(std::string type) {
  config_->MIMEType = std::move(type);
  return *this;
}
ResourceBuilder& ResourceBuilder::Scope(std::string scope) {
  config_->Scope = std::move(scope);
  return *this;
}

ResourceBuilder& ResourceBuilder::Handler(ResourceHandler fn) {
  std::shared_ptr<const ResourceConfig> cfg = config_;
  config_->registrar = [cfg, fn](SessionServer& server) {
    auto read = [cfg, fn](const context::Context& ctx, const ReadResourceRequest& req,
                          const externalapi::APIKey& key) -> global::Result<ReadResourceResult> {
      if (cfg->RequireAuth && !key.HasScope(cfg->Scope)) {
        return global::Error::New("insufficient permissions for resource: " + cfg->URI);
      }
      return fn(ctx, req, key);
    };
    if (IsResourceTemplate(cfg->URI)) {
      server.AddResourceTemplate(cfg->URI, PrefixedName(cfg->Name), cfg->Description, cfg->MIMEType, read);
    } else {
      server.AddResource(cfg->URI, PrefixedName(cfg->Name), cfg->Description, cfg->MIMEType, read);
    }
  };
  return *this;
}

global::Error ResourceBuilder::Build() {
  if (err_) return err_;
  if (auto err = internal::CheckResource(*config_); err) return err;
  Manager* m = GetManager();
  if (m == nullptr) return global::Error::New("manager not initialized, call Init() first");
  return m->RegisterResource(*config_);
}

// ---- prompts ----

PromptBuilder::PromptBuilder() : config_(std::make_shared<PromptConfig>()) {}

PromptBuilder& PromptBuilder::AppWithIDs(std::string app_id, std::string app_scope) {
  config_->AppID = std::move(app_id);
  config_->AppScope = std::move(app_scope);
  return *this;
}
PromptBuilder& PromptBuilder::Name(std::string name) {
  config_->Name = std::move(name);
  return *this;
}
PromptBuilder& PromptBuilder::Description(std::string text) {
  config_->Description = std::move(text);
  return *this;
}
PromptBuilder& PromptBuilder::Argument(std::string name, std::string description, bool required) {
  config_->Arguments.push_back({std::move(name), std::move(description), required});
  return *this;
}
PromptBuilder& PromptBuilder::Scope(std::string scope) {
  config_->Scope = std::move(scope);
  return *this;
}

PromptBuilder& PromptBuilder::Handler(PromptHandler fn) {
  std::shared_ptr<const PromptConfig> cfg = config_;
  config_->registrar = [cfg, fn](SessionServer& server) {
    server.AddPrompt(PrefixedName(cfg->Name), cfg->Description, cfg->Arguments,
                     [cfg, fn](const context::Context& ctx, const GetPromptRequest& req,
                               const externalapi::APIKey& key) -> global::Result<GetPromptResult> {
                       if (cfg->RequireAuth && !key.HasScope(cfg->Scope)) {
                         return global::Error::New("insufficient permissions for prompt: " + cfg->Name);
                       }
                       return fn(ctx, req, key);
                     });
  };
  return *this;
}

global::Error PromptBuilder::Build() {
  if (err_) return err_;
  if (auto err = internal::CheckPrompt(*config_); err) return err;
  Manager* m = GetManager();
  if (m == nullptr) return global::Error::New("manager not initialized, call Init() first");
  return m->RegisterPrompt(*config_);
}

// ---- results ----

global::Result<CallToolResult> JSONResult(const json::Value& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return global::Errorf("failed to marshal result: %w", global::Error::New(e.what()));
  }
  return CallToolResult{.content = {Content{.text = std::move(text)}}};
}

global::Result<ReadResourceResult> JSONResource(std::string uri, const json::Value& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    return global::Errorf("failed to marshal resource: %w", global::Error::New(e.what()));
  }
  return ReadResourceResult{
      .contents = {ResourceContents{.uri = std::move(uri), .mime_type = "application/json", .text = std::move(text)}}};
}

CallToolResult TextResult(std::string text) { return CallToolResult{.content = {Content{.text = std::move(text)}}}; }

CallToolResult ErrorResult(std::string text) {
  return CallToolResult{.content = {Content{.text = std::move(text)}}, .is_error = true};
}

std::string RenderCallResult(const CallToolResult& result) {
  std::string out;
  bool first = true;
  for (const auto& c : result.content) {
    if (c.type != "text" || c.text.empty()) continue;
    if (!first) out += "\n";
    out += c.text;
    first = false;
  }
  return result.is_error ? "error: " + out : out;
}

}  // namespace mcp
