#include "userscripts/engines/script_context.hpp"

#include "global/format.hpp"

namespace userscripts::engines {
namespace {
// Host functions run on the script's thread and never park (see
// HostFunction), so a thread-local counts them exactly.
thread_local int tl_host_calls = 0;
}  // namespace

bool InHostFunction() { return tl_host_calls > 0; }

ScriptContext::ScriptContext(std::shared_ptr<scripting::Isolate> iso, Conversions conv)
    : iso_(std::move(iso)), conv_(conv), run_(std::make_shared<scripting::Run>(iso_)) {
  scripting::Lock lock(*iso_);
  v8::Local<v8::Context> ctx = scripting::NewScriptContext(lock.V8());
  if (!ctx.IsEmpty()) ctx_.Reset(lock.V8(), ctx);
}

ScriptContext::~ScriptContext() { Close(); }

void ScriptContext::Close() {
  if (ctx_.IsEmpty()) return;
  scripting::Lock lock(*iso_);
  ctx_.Reset();
}

void ScriptContext::Interrupt(std::string reason) { run_->Interrupt(std::move(reason)); }

void ScriptContext::InterruptAtDeadline() {
  at_deadline_ = true;
  run_->Interrupt(std::string(kDeadlineReason));
}

global::Error ScriptContext::Failure(global::Error err, bool names_deadline) const {
  if (!names_deadline && !at_deadline_) return err;
  std::string text = err.Text();
  return global::Error::WithCauses(std::move(text), {std::move(err), kErrDeadlineInterrupt});
}

global::Error ScriptContext::SetGlobal(const std::string& name, const Value& v) {
  if (ctx_.IsEmpty()) return global::Error::New("context is disposed");
  scripting::Lock lock(*iso_);
  v8::Isolate* iso = lock.V8();
  auto ctx = ctx_.Get(iso);
  v8::Context::Scope in(ctx);
  global::Error err;
  auto done = run_->Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::Value> value;
    if (!conv_.to_script(ctx, v, &err).ToLocal(&value)) return {};
    v8::Local<v8::String> key;
    if (!scripting::NewString(iso, name).ToLocal(&key)) return {};
    if (ctx->Global()->Set(ctx, key, value).IsNothing()) return {};
    return v8::True(iso);
  });
  if (err) return Failure(err);
  return done.ok() ? global::Error{} : Failure(done.error());
}

global::Error ScriptContext::SetFunction(const std::string& name, HostFunction f) {
  if (ctx_.IsEmpty()) return global::Error::New("context is disposed");
  scripting::Lock lock(*iso_);
  v8::Isolate* iso = lock.V8();
  auto ctx = ctx_.Get(iso);
  v8::Context::Scope in(ctx);
  Function& slot = functions_.emplace_back(Function{this, std::move(f)});
  auto done = run_->Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    auto tmpl = v8::FunctionTemplate::New(iso, &ScriptContext::Call, v8::External::New(iso, &slot));
    v8::Local<v8::Function> fn;
    if (!tmpl->GetFunction(ctx).ToLocal(&fn)) return {};
    v8::Local<v8::String> key;
    if (!scripting::NewString(iso, name).ToLocal(&key)) return {};
    fn->SetName(key);
    if (ctx->Global()->Set(ctx, key, fn).IsNothing()) return {};
    return v8::True(iso);
  });
  return done.ok() ? global::Error{} : Failure(done.error());
}

void ScriptContext::Call(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  auto* slot = static_cast<Function*>(info.Data().As<v8::External>()->Value());
  auto ctx = iso->GetCurrentContext();
  std::vector<Value> args;
  args.reserve(static_cast<std::size_t>(info.Length()));
  for (int i = 0; i < info.Length(); ++i) {
    args.push_back(slot->owner->conv_.to_host(ctx, info[i]));
    if (iso->IsExecutionTerminating()) return;
  }
  auto throw_text = [&](const std::string& text) {
    v8::Local<v8::String> s;
    if (!scripting::NewString(iso, text).ToLocal(&s)) s = v8::String::NewFromUtf8Literal(iso, "host error");
    iso->ThrowException(s);
  };
  ++tl_host_calls;
  auto out = slot->f(args);
  --tl_host_calls;
  if (iso->IsExecutionTerminating()) return;
  if (!out.ok()) return throw_text(out.error().Text());
  if (out->IsNone()) return;  // undefined
  global::Error err;
  v8::Local<v8::Value> value;
  if (!slot->owner->conv_.to_script(ctx, *out, &err).ToLocal(&value)) {
    if (iso->IsExecutionTerminating()) return;
    return throw_text(err ? err.Text() : "failed to convert the host value");
  }
  info.GetReturnValue().Set(value);
}

global::Error ScriptContext::Eval(std::string_view origin, std::string_view source) {
  return Execute(origin, source, {});
}

