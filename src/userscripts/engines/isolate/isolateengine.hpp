#pragma once
// The interpreter engine of user scripts, "Javascript (isolate)": every
// context is a fresh V8 isolate of its own, so runs share nothing and may
// run at the same time, up to `kRunsAtOnce`; further runs wait for their
// turn like those of the V8 engine (see RunGate). Contexts are
// `Interrupter`s.
//
// Values into scripts: none is null, lists arrays, maps objects, points in
// time Dates, numbers numbers (a 64-bit integer beyond 2^53 a BigInt, so no
// digit is lost), texts and booleans their kinds. Values out of scripts
// (host function arguments, results): an integral number is a signed 64-bit
// integer and any other number a double, a BigInt a 64-bit integer (its
// text when it does not fit), arrays lists and objects maps (each
// recursively), Dates points in time.

#include <cstddef>
#include <memory>

#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/run_gate.hpp"

namespace isolateengine {

/// Isolates of the engine alive at once: each holds up to its heap and
/// array buffer caps.
inline constexpr std::size_t kRunsAtOnce = 4;

class InterpreterEngine : public userscripts::Engine, public std::enable_shared_from_this<InterpreterEngine> {
 public:
  explicit InterpreterEngine(scripting::IsolateOptions options = {},
                             userscripts::RunLimits limits = {.slots = kRunsAtOnce})
      : options_(options), gate_(limits) {}

  /// Runs `body` under an empty source name; "script error: %w" on
  /// failure. Lists and maps come back through JSON (numbers as doubles,
  /// points in time as texts); anything else as exported.
  global::Result<userscripts::Value> Execute(userscripts::ExecutionContext& ctx, std::string_view body) override;
  std::string Language() const override { return std::string(userscripts::kIsolateLanguage); }
  using userscripts::Engine::NewContext;
  /// A fresh isolate once the engine has room for it (RunGate::Acquire,
  /// whose failures it returns); fails too when V8 cannot make one.
  global::Result<std::shared_ptr<userscripts::ExecutionContext>> NewContext(
      const userscripts::ContextOptions& o) override;
  const userscripts::RunGate& Gate() const { return gate_; }

 private:
  friend class InterpreterContext;
  scripting::IsolateOptions options_;
  userscripts::RunGate gate_;
};

/// A new engine to register.
std::shared_ptr<InterpreterEngine> New(scripting::IsolateOptions options = {},
                                       userscripts::RunLimits limits = {.slots = kRunsAtOnce});

}  // namespace isolateengine
