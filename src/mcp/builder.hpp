#pragma once
// Fluent declarations of MCP tools, resources and prompts, made once during
// an app's Setup and registered with the process-wide Manager by Build:
//
//   mcp::RegisterTool<SearchInput>()
//       .AppWithIDs("brimel_taxes", "taxes")
//       .Tool("search_trades")
//       .Description("Search trades")
//       .Scope("taxes.trades.read")
//       .Handler([](auto& ctx, auto& req, const SearchInput& in, const externalapi::APIKey& key) { ... })
//       .Build();
//
// A tool's input schema comes from its input record (InputSchema); MCP
// clients' arguments are checked against it before the handler runs, the
// in-process form only decodes them.

#include <memory>
#include <string>

#include "global/error.hpp"
#include "global/rec.hpp"
#include "mcp/manager.hpp"
#include "mcp/session.hpp"
#include "mcp/types.hpp"

namespace mcp {

/// The input schema of a record type: an object of its JSON fields in
/// declared order, each required unless omit-empty, no further properties;
/// lists and optionals also admit null, unsigned integers have minimum 0,
/// 8- to 32-bit integers their range, any-JSON fields admit every value.
nlohmann::ordered_json InputSchema(const rec::TypeInfo* type);

/// A compiled input schema; checks arguments against it.
class ArgumentValidator {
 public:
  /// Null when the schema cannot be compiled.
  static std::shared_ptr<const ArgumentValidator> Compile(const json::Value& schema);
  ~ArgumentValidator();
  /// Nothing, or the validator's message for the first failure.
  global::Error Validate(const json::Value& arguments) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ArgumentValidator();
};

namespace internal {
/// The session form's call: argument check, decode, scope check, handler.
using Decoder = std::function<global::Result<CallToolResult>(const context::Context&, const json::Value& arguments,
                                                             const externalapi::APIKey& key)>;
void AddToolToSession(SessionServer& server, const std::shared_ptr<const ToolConfig>& config,
                      const json::Value& schema, std::shared_ptr<const ArgumentValidator> validator,
                      Decoder decode_and_call);
global::Error CheckTool(const ToolConfig& c);
global::Error CheckResource(const ResourceConfig& c);
global::Error CheckPrompt(const PromptConfig& c);
Manager* ManagerOrNull();
}  // namespace internal

template <class T>
class TypedToolBuilder {
 public:
  TypedToolBuilder() : config_(std::make_shared<ToolConfig>()) {}

  TypedToolBuilder& AppWithIDs(std::string app_id, std::string app_scope) {
    if (!err_) config_->AppID = std::move(app_id), config_->AppScope = std::move(app_scope);
    return *this;
  }
  TypedToolBuilder& Tool(std::string name) {
    if (!err_) config_->Name = std::move(name);
    return *this;
  }
  TypedToolBuilder& Description(std::string text) {
    config_->Description = std::move(text);
    return *this;
  }
  TypedToolBuilder& Summary(std::string text) {
    config_->Summary = std::move(text);
    return *this;
  }
  TypedToolBuilder& Scope(std::string scope) {
    if (!err_) config_->Scope = std::move(scope);
    return *this;
  }
  TypedToolBuilder& RateLimit(double rps, int burst, externalapi::RateLimitScope scope) {
    config_->RateLimit = externalapi::RateLimitConfig{.RPS = rps, .Burst = burst, .Scope = std::move(scope)};
    return *this;
  }
  TypedToolBuilder& RequireAuth(bool on) {
    config_->RequireAuth = on;
    return *this;
  }
  TypedToolBuilder& Destructive(bool on) {
    config_->Destructive = on;
    return *this;
  }
  TypedToolBuilder& Hidden(bool on) {
    config_->Hidden = on;
    return *this;
  }
  /// False declares that the handler never blocks: no database write or
  /// read of another server, no outbound call, child process or long
  /// computation (see ToolConfig::MayBlock). Left true, calls of MCP
  /// clients run on the worker pool.
  TypedToolBuilder& MayBlock(bool on) {
    config_->MayBlock = on;
    return *this;
  }

