#include "userscripts/engines/isolate/isolateengine.hpp"

#include <cmath>
#include <mutex>

#include "global/format.hpp"
#include "userscripts/engines/script_context.hpp"

namespace isolateengine {

using userscripts::Value;
using userscripts::engines::Conversions;
using userscripts::engines::ScriptContext;

namespace {

// Nesting that exports follow; deeper values (cycles among them) end as
// their string form.
constexpr int kMaxExportDepth = 128;
// Integers a double holds exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;

v8::MaybeLocal<v8::Value> ToScript(v8::Local<v8::Context> ctx, const Value& v, global::Error* err) {
  v8::Isolate* iso = ctx->GetIsolate();
  if (v.IsNone()) return v8::Null(iso);
  if (v.Is<bool>()) return v8::Boolean::New(iso, v.As<bool>());
  if (v.Is<std::int32_t>()) return v8::Integer::New(iso, v.As<std::int32_t>());
  if (v.Is<double>()) return v8::Number::New(iso, v.As<double>());
  if (v.Is<std::int64_t>()) {
    const auto n = v.As<std::int64_t>();
    if (std::fabs(static_cast<double>(n)) <= kMaxSafeInteger) return v8::Number::New(iso, static_cast<double>(n));
    return v8::BigInt::New(iso, n);
  }
  if (v.Is<std::uint64_t>()) {
    const auto n = v.As<std::uint64_t>();
    if (static_cast<double>(n) <= kMaxSafeInteger) return v8::Number::New(iso, static_cast<double>(n));
    return v8::BigInt::NewFromUnsigned(iso, n);
  }
  if (v.Is<std::string>()) {
    v8::Local<v8::String> s;
    if (!scripting::NewString(iso, v.As<std::string>()).ToLocal(&s)) {
      *err = global::Error::New("text is too long for a script");
      return {};
    }
    return s;
  }
  if (v.Is<global::Time>()) {
    return v8::Date::New(ctx, static_cast<double>(v.As<global::Time>().UnixNano() / 1'000'000));
  }
  if (v.Is<userscripts::List>()) {
    const auto& list = v.As<userscripts::List>();
    auto out = v8::Array::New(iso, static_cast<int>(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i) {
      v8::Local<v8::Value> e;
      if (!ToScript(ctx, list[i], err).ToLocal(&e)) return {};
      if (out->Set(ctx, static_cast<std::uint32_t>(i), e).IsNothing()) return {};
    }
    return out;
  }
  if (v.Is<userscripts::Map>()) {
    auto out = v8::Object::New(iso);
    for (const auto& [k, e] : v.As<userscripts::Map>()) {
      v8::Local<v8::Value> value;
      v8::Local<v8::String> key;
      if (!ToScript(ctx, e, err).ToLocal(&value)) return {};
      if (!scripting::NewString(iso, k).ToLocal(&key)) return {};
      if (out->Set(ctx, key, value).IsNothing()) return {};
    }
    return out;
  }
  return userscripts::engines::ParseJSON(ctx, userscripts::ToJSONText(v), err);
}

Value Export(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, int depth) {
  v8::Isolate* iso = ctx->GetIsolate();
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return {};
  if (v->IsBoolean()) return v->IsTrue();
  if (v->IsNumber()) {
    const double d = v.As<v8::Number>()->Value();
    // [-2^63, 2^63): the doubles that convert to int64 exactly.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
    return d;
  }
  if (v->IsString()) return scripting::ToText(iso, v);
  if (v->IsBigInt()) {
    bool lossless = false;
    const std::int64_t i = v.As<v8::BigInt>()->Int64Value(&lossless);
    if (lossless) return i;
    const std::uint64_t u = v.As<v8::BigInt>()->Uint64Value(&lossless);
    if (lossless) return u;
    return userscripts::engines::StringFormInRun(ctx, v);
  }
  if (v->IsDate()) {
    const double ms = v.As<v8::Date>()->ValueOf();
    if (!std::isfinite(ms)) return userscripts::engines::StringFormInRun(ctx, v);
    return global::Time::FromUnixMilli(static_cast<std::int64_t>(ms));
  }
  if (depth >= kMaxExportDepth || v->IsFunction() || v->IsSymbol()) {
    return userscripts::engines::StringFormInRun(ctx, v);
  }
  if (v->IsArray()) {
    auto arr = v.As<v8::Array>();
    userscripts::List out;
    out.reserve(arr->Length());
    for (std::uint32_t i = 0; i < arr->Length(); ++i) {
      v8::Local<v8::Value> e;
      if (!arr->Get(ctx, i).ToLocal(&e)) return {};
      out.push_back(Export(ctx, e, depth + 1));
      if (iso->IsExecutionTerminating()) return {};
    }
    return out;
  }
  if (v->IsObject()) {
    auto obj = v.As<v8::Object>();
    v8::Local<v8::Array> keys;
    if (!obj->GetOwnPropertyNames(ctx).ToLocal(&keys)) return {};
    userscripts::Map out;
    for (std::uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> key, e;
      if (!keys->Get(ctx, i).ToLocal(&key) || !obj->Get(ctx, key).ToLocal(&e)) return {};
      out[scripting::ToText(iso, key)] = Export(ctx, e, depth + 1);
      if (iso->IsExecutionTerminating()) return {};
    }
    return out;
  }
  return userscripts::engines::StringFormInRun(ctx, v);
}

Value ToHost(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) { return Export(ctx, v, 0); }

}  // namespace

class InterpreterContext : public userscripts::engines::EngineContext {
 public:
  InterpreterContext(std::shared_ptr<InterpreterEngine> eng, std::size_t slot,
                     std::shared_ptr<scripting::Isolate> iso)
      : EngineContext(std::make_unique<ScriptContext>(std::move(iso), Conversions{.to_script = &ToScript,
                                                                                .to_host = &ToHost}),
                      ""),
        eng_(std::move(eng)),
        slot_(slot) {}
  ~InterpreterContext() override { Dispose(); }

