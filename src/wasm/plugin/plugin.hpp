#pragma once
// The plugin layer over the WebAssembly runtime: our own host for modules
// written to the Extism plugin ABI.
//
//   auto compiled = wasm::plugin::CompiledPlugin::Compile(
//       {.wasm_path = path, .allowed_paths = {{"/srv/p/data", "/data"}}},
//       {.functions = {{.name = "shout", .fn = ...}}});
//   auto p = (*compiled)->Instantiate(c);
//   auto r = (*p)->Call(c, "handle_command", R"({"name":"ping"})");
//   // r.exit_code, r.output, r.error
//
// A plugin reads its input, writes its output and records an error through
// the kernel functions of "extism:host/env", which work on blocks of a
// host-side memory: every offset and length a plugin passes is checked
// against that memory and its table of live blocks. Host functions of the
// caller are imported from "extism:host/user" as (i64) -> (i64): the
// argument is the offset of an input block, the result that of an output
// block. WASI preview 1 is served by a subset of our own: standard output
// and error go to the log, clocks and random bytes, `proc_exit` ends the
// call with its code, and the allowed directories are mounted read-write
// with every path opened beneath its mount. The runtime's own HTTP function
// refuses every request.
//
// An instance runs `_initialize` once when it is made, then serves one
// export call at a time. Calls honour their context's deadline and
// cancellation; a call that was stopped leaves the instance closed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "wasm/disk_cache.hpp"
#include "wasm/runtime.hpp"

namespace wasm::plugin {

/// The module namespaces of the ABI.
inline constexpr std::string_view kKernelModule = "extism:host/env";
inline constexpr std::string_view kUserModule = "extism:host/user";
inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";

/// What to compile and what the plugin may reach.
struct Manifest {
  /// The module file; `wasm_bytes` instead when not empty.
  std::string wasm_path;
  std::string wasm_bytes;
  /// Host directory -> guest path (absolute, "/data"), mounted read-write.
  std::map<std::string, std::string> allowed_paths;
  /// Values the plugin reads with config_get.
  std::map<std::string, std::string> config;
};

/// Where a call's host function is running: the call's context.
struct CallScope {
  context::Context ctx;
};

/// The block memory of the call a raw host function serves.
class Blocks {
 public:
  virtual ~Blocks() = default;
  /// The bytes of the live block at `offset`.
  virtual global::Result<std::string> Read(std::uint64_t offset) const = 0;
  /// A new block holding `bytes`; its offset.
  virtual global::Result<std::uint64_t> Write(std::string_view bytes) = 0;
};

/// A host function's body that sees the plain i64 argument and chooses the
/// plain i64 result itself; it never ends the call.
using RawUserFn = std::function<std::int64_t(const CallScope&, Blocks&, std::int64_t arg)>;

/// A host function under "extism:host/user". It receives the bytes of the
/// plugin's input block and returns the bytes of its answer; a failure ends
/// the plugin's call with the failure's text. With `raw` set, `fn` is not
/// used: `raw` gets the argument as it came and its result goes back as it is.
struct UserFunction {
  std::string name;
  std::function<global::Result<std::string>(const CallScope&, std::string_view input)> fn;
  RawUserFn raw;
};

/// Log lines of a plugin (its log_* calls, its standard output and error).
/// `level` is "trace", "debug", "info", "warn" or "error"; the default sink
/// writes to the program's logger.
using LogSink = std::function<void(std::string_view level, std::string_view line)>;

struct CompileOptions {
  std::vector<UserFunction> functions;
  std::shared_ptr<DiskCache> cache;
  /// Serve the WASI subset (an import of a WASI function without it is refused).
  bool wasi = true;
  /// The module's linear memory cap, in 64 KiB pages.
  std::uint32_t max_memory_pages = kDefaultMaxMemoryPages;
  /// The cap of the host-side block memory of one instance.
  std::uint64_t max_block_bytes = std::uint64_t{64} << 20;
  LogSink log;
};

/// The outcome of one export call.
struct CallResult {
  /// The export's i32 result (0 for an export without one); the code of
  /// `proc_exit` when the plugin called it.
  std::uint32_t exit_code = 0;
  std::string output;
  /// Set when the plugin recorded an error text (the error reads that
  /// text), when it trapped, when a host function failed, when the context
  /// ended the call, when the export does not exist or the instance is closed.
  /// A trap reads "wasm error: <what>" ("wasm error: unreachable") and keeps
  /// the runtime's error (IsTrap) as its cause.
  global::Error error;
};

class Plugin;
struct Shared;

/// A compiled module with its host functions; instances share its code.
class CompiledPlugin {
 public:
  /// Reads and compiles the module. Each import must be a kernel function,
  /// one of `o.functions` or (with `o.wasi`) a WASI function; WASI functions
  /// outside the subset answer ENOSYS. Fails with "failed to read module
  /// %s: %v" or the runtime's compile failure.
  static global::Result<std::shared_ptr<CompiledPlugin>> Compile(const Manifest& m, CompileOptions o = {});
  ~CompiledPlugin();

  /// A new instance with its own memory; runs `_initialize` once.
  /// Per-instance configuration values are added to the manifest's.
  global::Result<std::unique_ptr<Plugin>> Instantiate(const context::Context& c,
                                                      const std::map<std::string, std::string>& config = {});
  /// Closes the module and every instance made from it.
  void Close();
  bool Closed() const;
  const Surface& Exports() const;

 private:
  CompiledPlugin() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Module> module_;
};

class Plugin {
 public:
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  /// Calls export `name` (signature () -> i32 or () -> ()) with `input`.
  /// Thread-safe; calls run one at a time.
  CallResult Call(const context::Context& c, std::string_view name, std::string_view input);
  /// The same call, with the host functions it makes running under `host`
  /// instead of `c`: when `host` ends, the host call waiting in it (an
  /// outbound limit, an HTTP exchange, a sleep) fails and the module's code
  /// goes on, while the end of `c` stops the code and closes the instance.
  CallResult Call(const context::Context& c, std::string_view name, std::string_view input,
                  const context::Context& host);
  bool FunctionExists(std::string_view name) const;
  /// Closes the instance; later calls fail with "instance is closed: %s".
  void Close();

  struct State;

 private:
  friend class CompiledPlugin;
  Plugin() = default;
  std::shared_ptr<Module> module_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Instance> inst_;
  std::unique_ptr<State> state_;
  std::mutex mu_;
};

}  // namespace wasm::plugin
