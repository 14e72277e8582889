#pragma once
// The program's one V8: the process platform, isolates with a heap cap and a
// stack bound, and the stop switch of a script run.
//
//   scripting::InitPlatform();                       // once, at start-up
//   auto iso = scripting::Isolate::New({.heap_limit_bytes = 32 << 20});
//   scripting::Run run(*iso);                        // one run's stop switch
//   scripting::Lock lock(**iso);                     // this thread holds the isolate
//   v8::Local<v8::Context> ctx = v8::Context::New(lock.V8());
//   v8::Context::Scope in(ctx);
//   auto value = run.Execute(ctx, "userscript.js", "1 + 1");
//   ...
//   run.Interrupt("execution deadline exceeded");    // from any thread
//
// Every run is bounded: a run ends when its own `Interrupt` comes, when the
// clock (`clk::Default()`) passes its ceiling, or when the isolate's heap
// reaches its cap; the process goes on in every case. Array buffers outside
// the heap have a cap of their own per isolate. An isolate whose heap
// reached the cap keeps more memory than it was given (the headroom that let
// the script unwind) and is not to be used again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <v8.h>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace scripting {

/// No run holds an isolate longer than this, with or without a limit of its
/// own, so no script can keep a shared isolate's lock forever.
inline constexpr std::chrono::minutes kRunCeiling{5};
/// Default heap cap of an isolate.
inline constexpr std::size_t kDefaultHeapLimitBytes = std::size_t{64} << 20;
/// Default cap on the bytes of an isolate's array buffer backing stores
/// (typed arrays, DataViews, ArrayBuffers), which live outside the heap and
/// its cap.
inline constexpr std::size_t kDefaultArrayBufferLimitBytes = std::size_t{64} << 20;
/// Default native stack a run may use below the frame that starts it.
inline constexpr std::size_t kDefaultStackLimitBytes = std::size_t{512} << 10;
/// The reason text a run's ceiling interrupts it with.
inline constexpr std::string_view kCeilingReason = "script exceeded the run ceiling of 5m0s";

/// The V8 flags the process runs with. WebAssembly is compiled ahead of
/// time by the optimizing tier alone, so a compiled module is complete when
/// its compile ends and its machine code can be written to disk. WebAssembly
/// code memory is not guarded by memory protection keys: a key's rights are
/// per thread, and threads made before V8 took its key (the server's worker
/// pool) keep "no access" to it, so compiled code run there faulted on its
/// own jump tables.
inline constexpr std::string_view kV8Flags =
    "--no-liftoff --no-wasm-dynamic-tiering --no-wasm-memory-protection-keys";

/// Starts V8 with the process's one platform (flags `kV8Flags`). Later calls do nothing and
/// return the first call's result. Thread-safe. Making the first isolate
/// calls it, so a server that never runs a script, plugin or board never
/// starts V8 (its platform holds a thread per core and some megabytes).
global::Error InitPlatform();
/// The worker threads V8's platform starts with: one less than the CPUs
/// the process may use (concurrency::UsableCPUs), 1 to 16. They carry the
/// platform's background compiles and collections.
std::size_t PlatformWorkerThreads();
/// Whether InitPlatform succeeded.
bool PlatformReady();
/// Runs the foreground tasks that V8 has posted for `iso` (the completion of
/// background work such as a streaming WebAssembly compile) and its
/// microtasks, without waiting for more. The caller holds a `Lock` on it.
/// Returns whether a task ran.
bool PumpMessageLoop(v8::Isolate* iso);