global::Error ScriptContext::Execute(std::string_view origin, std::string_view source,
                                     const std::function<void(v8::Local<v8::Context>, v8::Local<v8::Value>)>& take) {
  if (ctx_.IsEmpty()) return global::Error::New("context is disposed");
  scripting::Lock lock(*iso_);
  auto ctx = ctx_.Get(lock.V8());
  v8::Context::Scope in(ctx);
  // A script that throws an error naming the deadline reports the limit
  // itself; the exception is looked at on its way out, before the run
  // turns it into text.
  bool names_deadline = false;
  auto value = run_->Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::TryCatch look(lock.V8());
    auto out = scripting::CompileAndRun(ctx, origin, source);
    if (look.HasCaught() && !look.HasTerminated()) {
      names_deadline =
          scripting::ExceptionText(lock.V8(), look.Exception()).find(kDeadlineReason) != std::string::npos;
      look.ReThrow();
    }
    return out;
  });
  if (!value.ok()) return Failure(value.error(), names_deadline);
  if (take) take(ctx, *value);
  return {};
}

global::Result<v8::Local<v8::Value>> ScriptContext::Guard(v8::Local<v8::Context> ctx,
                                                          const std::function<v8::MaybeLocal<v8::Value>()>& fn) {
  return run_->Guard(ctx, fn);
}

std::optional<std::string> Stringify(ScriptContext& sc, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::Isolate* iso = ctx->GetIsolate();
  auto out = sc.Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::String> s;
    if (!v8::JSON::Stringify(ctx, v).ToLocal(&s)) return {};
    return s;
  });
  if (!out.ok() || !(*out)->IsString()) return std::nullopt;
  return scripting::ToText(iso, *out);
}

std::string StringForm(ScriptContext& sc, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::Isolate* iso = ctx->GetIsolate();
  auto out = sc.Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::String> s;
    if (!v->ToString(ctx).ToLocal(&s)) return {};
    return s;
  });
  if (!out.ok()) return {};
  return scripting::ToText(iso, *out);
}

std::optional<std::string> StringifyInRun(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::TryCatch tc(iso);
  v8::Local<v8::String> s;
  if (!v8::JSON::Stringify(ctx, v).ToLocal(&s)) {
    if (tc.HasTerminated()) tc.ReThrow();
    return std::nullopt;
  }
  // JSON.stringify of undefined or a function gives no JSON text.
  if (v->IsUndefined() || v->IsFunction() || v->IsSymbol()) return std::nullopt;
  return scripting::ToText(iso, s);
}

std::string StringFormInRun(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::TryCatch tc(iso);
  v8::Local<v8::String> s;
  if (!v->ToString(ctx).ToLocal(&s)) {
    if (tc.HasTerminated()) tc.ReThrow();
    return {};
  }
  return scripting::ToText(iso, s);
}

v8::MaybeLocal<v8::Value> ParseJSON(v8::Local<v8::Context> ctx, std::string_view text, global::Error* err) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::TryCatch tc(iso);
  v8::Local<v8::String> s;
  if (!scripting::NewString(iso, text).ToLocal(&s)) {
    *err = global::Error::New("JSON text is too long");
    return {};
  }
  v8::Local<v8::Value> out;
  if (!v8::JSON::Parse(ctx, s).ToLocal(&out)) {
    if (tc.HasTerminated()) {
      tc.ReThrow();
      *err = global::Error::New("script was terminated");
    } else {
      *err = global::Error::New(scripting::ExceptionText(iso, tc.Exception()));
    }
    return {};
  }
  return out;
}

EngineContext::EngineContext(std::unique_ptr<ScriptContext> sc, std::string eval_origin)
    : eval_origin_(std::move(eval_origin)), sc_(std::move(sc)) {}

void EngineContext::Dispose() {
  if (!sc_) return;  // only the owner disposes; Interrupt only reads
  RunHooks();
  std::unique_ptr<ScriptContext> sc;
  {
    std::lock_guard lock(mu_);
    sc = std::move(sc_);
  }
  std::shared_ptr<scripting::Isolate> iso = sc->Isolate();
  sc.reset();
  Released(std::move(iso));
}

global::Error EngineContext::Eval(std::string_view source) {
  if (!sc_) return global::Error::New("context is disposed");
  return sc_->Eval(eval_origin_, source);
}

global::Error EngineContext::SetFunction(const std::string& name, HostFunction f) {
  if (!sc_) return global::Error::New("context is disposed");
  return sc_->SetFunction(name, std::move(f));
}

global::Error EngineContext::SetGlobal(const std::string& name, const Value& v) {
  if (!sc_) return global::Error::New("context is disposed");
  if (global::Error err = sc_->SetGlobal(name, v)) return ConversionFailed(name, std::move(err));
  return {};
}

void EngineContext::Interrupt(std::string reason) {
  std::lock_guard lock(mu_);
  if (sc_) sc_->Interrupt(std::move(reason));
}

void EngineContext::InterruptAtDeadline() {
  std::lock_guard lock(mu_);
  if (sc_) sc_->InterruptAtDeadline();
}

global::Error EngineContext::ConversionFailed(const std::string&, global::Error err) const { return err; }

global::Result<std::shared_ptr<ExecutionContext>> Started(std::shared_ptr<EngineContext> ctx) {
  if (ctx->Script() == nullptr || !ctx->Script()->Ready()) {
    ctx->Dispose();  // gives the isolate back
    return global::Error::New("failed to create a V8 context");
  }
  return std::shared_ptr<ExecutionContext>(std::move(ctx));
}

}  // namespace userscripts::engines