  /// Sets the schema, the in-process form and the session form.
  TypedToolBuilder& Handler(ToolHandler<T> fn) {
    if (err_) return *this;
    auto schema = InputSchema(rec::TypeOf<T>());
    config_->input_schema = schema.dump();
    json::Value plain = json::Value::parse(config_->input_schema);
    auto validator = ArgumentValidator::Compile(plain);
    std::shared_ptr<const ToolConfig> cfg = config_;
    config_->invoke = [cfg, fn](const context::Context& ctx, std::uint64_t user_id,
                                std::string_view args) -> std::pair<std::string, bool> {
      externalapi::APIKey caller;
      caller.ID = 0;
      caller.Enabled = false;
      caller.Source.clear();
      caller.UserID = user_id;
      caller.Scopes = {cfg->Scope};
      T input{};
      if (!args.empty()) {
        if (auto err = rec::FromJSON(args, input); err) return {"invalid arguments: " + err.Text(), true};
      }
      auto res = fn(ctx, CallToolRequest{.name = cfg->Name, .arguments = std::string(args)}, input, caller);
      if (!res.ok()) return {"error: " + res.error().Text(), true};
      return {RenderCallResult(*res), res->is_error};
    };
    config_->registrar = [cfg, fn, plain, validator](SessionServer& server) {
      internal::AddToolToSession(
          server, cfg, plain, validator,
          [cfg, fn](const context::Context& ctx, const json::Value& args,
                    const externalapi::APIKey& key) -> global::Result<CallToolResult> {
            T input{};
            if (auto err = rec::FromJSONValue(args, input); err) {
              return ErrorResult("validating \"arguments\": " + err.Text());
            }
            return fn(ctx, CallToolRequest{.name = cfg->Name, .arguments = args.dump()}, input, key);
          });
    };
    return *this;
  }

  /// Checks the declaration and registers it; the first failure decides.
  global::Error Build() {
    if (err_) return err_;
    if (auto err = internal::CheckTool(*config_); err) return err;
    Manager* m = internal::ManagerOrNull();
    if (m == nullptr) return global::Error::New("manager not initialized, call Init() first");
    return m->RegisterTool(*config_);
  }

 private:
  std::shared_ptr<ToolConfig> config_;
  global::Error err_;
};

template <class T>
TypedToolBuilder<T> RegisterTool() {
  return TypedToolBuilder<T>();
}

class ResourceBuilder {
 public:
  ResourceBuilder();
  ResourceBuilder& AppWithIDs(std::string app_id, std::string app_scope);
  ResourceBuilder& URI(std::string uri);
  ResourceBuilder& Name(std::string name);
  ResourceBuilder& Description(std::string text);
  ResourceBuilder& MIMEType(std::string type);
  ResourceBuilder& Scope(std::string scope);
  ResourceBuilder& Handler(ResourceHandler fn);
  global::Error Build();

 private:
  std::shared_ptr<ResourceConfig> config_;
  global::Error err_;
};

class PromptBuilder {
 public:
  PromptBuilder();
  PromptBuilder& AppWithIDs(std::string app_id, std::string app_scope);
  PromptBuilder& Name(std::string name);
  PromptBuilder& Description(std::string text);
  PromptBuilder& Argument(std::string name, std::string description, bool required);
  PromptBuilder& Scope(std::string scope);
  PromptBuilder& Handler(PromptHandler fn);
  global::Error Build();

 private:
  std::shared_ptr<PromptConfig> config_;
  global::Error err_;
};

inline ResourceBuilder RegisterResource() { return ResourceBuilder(); }
inline PromptBuilder RegisterPrompt() { return PromptBuilder(); }

bool IsResourceTemplate(std::string_view uri);

}  // namespace mcp
