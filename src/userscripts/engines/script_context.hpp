#pragma once
// What the two JavaScript engines share: one V8 context on an isolate, with
// its run's stop switch, globals, host functions and script runs. Each engine
// supplies its own value conversions.

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <v8.h>

#include "global/error.hpp"
#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/value.hpp"

namespace userscripts::engines {

/// An engine's value conversions. Both run with the isolate locked and the
/// context entered.
struct Conversions {
  /// Host value to script value; an empty handle with `err` set on failure.
  v8::MaybeLocal<v8::Value> (*to_script)(v8::Local<v8::Context> ctx, const Value& v, global::Error* err);
  /// Script value to host value (host function arguments).
  Value (*to_host)(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
};

/// One context on `iso`. Not thread-safe except `Interrupt`; every call but
/// `Interrupt` takes the isolate's lock itself.
class ScriptContext {
 public:
  ScriptContext(std::shared_ptr<scripting::Isolate> iso, Conversions conv);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  const std::shared_ptr<scripting::Isolate>& Isolate() const { return iso_; }
  /// False when V8 could not make the context (or after Close).
  bool Ready() const { return !ctx_.IsEmpty(); }

  /// Sets a global; a conversion failure comes back as it is.
  global::Error SetGlobal(const std::string& name, const Value& v);
  /// Defines a global function that calls `f` with its arguments in host
  /// form; a failure of `f` is thrown as a string of its text, none is
  /// undefined, a value that does not convert is thrown the same way.
  global::Error SetFunction(const std::string& name, HostFunction f);
  /// Runs `source` under `origin`, discarding its value.
  global::Error Eval(std::string_view origin, std::string_view source);
  /// Runs `source` under `origin` and hands its value to `take` (with the
  /// lock held and the context entered; the run's bounds still apply to
  /// script code `take` calls through `Guard`).
  global::Error Execute(std::string_view origin, std::string_view source,
                        const std::function<void(v8::Local<v8::Context>, v8::Local<v8::Value>)>& take);
  /// Runs script code (JSON, conversions) from inside `take` under the
  /// run's bounds.
  global::Result<v8::Local<v8::Value>> Guard(v8::Local<v8::Context> ctx,
                                              const std::function<v8::MaybeLocal<v8::Value>()>& fn);
  /// Any thread.
  void Interrupt(std::string reason);
  /// Any thread. As Interrupt with `kDeadlineReason`; every failure the
  /// context reports from then on wraps `kErrDeadlineInterrupt`.
  void InterruptAtDeadline();
  /// Drops the V8 context; later calls fail. Idempotent.
  void Close();

 private:
  struct Function {
    ScriptContext* owner;
    HostFunction f;
  };
  static void Call(const v8::FunctionCallbackInfo<v8::Value>& info);
  /// `err` as the context reports it: wrapping `kErrDeadlineInterrupt` once
  /// the deadline interrupted the run or when `names_deadline`.
  global::Error Failure(global::Error err, bool names_deadline = false) const;

  std::shared_ptr<scripting::Isolate> iso_;
  Conversions conv_;
  std::shared_ptr<scripting::Run> run_;
  std::atomic<bool> at_deadline_ = false;
  v8::Global<v8::Context> ctx_;
  std::deque<Function> functions_;  // stable addresses for the callbacks
};

/// An engine's execution context around one ScriptContext. Calls after
/// Dispose fail with "context is disposed"; Interrupt may come from any
/// thread. The engine's own context names its type, says how the isolate
/// goes back (Released) and calls Dispose from its destructor.
class EngineContext : public ExecutionContext, public Interrupter {
 public:
  /// `eval_origin` is the script name preambles run under.
  EngineContext(std::unique_ptr<ScriptContext> sc, std::string eval_origin);

  void Dispose() final;
  global::Error Eval(std::string_view source) final;
  global::Error SetFunction(const std::string& name, HostFunction f) final;
  global::Error SetGlobal(const std::string& name, const Value& v) final;
  void Interrupt(std::string reason) final;
  void InterruptAtDeadline() final;

  /// Null after Dispose.
  ScriptContext* Script() { return sc_.get(); }

 protected:
  /// Once per context, after Dispose dropped the V8 context; `iso` is the
  /// last hold on its isolate but the engine's own.
  virtual void Released(std::shared_ptr<scripting::Isolate> iso) = 0;
  /// What SetGlobal answers when `v` does not convert; the failure itself
  /// unless the engine words it.
  virtual global::Error ConversionFailed(const std::string& name, global::Error err) const;

 private:
  const std::string eval_origin_;
  std::mutex mu_;  // Interrupt against Dispose
  std::unique_ptr<ScriptContext> sc_;
};

/// `ctx` when its V8 context came up; otherwise it is disposed (giving its
/// isolate back) and the call fails with "failed to create a V8 context".
global::Result<std::shared_ptr<ExecutionContext>> Started(std::shared_ptr<EngineContext> ctx);

/// The script context behind `ctx`, which must be the engine's own `T`
/// (named `type` in "expected *<type>, got ..."); "script error: context
/// is disposed" after Dispose.
template <class T>
global::Result<ScriptContext*> ScriptOf(ExecutionContext& ctx, std::string_view type) {
  auto* own = dynamic_cast<T*>(&ctx);
  if (own == nullptr) return global::Error::New("expected *" + std::string(type) + ", got " + ctx.TypeName());
  if (own->Script() == nullptr) return global::Error::New("script error: context is disposed");
  return own->Script();
}

/// True while the calling thread runs a host function called by a script.
bool InHostFunction();

/// JSON.stringify in `ctx`, bounded by `sc`'s run; nothing when it threw
/// or gave no text (undefined, a function).
std::optional<std::string> Stringify(ScriptContext& sc, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
/// The value's string form, bounded by `sc`'s run ("" when that throws).
std::string StringForm(ScriptContext& sc, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
/// The same two for code already running inside a script's run (host
/// function arguments): a termination passes through to the script.
std::optional<std::string> StringifyInRun(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
std::string StringFormInRun(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
/// JSON.parse of `text` in `ctx`; the exception's text in `err` on failure.
v8::MaybeLocal<v8::Value> ParseJSON(v8::Local<v8::Context> ctx, std::string_view text, global::Error* err);

}  // namespace userscripts::engines