  std::string TypeName() const override { return "*isolateengine.InterpreterContext"; }

 protected:
  void Released(std::shared_ptr<scripting::Isolate> iso) override {
    iso.reset();  // the isolate goes before its slot is free again
    eng_->gate_.Release(slot_);
  }

 private:
  std::shared_ptr<InterpreterEngine> eng_;
  const std::size_t slot_;
};

std::shared_ptr<InterpreterEngine> New(scripting::IsolateOptions options, userscripts::RunLimits limits) {
  return std::make_shared<InterpreterEngine>(options, limits);
}

global::Result<std::shared_ptr<userscripts::ExecutionContext>> InterpreterEngine::NewContext(
    const userscripts::ContextOptions& o) {
  // A host function runs with its own isolate entered: it must not park
  // its task, so it takes a free slot or none.
  auto slot = gate_.Acquire({.user_id = o.user_id,
                             .cancel = o.cancel,
                             .deadline = o.deadline,
                             .wait = !userscripts::engines::InHostFunction()});
  if (!slot.ok()) return slot.error();
  auto iso = scripting::Isolate::New(options_);
  if (!iso.ok()) {
    gate_.Release(*slot);
    return iso.error();
  }
  auto ctx = std::make_shared<InterpreterContext>(shared_from_this(), *slot, std::move(*iso));
  return userscripts::engines::Started(std::move(ctx));
}

global::Result<Value> InterpreterEngine::Execute(userscripts::ExecutionContext& ctx, std::string_view body) {
  auto script = userscripts::engines::ScriptOf<InterpreterContext>(ctx, "InterpreterContext");
  if (!script.ok()) return script.error();
  ScriptContext* sc = *script;
  Value out;
  global::Error export_err;
  auto err = sc->Execute("", body, [&](v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
    if (v->IsUndefined() || v->IsNull()) return;
    // Getters run script code while the value is exported: bounded too.
    auto done = sc->Guard(c, [&]() -> v8::MaybeLocal<v8::Value> {
      out = Export(c, v, 0);
      return v8::Undefined(c->GetIsolate());
    });
    if (!done.ok()) export_err = done.error();
  });
  if (!err) err = export_err;
  if (err) return global::Errorf("script error: %w", err);
  if (out.Is<userscripts::List>() || out.Is<userscripts::Map>()) {
    auto doc = json::Parse(userscripts::ToJSONText(out));
    if (doc.ok()) return userscripts::FromJSONValue(*doc);
  }
  return out;
}

}  // namespace isolateengine
