#pragma once
// The contract between the user-script manager and the engines that run
// JavaScript, and the process-wide registry of engines by language name.
//
// An engine makes execution contexts; a context receives its globals and host
// functions from the category's setup, then runs one body with
// `Engine::Execute`, and is disposed by whoever made it, on every way out.
// Start-up registers each engine once (`RegisterEngine`), before any app
// builds its runtimes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "userscripts/value.hpp"

namespace userscripts {

/// The V8 engine's language name.
inline constexpr std::string_view kV8Language = "Javascript (v8)";
/// The fresh-isolate engine's language name: the interpreter engine, stored
/// in scripts' `language` and fixed by apps for their tool scripts.
inline constexpr std::string_view kIsolateLanguage = "Javascript (isolate)";

/// A function a script may call: the call's arguments in host form in, a
/// value (none for undefined) or a failure out. A failure is thrown into
/// the script as a string holding its text. It runs on the script's thread
/// with the engine's isolate locked and entered, so it blocks rather than
/// parks its task (a parked task would leave the isolate entered on a
/// worker that runs other tasks).
using HostFunction = std::function<global::Result<Value>(const std::vector<Value>& args)>;

/// Functions to run when a context is disposed, in the order they were
/// added. Not thread-safe: a context is used by one run at a time.
class DisposeHooks {
 public:
  void OnDispose(std::function<void()> f) { hooks_.push_back(std::move(f)); }
  /// Calls the hooks in order, then empties the list.
  void RunHooks();

 private:
  std::vector<std::function<void()>> hooks_;
};

/// One run's script environment. `Dispose` must be called once the run has
/// ended, on every way out; a V8 context not disposed blocks every later V8
/// run.
class ExecutionContext : public DisposeHooks {
 public:
  virtual ~ExecutionContext() = default;
  /// Runs the dispose hooks and releases the script environment; later
  /// calls do nothing.
  virtual void Dispose() = 0;
  /// Runs `source` (a setup's preamble) and discards its value.
  virtual global::Error Eval(std::string_view source) = 0;
  virtual global::Error SetFunction(const std::string& name, HostFunction f) = 0;
  virtual global::Error SetGlobal(const std::string& name, const Value& v) = 0;
  /// The context's type as error texts name it ("*v8engine.V8Context").
  virtual std::string TypeName() const = 0;

  /// Done once the run's caller went away or its deadline passed. A host
  /// function that waits (for a peer, say) waits under it: an interrupt
  /// stops script code only, not a host function blocked in a call.
  const context::Context& Signal() const { return signal_; }
  /// Set by whoever runs the context, before its setup.
  void SetSignal(context::Context signal) { signal_ = std::move(signal); }

 private:
  context::Context signal_;
};

/// The text a run is interrupted with when it passes its time limit.
inline constexpr std::string_view kDeadlineReason = "execution deadline exceeded";
/// The failure of a run that met its time limit wraps this (its text stays
/// the engine's): a run stopped by `InterruptAtDeadline`, and a script whose
/// own uncaught error names `kDeadlineReason`, which reports the limit as a
/// stopped run would.
extern const global::Error kErrDeadlineInterrupt;

/// A context that can be stopped from another thread. `Interrupt` ends the
/// code running in this context (and fails everything run in it later)
/// with an error whose text contains `reason`; other contexts never notice.
class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt(std::string reason) = 0;
  /// As Interrupt with `kDeadlineReason`; the failures it causes wrap
  /// `kErrDeadlineInterrupt`.
  virtual void InterruptAtDeadline() = 0;
};

/// Who a new context is for: an engine that shares its isolates lets the
/// run wait for its turn (see RunGate) until the deadline or the end of
/// `cancel`.
struct ContextOptions {
  std::uint64_t user_id = 0;
  context::Context cancel;
  /// On `clk::Default()`; none waits as long as it takes.
  std::optional<clk::TimePoint> deadline;
};

class Engine {
 public:
  virtual ~Engine() = default;
  /// Runs `body` in `ctx` (a context this engine made) and gives its last
  /// value in host form; none for undefined and null.
  virtual global::Result<Value> Execute(ExecutionContext& ctx, std::string_view body) = 0;
  virtual std::string Language() const = 0;
  /// A context for a run of `o.user_id`, once the engine has room for it.
  /// Failures: the wait's (RunGate::Acquire) and the engine's own.
  virtual global::Result<std::shared_ptr<ExecutionContext>> NewContext(const ContextOptions& o) = 0;
  /// A context for user 0 that waits as long as it takes.
  global::Result<std::shared_ptr<ExecutionContext>> NewContext() { return NewContext(ContextOptions{}); }
};

namespace internal {
/// The registry's state; defined in engine.cpp.
struct Registry;
}  // namespace internal

/// Installs a fresh, empty engine registry (start-up's services, tests).
global::Installed<internal::Registry> InstallRegistry();

/// Adds `engine` under its `Language()`. A second engine for the same name
/// is a programming error: logged at fatal level as "userscripts: engine
/// already registered for language %q", which ends the process.
void RegisterEngine(std::shared_ptr<Engine> engine);
/// The engine of `language`, or null.
std::shared_ptr<Engine> GetEngine(std::string_view language);
/// Every registered language name, in no fixed order.
std::vector<std::string> SupportedLanguages();
/// "Javascript (v8)" when V8 is registered, else the isolate engine's name.
std::string PreferredJSLanguage();

}  // namespace userscripts