struct IsolateOptions {
  /// The old generation's cap; reaching it ends the running script.
  std::size_t heap_limit_bytes = kDefaultHeapLimitBytes;
  /// The heap V8 sizes its generations for at the start; 0 lets V8 choose.
  std::size_t initial_heap_bytes = 0;
  /// The young generation's share of `heap_limit_bytes` (new objects live
  /// there until a scavenge moves the survivors on); 0 lets V8 choose from
  /// the heap size, which for small caps gives a young generation of a few
  /// MiB and so a scavenge every few MiB allocated.
  std::size_t young_generation_bytes = 0;
  /// The old generation's size before its first full collection, which V8
  /// also keeps as the least it collects at; 0 lets V8 choose from
  /// `initial_heap_bytes`. Under a small cap V8 grows the old generation
  /// slowly, so a script that keeps tens of MiB alive for a while collects
  /// it fully every few MiB it promotes.
  std::size_t initial_old_generation_bytes = 0;
  /// Native stack a run may use; deeper recursion throws a catchable
  /// RangeError inside the script.
  std::size_t stack_limit_bytes = kDefaultStackLimitBytes;
  /// The bytes of array buffer backing stores alive at once. An allocation
  /// past it throws a RangeError in the script (V8 first collects the
  /// garbage of earlier runs to make room); a run that fails after one
  /// fails with "script ran out of memory (array buffer limit %d MiB)".
  std::size_t array_buffer_limit_bytes = kDefaultArrayBufferLimitBytes;
};

class CountingAllocator;

/// One V8 isolate. Using it takes a `Lock`; `Terminate` and
/// `HeapExhausted` may be called from any thread. Ends (disposes the
/// isolate) when the last owner drops it; no thread may hold a `Lock` then.
class Isolate {
 public:
  /// Fails when the platform is not started.
  static global::Result<std::shared_ptr<Isolate>> New(const IsolateOptions& o = {});
  /// An isolate with these options from a small pool kept on V8's worker
  /// threads, else a new one (`New`). The pool holds isolates made ahead and
  /// isolates given back with `Recycle`, each prepared with a fresh context
  /// (see `FreshContext`); taking one starts the preparation of the next.
  /// For callers that need an isolate per short-lived object (a WebAssembly
  /// instance) and would otherwise wait for its creation and disposal.
  static global::Result<std::shared_ptr<Isolate>> Fresh(const IsolateOptions& o = {});
  /// Gives back an isolate its user is done with: no handle into it is
  /// kept, no `Lock` is held and `iso` is its only owner. One that has had
  /// its execution terminated (an `Interrupt` that stopped running code,
  /// the heap cap) or that others still own is only dropped; the rest go
  /// back to the pool of `Fresh`, which collects the garbage of the last
  /// use and makes the next fresh context on a worker thread, or, when the
  /// pool is full, are disposed there. Either way the caller does not wait
  /// for the disposal. `outside_heap_bytes` is what the last use allocated
  /// outside the JavaScript heap (a WebAssembly instance's memory): with
  /// the heap's own size it decides whether the garbage is collected before
  /// the isolate is handed out again. Returns whether it went back to the
  /// pool. Thread-safe.
  static bool Recycle(std::shared_ptr<Isolate> iso, std::size_t outside_heap_bytes = 0);
  ~Isolate();
  Isolate(const Isolate&) = delete;
  Isolate& operator=(const Isolate&) = delete;

  v8::Isolate* V8() const { return iso_; }
  const IsolateOptions& Options() const { return options_; }
  /// True once a script reached the heap cap; the isolate should be replaced.
  bool HeapExhausted() const;
  /// True once a run's code was terminated in this isolate (an `Interrupt`
  /// during a run, or the heap cap).
  bool WasTerminated() const;
  /// Bytes of array buffer backing stores alive now.
  std::size_t ArrayBufferBytes() const;
  /// Array buffer allocations refused for the cap so far.
  std::uint64_t ArrayBufferRefusals() const;
  /// How many users the isolate has had: 1 from `New` or a made-ahead
  /// `Fresh`, one more for every time `Fresh` hands it out again.
  std::uint64_t Uses() const;
  /// A context in which nothing has run yet: the one the pool made for this
  /// use of the isolate, else a new one. The caller holds a `Lock`.
  v8::Local<v8::Context> FreshContext();

 private:
  friend class Run;
  friend class IsolatePool;
  Isolate() = default;
  static global::Result<std::shared_ptr<Isolate>> Make(const IsolateOptions& o);
  static std::size_t NearHeapLimit(void* data, std::size_t current, std::size_t initial);
  void MarkTerminated();
  // On a worker thread while the pool holds the isolate: collects what the
  // last use left and makes the context for the next. False when the
  // isolate is not fit to be handed out again.
  bool PrepareForNextUse();

