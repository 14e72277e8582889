#pragma once
// The per-instance state that the kernel and WASI functions work on. A host
// function finds the state of the call running on its thread through
// `Current()`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined.hpp"
#include "global/error.hpp"
#include "wasm/plugin/plugin.hpp"

namespace wasm::plugin {

/// What every instance of one compiled plugin shares.
struct Shared {
  std::map<std::string, std::string> config;
  std::map<std::string, std::string> allowed_paths;  // host -> guest
  std::uint64_t max_block_bytes = 0;
  LogSink log;
};

struct Plugin::State {
  const Shared* shared = nullptr;
  std::map<std::string, std::string> config;
  CallScope scope;

  // The block memory. Offsets are the index into `mem` plus kBase, so 0
  // never names a block.
  static constexpr std::uint64_t kBase = 1;
  struct Block {
    std::uint64_t len = 0;
    std::uint64_t cap = 0;
    bool live = true;
  };
  std::vector<std::uint8_t> mem;
  std::map<std::uint64_t, Block> blocks;  // start offset -> block
  std::size_t freed = 0;                   // blocks that are not live
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << 20;

  std::uint64_t input_off = 0;
  std::uint64_t input_len = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> output;  // offset, length
  std::optional<std::string> error;
  std::optional<std::uint32_t> exit_code;

  std::map<std::string, std::string> vars;
  std::uint64_t vars_bytes = 0;

  // WASI descriptors: 0-2 are the standard streams, preopens follow.
  struct Fd {
    files::UniqueFd host;
    std::string guest;  // preopens: the guest path
    bool preopen = false;
    bool directory = false;
  };
  std::map<std::int32_t, Fd> fds;
  std::string out_line;
  std::string err_line;

  /// Empties the block memory (the start of every call).
  void Reset();
  /// A new block of `n` bytes; 0 when the memory cap refuses it.
  std::uint64_t Alloc(std::uint64_t n);
  /// The live block that starts at `off`, or null.
  Block* BlockAt(std::uint64_t off);
  /// Checks that [off, off+n) lies inside one live block.
  global::Error Check(std::uint64_t off, std::uint64_t n, std::string_view what) const;
  /// The bytes of the live block that starts at `off`.
  global::Result<std::string> ReadBlock(std::uint64_t off, std::string_view what) const;
  /// A new block holding `bytes`.
  global::Result<std::uint64_t> Store(std::string_view bytes);

  void Log(std::string_view level, std::string_view line) const;
  /// Buffers standard output or error and logs complete lines.
  void Stream(std::string& buf, std::string_view level, std::string_view bytes);
  void FlushStreams();
};

/// The state of the call running on this thread, or null.
Plugin::State* Current();

/// Makes `s` the current state of this thread while it lives.
class CurrentScope {
 public:
  explicit CurrentScope(Plugin::State* s);
  ~CurrentScope();
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Plugin::State* prev_;
};

/// The failure a host function returns to end the call after proc_exit.
extern const global::Error kProcExit;

/// The host function of a kernel import, if `name` is one.
std::optional<HostFunction> KernelFunction(std::string_view name);
/// The host function of a WASI import: ours, or one that answers ENOSYS
/// for functions outside the subset. Null when the import's signature does
/// not allow an errno answer.
std::optional<HostFunction> WasiFunction(std::string_view name, const Signature& imported);
/// Opens the preopens of `shared` into the state's descriptor table.
global::Error OpenPreopens(Plugin::State& s);

}  // namespace wasm::plugin
