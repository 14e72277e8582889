#pragma once
// WebAssembly modules and instances on the program's V8.
//
//   auto mod = wasm::Module::Compile(bytes, {.host_functions = {{.module = "env",
//       .name = "add", .signature = {{ValType::kI64, ValType::kI64}, {ValType::kI64}},
//       .fn = [](wasm::Caller&, std::span<const wasm::Value> a) -> ... }}});
//   auto inst = (*mod)->Instantiate(c);          // its own isolate and memory
//   auto out = (*inst)->Call(c, "run", {wasm::Value{std::int64_t{7}}});
//
// A module is compiled once; each instance runs in an isolate of its own
// that shares the module's machine code, made when the instance is and
// disposed of when it is released. Host functions are given to the
// module and bound into every instance made from it; their signatures are
// checked against the module's imports before anything runs.
//
// A call ends when it returns, traps, a host function fails, or its context
// is done; a call stopped from outside (deadline, cancel, `Close`) leaves the
// instance closed, since the module's state may be half-written. Closing a
// module closes every instance made from it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "scripting/runtime.hpp"
#include "wasm/binary.hpp"
#include "wasm/disk_cache.hpp"

namespace wasm {

/// A value crossing the boundary; the alternative is its type (i32, i64,
/// f32, f64 in that order). i64 travels through V8 as a BigInt, so all 64
/// bits arrive.
using Value = std::variant<std::int32_t, std::int64_t, float, double>;

ValType TypeOf(const Value& v);

/// The payload of a call's error when the module's own code trapped
/// (unreachable, an access out of bounds, a division by zero, ...); the
/// error's text stays V8's ("RuntimeError: unreachable").
struct Trap {
  std::string message;  // the trap alone ("unreachable")
};
bool IsTrap(const global::Error& err);

/// What a host function may do with the instance that called it. Offsets
/// and lengths are checked against the memory's size at the moment of use.
class Caller {
 public:
  /// The bytes [offset, offset+length) of the exported memory "memory".
  global::Result<std::string> Read(std::uint64_t offset, std::uint64_t length) const;
  /// Writes `bytes` at `offset` of the exported memory.
  global::Error Write(std::uint64_t offset, std::string_view bytes) const;
  /// The memory's size in bytes; 0 when the module exports no memory.
  std::uint64_t MemorySize() const;

 private:
  friend class Instance;
  explicit Caller(class Instance* inst) : inst_(inst) {}
  class Instance* inst_;
};

/// A host function's body: the arguments have the import's parameter types;
/// the results must have its result types. A failure ends the wasm call with
/// the failure's text.
using HostCallback = std::function<global::Result<std::vector<Value>>(Caller&, std::span<const Value>)>;

struct HostFunction {
  std::string module;
  std::string name;
  Signature signature;
  HostCallback fn;
};

struct InstanceOptions {
  /// The isolate's JavaScript heap cap (the instance's own glue objects; the
  /// linear memory lies outside it).
  std::size_t heap_limit_bytes = std::size_t{16} << 20;
  /// Take the isolate from the pool of `scripting::Isolate::Fresh` (made
  /// ahead on V8's worker threads, or given back by an earlier instance and
  /// prepared again) and give it back when the instance ends, instead of
  /// making and disposing of one on the caller's thread.
  bool pooled_isolate = false;
};

/// Default cap of a module's memory: 4096 pages of 64 KiB, 256 MiB.
inline constexpr std::uint32_t kDefaultMaxMemoryPages = 4096;

/// How a module is compiled.
struct CompileOptions {
  /// Bound into every instance; each function import of the module must be
  /// here with the same signature.
  std::vector<HostFunction> host_functions;
  /// With a cache, V8 starts from the code stored for the same bytes when
  /// there is usable code, and the code of a fresh compile is stored.
  std::shared_ptr<DiskCache> cache;
  /// The module's memory is capped at this many 64 KiB pages in every
  /// instance.
  std::uint32_t max_memory_pages = kDefaultMaxMemoryPages;
};

class Instance;

class Module : public std::enable_shared_from_this<Module> {
 public:
  /// Compiles `bytes` with V8, after the module reader held them to
  /// `kDefaultLimits` and capped their memories and tables (`Confine`), so
  /// nothing a module declares or grows can make V8 end the process. Fails
  /// with "failed to compile module: %s" (the reader's or V8's text).
  static global::Result<std::shared_ptr<Module>> Compile(std::string_view bytes, CompileOptions o = {});
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const Surface& Exports() const { return surface_; }
  const std::vector<Import>& Imports() const { return surface_.imports; }

