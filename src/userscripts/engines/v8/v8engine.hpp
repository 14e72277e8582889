#pragma once
// The V8 engine of user scripts, "Javascript (v8)": a fixed set of shared
// isolates (one unless the engine is given more), each made on first use,
// reused, and running one context at a time. `NewContext` waits for a free
// isolate in its user's turn (round robin by user, see RunGate) and each
// user holds at most one isolate while others may need one, so the setups,
// bodies and dispose hooks of one user's runs never overlap, and with two
// or more isolates one user's runs cannot hold up everyone else's. A run
// that reaches the heap cap ends with an error and its isolate is replaced
// before the next run. Contexts are `Interrupter`s.
//
// Values into scripts: none is undefined, texts strings, 32-bit integers
// integers, doubles numbers, signed and unsigned 64-bit integers BigInts,
// booleans booleans; anything else goes through JSON. Values out of scripts
// (host function arguments): undefined and null are none, 32-bit integral
// numbers 32-bit integers, other numbers doubles, strings texts, everything
// else through JSON (its string form when that fails).

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/run_gate.hpp"

namespace v8engine {

/// Shared isolates of the server's V8 engine: one user's runs use one of
/// them at a time, so the other is left for everyone else.
inline constexpr std::size_t kServerIsolates = 2;

class V8Context;

class V8Engine : public userscripts::Engine, public std::enable_shared_from_this<V8Engine> {
 public:
  /// `limits.slots` is the number of shared isolates.
  explicit V8Engine(scripting::IsolateOptions options = {}, userscripts::RunLimits limits = {});
  ~V8Engine() override;

  /// Runs `body` under "userscript.js"; "script error: %w" on failure. The
  /// value comes back through JSON: objects as maps, arrays as lists, every
  /// number a double; a value JSON cannot write (a BigInt inside, a cycle)
  /// as its string form.
  global::Result<userscripts::Value> Execute(userscripts::ExecutionContext& ctx, std::string_view body) override;
  std::string Language() const override { return std::string(userscripts::kV8Language); }
  using userscripts::Engine::NewContext;
  /// Waits for a free isolate (RunGate::Acquire, whose failures it
  /// returns); inside a task the task parks and its thread goes on. Fails
  /// when the isolate cannot be made (the first such failure is kept for
  /// good), and at once when called from a script's host function, which
  /// could otherwise wait for its own run.
  global::Result<std::shared_ptr<userscripts::ExecutionContext>> NewContext(
      const userscripts::ContextOptions& o) override;
  /// Runs holding an isolate and waiting for one (tests, diagnostics).
  const userscripts::RunGate& Gate() const { return gate_; }

 private:
  friend class V8Context;
  /// The isolate of `lane`, made on first use and after a heap-cap end.
  global::Result<std::shared_ptr<scripting::Isolate>> EnsureIsolate(std::size_t lane);
  void Release(std::size_t lane, const std::shared_ptr<scripting::Isolate>& used);

  scripting::IsolateOptions options_;
  userscripts::RunGate gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<scripting::Isolate>> isolates_;  // one per slot of gate_
  global::Error init_err_;
};

/// A new engine to register.
std::shared_ptr<V8Engine> New(scripting::IsolateOptions options = {}, userscripts::RunLimits limits = {});

}  // namespace v8engine
