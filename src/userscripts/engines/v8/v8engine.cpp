#include "userscripts/engines/v8/v8engine.hpp"

#include <algorithm>
#include <cmath>

#include "global/format.hpp"
#include "userscripts/engines/script_context.hpp"

namespace v8engine {

using userscripts::Value;
using userscripts::engines::Conversions;
using userscripts::engines::ScriptContext;

namespace {

v8::MaybeLocal<v8::Value> ToScript(v8::Local<v8::Context> ctx, const Value& v, global::Error* err) {
  v8::Isolate* iso = ctx->GetIsolate();
  if (v.IsNone()) return v8::Undefined(iso);
  if (v.Is<std::string>()) {
    v8::Local<v8::String> s;
    if (!scripting::NewString(iso, v.As<std::string>()).ToLocal(&s)) {
      *err = global::Error::New("text is too long for V8");
      return {};
    }
    return s;
  }
  if (v.Is<std::int32_t>()) return v8::Integer::New(iso, v.As<std::int32_t>());
  if (v.Is<double>()) return v8::Number::New(iso, v.As<double>());
  if (v.Is<std::int64_t>()) return v8::BigInt::New(iso, v.As<std::int64_t>());
  if (v.Is<std::uint64_t>()) return v8::BigInt::NewFromUnsigned(iso, v.As<std::uint64_t>());
  if (v.Is<bool>()) return v8::Boolean::New(iso, v.As<bool>());
  std::string text = userscripts::ToJSONText(v);
  return userscripts::engines::ParseJSON(ctx, text, err);
}

Value ToHost(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return {};
  if (v->IsBoolean()) return v->IsTrue();
  if (v->IsInt32()) return v.As<v8::Int32>()->Value();
  if (v->IsNumber()) return v.As<v8::Number>()->Value();
  if (v->IsString()) return scripting::ToText(ctx->GetIsolate(), v);
  if (auto text = userscripts::engines::StringifyInRun(ctx, v)) {
    auto doc = json::Parse(*text);
    if (doc.ok()) return userscripts::FromJSONValue(*doc);
  }
  return userscripts::engines::StringFormInRun(ctx, v);
}

}  // namespace

class V8Context : public userscripts::engines::EngineContext {
 public:
  V8Context(std::shared_ptr<V8Engine> eng, std::size_t lane, std::shared_ptr<scripting::Isolate> iso)
      : EngineContext(std::make_unique<ScriptContext>(std::move(iso), Conversions{.to_script = &ToScript,
                                                                                .to_host = &ToHost}),
                      "preamble.js"),
        eng_(std::move(eng)),
        lane_(lane) {}
  ~V8Context() override { Dispose(); }

  std::string TypeName() const override { return "*v8engine.V8Context"; }

 protected:
  void Released(std::shared_ptr<scripting::Isolate> iso) override { eng_->Release(lane_, iso); }
  global::Error ConversionFailed(const std::string& name, global::Error err) const override {
    return global::Errorf("failed to convert %q to V8 value: %w", name, err);
  }

 private:
  std::shared_ptr<V8Engine> eng_;
  const std::size_t lane_;
};

V8Engine::V8Engine(scripting::IsolateOptions options, userscripts::RunLimits limits)
    : options_(options), gate_(limits), isolates_(std::max<std::size_t>(1, limits.slots)) {}
V8Engine::~V8Engine() = default;

std::shared_ptr<V8Engine> New(scripting::IsolateOptions options, userscripts::RunLimits limits) {
  return std::make_shared<V8Engine>(options, limits);
}

global::Result<std::shared_ptr<scripting::Isolate>> V8Engine::EnsureIsolate(std::size_t lane) {
  std::lock_guard lock(mu_);
  if (init_err_) return init_err_;
  auto& iso = isolates_.at(lane);
  if (!iso) {
    auto made = scripting::Isolate::New(options_);
    if (!made.ok()) {
      init_err_ = made.error();
      return init_err_;
    }
    iso = std::move(*made);
  }
  return iso;
}

void V8Engine::Release(std::size_t lane, const std::shared_ptr<scripting::Isolate>& used) {
  {
    std::lock_guard lock(mu_);
    // A heap that reached its cap keeps the headroom it was given: the next
    // run on this lane gets a fresh isolate.
    if (isolates_.at(lane) == used && used->HeapExhausted()) isolates_[lane].reset();
  }
  gate_.Release(lane);
}

global::Result<std::shared_ptr<userscripts::ExecutionContext>> V8Engine::NewContext(
    const userscripts::ContextOptions& o) {
  // A host function waiting for the engine could wait for its own run.
  if (userscripts::engines::InHostFunction()) {
    return global::Error::New("a script's host function cannot start a V8 run");
  }
  auto lane = gate_.Acquire({.user_id = o.user_id, .cancel = o.cancel, .deadline = o.deadline});
  if (!lane.ok()) return lane.error();
  auto iso = EnsureIsolate(*lane);
  if (!iso.ok()) {
    gate_.Release(*lane);
    return iso.error();
  }
  return userscripts::engines::Started(std::make_shared<V8Context>(shared_from_this(), *lane, *iso));
}

global::Result<Value> V8Engine::Execute(userscripts::ExecutionContext& ctx, std::string_view body) {
  auto script = userscripts::engines::ScriptOf<V8Context>(ctx, "V8Context");
  if (!script.ok()) return script.error();
  ScriptContext* sc = *script;
  Value out;
  auto err = sc->Execute("userscript.js", body, [&](v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
    if (v->IsUndefined() || v->IsNull()) return;
    // JSON has no NaN or infinities (JSON.stringify writes null): such a
    // number is handed over as it is.
    if (v->IsNumber() && !std::isfinite(v.As<v8::Number>()->Value())) {
      out = v.As<v8::Number>()->Value();
      return;
    }
    auto text = userscripts::engines::Stringify(*sc, c, v);
    if (!text) {
      out = userscripts::engines::StringForm(*sc, c, v);
      return;
    }
    auto doc = json::Parse(*text);
    out = doc.ok() ? userscripts::FromJSONValue(*doc) : Value(*text);
  });
  if (err) return global::Errorf("script error: %w", err);
  return out;
}

}  // namespace v8engine
