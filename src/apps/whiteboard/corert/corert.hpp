#pragma once
// The whiteboard core: one embedded script run in a pool of at most two V8
// runtimes. `Call` passes a function name and a JSON object to the script's
// entry `wbCore.call`, bounds the run by the pool's time limit and decodes
// the answer into the caller's value or a `CoreError`.
//
//   json::Value sizes;
//   auto err = whiteboard::corert::Default().Call(c, "measureRecords", {{"records", records}}, &sizes);
//   if (const auto* core = whiteboard::corert::AsCoreError(err); core && core->IsInputError()) ...
//   if (err.Is(whiteboard::corert::kTimedOut)) ...
//
// Runtimes start lazily, on the first call that finds an empty slot, and are
// kept warm; one that ran past the limit or reached its heap cap is closed
// and its slot emptied, so the next call starts a fresh one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"

namespace whiteboard::corert {

/// Wrapped by a call that ran past the pool's limit.
extern const global::Error kTimedOut;  // "whiteboard core call timed out"

/// Heap bounds of a core runtime.
inline constexpr std::size_t kInitialHeapBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxHeapBytes = std::size_t{256} << 20;
/// The young generation's share of the cap, about what node's default heap
/// gives it. V8 would choose a few MiB for a 256 MiB heap, and a measuring
/// call over a large board then spends much of its time in scavenges.
inline constexpr std::size_t kYoungGenerationBytes = std::size_t{48} << 20;
/// The old generation a core runtime fills before its first full
/// collection and keeps as its floor: a lint or outline of a 5,000-element
/// board keeps about 30 MiB alive while it runs, and with V8's own floor for
/// this cap every such call ran one or two full collections.
inline constexpr std::size_t kInitialOldGenerationBytes = std::size_t{128} << 20;
inline constexpr std::chrono::seconds kDefaultTimeout{5};

/// The script's error answer. The error text is the message.
struct CoreError {
  std::string name;
  std::string message;
  json::Value problems = json::Value::array();
  std::string stack;
  /// The script refused the caller's input ("AesError"); any other name is a
  /// fault of the script.
  bool IsInputError() const { return name == "AesError"; }
};
/// The CoreError that `err` carries, or nullptr.
const CoreError* AsCoreError(const global::Error& err);

/// A started script runtime. `Call` and `Close` come from the thread that
/// holds it; `Interrupt` may come from any thread during a call.
class Runtime {
 public:
  virtual ~Runtime() = default;
  /// The entry's answer text for `fn` and the argument JSON text.
  virtual global::Result<std::string> Call(std::string_view fn, std::string_view args) = 0;
  /// Stops the running call.
  virtual void Interrupt() = 0;
  /// True when the runtime must not be used again (its heap reached the cap).
  virtual bool Spent() const = 0;
};

/// Starts runtimes from a script text.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string Name() const = 0;
  virtual global::Result<std::unique_ptr<Runtime>> Start(std::string_view source) = 0;
};

/// The engine of V8 isolates (name "v8"): each runtime is a
/// `scripting::Isolate` with the core's heap bounds, in which a shim, the
/// script and the entry lookup ran once.
std::shared_ptr<Engine> V8Engine();

/// The embedded core script.
std::string_view Bundle();

struct PoolOptions {
  std::shared_ptr<Engine> engine;  // V8Engine() when empty
  std::string source;              // Bundle() when empty
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

class Pool {
 public:
  static constexpr std::size_t kSlots = 2;

  explicit Pool(PoolOptions o = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Calls `fn` with `args` (a JSON object). The script's "result" goes to
  /// `out` when there is one; its "error" comes back as an error carrying a
  /// CoreError. Takes the free runtime used last (an empty slot starts one
  /// only when no started runtime is free), so calls one after the other
  /// run on one warm runtime. Waits for a free runtime until `c` ends;
  /// waiters are served in arrival order, and a waiter inside a task parks
  /// the task, not its thread.
  global::Error Call(const context::Context& c, std::string_view fn, const json::Value& args,
                     json::Value* out = nullptr);
  /// As Call with a typed result, decoded from JSON.
  template <class T>
  global::Error Call(const context::Context& c, std::string_view fn, const json::Value& args, T* out);
  /// As Call with the argument text as it is.
  global::Error CallText(const context::Context& c, std::string_view fn, std::string_view args,
                         json::Value* out = nullptr);

  /// Runtimes started so far.
  std::size_t Starts() const { return starts_.load(); }
  /// Callers waiting for a free runtime now.
  std::size_t Waiting() const;

 private:
  global::Result<std::string> Run(Runtime& rt, std::string_view fn, std::string_view args, bool& keep);

  class Slots;
  PoolOptions options_;
  std::unique_ptr<Slots> slots_;
  std::atomic<std::size_t> starts_{0};
};

/// The process-wide pool over the embedded script: the one the server's
/// services installed (`InstallPool`). It ends with them, so its runtimes
/// are disposed while V8 still runs, before the process exits.
Pool& Default();
/// Installs a fresh pool over the embedded script (no runtime started) for
/// the owner's lifetime.
global::Installed<Pool> InstallPool();

global::Error DecodeResultError(std::string_view fn, const std::string& what);

template <class T>
global::Error Pool::Call(const context::Context& c, std::string_view fn, const json::Value& args, T* out) {
  json::Value result;
  if (auto err = Call(c, fn, args, out ? &result : nullptr)) return err;
  if (!out) return {};
  try {
    *out = result.get<T>();
  } catch (const std::exception& e) {
    return DecodeResultError(fn, e.what());
  }
  return {};
}

}  // namespace whiteboard::corert
