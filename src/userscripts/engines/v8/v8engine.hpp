#pragma once
// The V8 engine of user scripts, "Javascript (v8)": one shared isolate for
// the process and one context at a time. `NewContext` waits until the
// previous context is disposed, so setups, bodies and dispose hooks of two
// runs never overlap. A run that reaches the heap cap ends with an error and
// the shared isolate is replaced before the next run. Contexts are
// `Interrupter`s.
//
// Values into scripts: none is undefined, texts strings, 32-bit integers
// integers, doubles numbers, signed and unsigned 64-bit integers BigInts,
// booleans booleans; anything else goes through JSON. Values out of scripts
// (host function arguments): undefined and null are none, 32-bit integral
// numbers 32-bit integers, other numbers doubles, strings texts, everything
// else through JSON (its string form when that fails).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"

namespace v8engine {

class V8Context;

class V8Engine : public userscripts::Engine, public std::enable_shared_from_this<V8Engine> {
 public:
  explicit V8Engine(scripting::IsolateOptions options = {});
  ~V8Engine() override;

  /// Runs `body` under "userscript.js"; "script error: %w" on failure. The
  /// value comes back through JSON: objects as maps, arrays as lists, every
  /// number a double; a value JSON cannot write (a BigInt inside, a cycle)
  /// as its string form.
  global::Result<userscripts::Value> Execute(userscripts::ExecutionContext& ctx, std::string_view body) override;
  std::string Language() const override { return std::string(userscripts::kV8Language); }
  /// Waits for the engine's one context to be disposed, in order of
  /// arrival; inside a task the task parks and its thread goes on. Fails
  /// when the isolate cannot be made (the first such failure is kept for
  /// good), and at once when called from a script's host function, which
  /// would otherwise wait for its own run.
  global::Result<std::shared_ptr<userscripts::ExecutionContext>> NewContext() override;

 private:
  friend class V8Context;
  /// The shared isolate, made on first use and after a heap-cap end.
  global::Result<std::shared_ptr<scripting::Isolate>> EnsureIsolate();
  void Release(const std::shared_ptr<scripting::Isolate>& used);
  void TakeTurn();
  void PassTurn();

  scripting::IsolateOptions options_;
  std::mutex mu_;
  // The turn is held from NewContext to Dispose and handed to the first
  // waiter, which then holds it.
  bool turn_taken_ = false;
  std::deque<std::function<void()>> waiters_;
  std::shared_ptr<scripting::Isolate> iso_;
  global::Error init_err_;
};

/// A new engine to register.
std::shared_ptr<V8Engine> New(scripting::IsolateOptions options = {});

}  // namespace v8engine