  /// A new instance with its own isolate and memory. Every function import
  /// must be among the host functions with the same signature; other
  /// imports (memories, tables, globals) are refused. Runs the module's
  /// start function under `c`. Fails after Close.
  global::Result<std::shared_ptr<Instance>> Instantiate(const context::Context& c,
                                                         const InstanceOptions& o = {});

  /// Closes the module and every instance made from it (a call in progress
  /// on one of them is stopped). Idempotent; thread-safe.
  void Close();
  bool Closed() const;

 private:
  friend class Instance;
  Module() = default;

  Surface surface_;
  std::vector<HostFunction> host_;
  std::unique_ptr<v8::CompiledWasmModule> compiled_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Instance>> instances_;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  /// Calls the exported function `name` with `args`, which must match its
  /// parameter types. One call at a time; a second caller waits. Failures:
  /// "export %q not found", "export %q takes %s, not %s", a trap's text
  /// ("RuntimeError: unreachable"), a host function's failure, the
  /// context's error when `c` ends the call, "instance is closed: %s" once
  /// closed, "instance is busy with a call on this thread" for a host
  /// function that calls into its own instance.
  global::Result<std::vector<Value>> Call(const context::Context& c, std::string_view name,
                                          std::span<const Value> args = {});
  /// Whether the module exports a function `name`.
  bool HasFunction(std::string_view name) const;

  /// Memory access between calls (same checks as `Caller`).
  global::Result<std::string> Read(std::uint64_t offset, std::uint64_t length);
  global::Error Write(std::uint64_t offset, std::string_view bytes);
  std::uint64_t MemorySize();

  /// How many users the instance's isolate has had, this instance included
  /// (more than 1 when the pool gave it a reused isolate); 0 once closed.
  std::uint64_t IsolateUses();

  /// Closes the instance with `reason`, stopping a call in progress; later
  /// calls fail with "instance is closed: <reason>". The first reason wins.
  void Close(std::string reason = "closed by its owner");
  /// The reason it was closed, if it was.
  std::optional<std::string> Closed() const;

 private:
  friend class Module;
  friend class Caller;
  struct Binding {
    Instance* inst;
    const HostFunction* fn;
  };
  Instance() = default;
  global::Error Setup(const context::Context& c);
  // Runs `fn` inside the instance's isolate and context under the run's
  // bounds, with `c` able to stop it; the caller holds call_mu_.
  global::Result<v8::Local<v8::Value>> Guarded(const context::Context& c, v8::Local<v8::Context> ctx,
                                               const std::function<v8::MaybeLocal<v8::Value>()>& fn);
  static void OnHostCall(const v8::FunctionCallbackInfo<v8::Value>& info);
  // The exported memory's bytes; the isolate is locked and entered.
  std::span<std::uint8_t> MemoryBytes();
  void Release();  // drops the V8 state; call_mu_ held, no call running

  std::shared_ptr<Module> module_;
  std::shared_ptr<scripting::Isolate> iso_;
  bool pooled_ = false;  // iso_ goes back to the pool at Release
  std::shared_ptr<scripting::Run> run_;
  v8::Global<v8::Context> ctx_;
  v8::Global<v8::Object> exports_;
  std::vector<std::unique_ptr<Binding>> bindings_;

  // Takes call_mu_ for this thread, or fails when this thread holds it
  // already (a host function calling into its own instance).
  class Entry;
  std::mutex call_mu_;           // one call (or memory access) at a time
  std::atomic<std::thread::id> holder_{};  // the thread holding call_mu_
  mutable std::mutex state_mu_;  // closed_, in_call_
  std::optional<std::string> closed_;
  bool in_call_ = false;
  std::optional<global::Error> host_error_;  // the failure of the host function that ended the call
};

}  // namespace wasm