  v8::Isolate* iso_ = nullptr;
  CountingAllocator* allocator_ = nullptr;
  IsolateOptions options_;
  mutable std::mutex mu_;
  bool heap_exhausted_ = false;
  bool terminated_ = false;
  std::uint64_t uses_ = 0;
  std::size_t left_behind_ = 0;  // Recycle's outside_heap_bytes, read by PrepareForNextUse
  v8::Global<v8::Context> ahead_;  // made by the pool, taken by FreshContext
};

/// Takes the isolate's `v8::Locker`, enters it, opens a handle scope and
/// bounds the stack for the current thread and stack.
class Lock {
 public:
  explicit Lock(Isolate& iso);
  v8::Isolate* V8() const { return iso_; }

 private:
  v8::Isolate* iso_;
  v8::Locker locker_;
  v8::Isolate::Scope scope_;
  v8::HandleScope handles_;
};

/// The stop switch of one script run (a context's life: setup, body and
/// hooks). `Interrupt` from any thread ends the code running under it and
/// makes every later `Execute` on it fail at once with the reason; it never
/// reaches another run on the same isolate, also when it comes late.
class Run : public std::enable_shared_from_this<Run> {
 public:
  explicit Run(std::shared_ptr<Isolate> iso);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  /// Thread-safe. The first reason wins.
  void Interrupt(std::string reason);
  /// The reason of the first Interrupt, if any.
  std::optional<std::string> Interrupted() const;
  /// Interrupts this run with the context's error text ("context canceled",
  /// "context deadline exceeded") once `c` is done, at once if it is done
  /// already; keep the registration for the run's life.
  [[nodiscard]] context::Registration InterruptOn(const context::Context& c);

  /// Compiles and runs `source` under `origin` in `ctx`, which the caller
  /// has entered with a `Lock` held. Bounded by the interrupt, the heap cap,
  /// the stack bound and `kRunCeiling` on `clk::Default()`. Failures:
  /// the interrupt's reason; "script ran out of memory (heap limit %d MiB)";
  /// the script's exception as text (an Error's "Name: message", a thrown
  /// string as it is).
  global::Result<v8::Local<v8::Value>> Execute(v8::Local<v8::Context> ctx, std::string_view origin,
                                                std::string_view source);

  /// Runs `fn` (which calls into the script: a function, JSON) under the same
  /// bounds as Execute. `fn` returns an empty handle when the script threw.
  global::Result<v8::Local<v8::Value>> Guard(v8::Local<v8::Context> ctx,
                                              const std::function<v8::MaybeLocal<v8::Value>()>& fn);

 private:
  std::shared_ptr<Isolate> iso_;
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
  int depth_ = 0;            // Guard calls in progress (script code calling the host calling script code)
  bool terminated_ = false;  // TerminateExecution was called for this run
};

/// Compiles and runs `source` under `origin` in `ctx` with no bounds of its
/// own: the step `Run::Execute` bounds, for callers that run it inside
/// `Run::Guard` themselves. An empty handle when V8 threw (a source too
/// long for V8 throws a RangeError).
v8::MaybeLocal<v8::Value> CompileAndRun(v8::Local<v8::Context> ctx, std::string_view origin, std::string_view source);

/// A context for scripts on `iso` (the caller holds a `Lock`): the standard
/// built-ins without `WebAssembly`, whose memories V8 allocates outside
/// both the heap and the array buffer cap, so a script cannot reach memory
/// that no cap counts. Empty when V8 could not make the context.
v8::Local<v8::Context> NewScriptContext(v8::Isolate* iso);

/// The text of a caught exception: an Error's "Name: message", anything
/// else converted to a string.
std::string ExceptionText(v8::Isolate* iso, v8::Local<v8::Value> exception);
/// UTF-8 text of a V8 value's string form.
std::string ToText(v8::Isolate* iso, v8::Local<v8::Value> v);
/// A V8 string of `s`; an empty handle only when `s` is too long for V8.
v8::MaybeLocal<v8::String> NewString(v8::Isolate* iso, std::string_view s);

}  // namespace scripting
