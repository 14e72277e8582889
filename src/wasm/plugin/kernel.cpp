// The kernel functions of "extism:host/env" on the host-side block memory.

#include <algorithm>
#include <cstring>

#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "wasm/internal/log.hpp"
#include "wasm/plugin/internal/state.hpp"

namespace wasm::plugin {
namespace {

thread_local Plugin::State* tls_current = nullptr;

constexpr std::uint64_t kMaxVarBytes = std::uint64_t{1} << 20;
constexpr std::size_t kMaxLogLine = std::size_t{64} << 10;

using Args = std::span<const Value>;
using Out = global::Result<std::vector<Value>>;

std::uint64_t U64(const Value& v) { return static_cast<std::uint64_t>(std::get<std::int64_t>(v)); }
Value I64(std::uint64_t v) { return Value{static_cast<std::int64_t>(v)}; }
Value I32(std::uint32_t v) { return Value{static_cast<std::int32_t>(v)}; }

const Signature kVoidToI64{{}, {ValType::kI64}};
const Signature kI64ToI64{{ValType::kI64}, {ValType::kI64}};
const Signature kI64ToI32{{ValType::kI64}, {ValType::kI32}};
const Signature kI64ToVoid{{ValType::kI64}, {}};
const Signature kI64I64ToVoid{{ValType::kI64, ValType::kI64}, {}};
const Signature kI64I64ToI64{{ValType::kI64, ValType::kI64}, {ValType::kI64}};
const Signature kI64I32ToVoid{{ValType::kI64, ValType::kI32}, {}};
const Signature kVoidToI32{{}, {ValType::kI32}};
const Signature kVoidToVoid{{}, {}};

using Body = Out (*)(Plugin::State&, Args);

struct Entry {
  std::string_view name;
  const Signature* sig;
  Body body;
};

Out None() { return std::vector<Value>{}; }

Out LogAt(Plugin::State& s, Args a, std::string_view level) {
  auto text = s.ReadBlock(U64(a[0]), "log");
  if (!text.ok()) return text.error();
  s.Log(level, *text);
  return None();
}

const Entry kKernel[] = {
    {"input_length", &kVoidToI64, [](Plugin::State& s, Args) -> Out { return std::vector{I64(s.input_len)}; }},
    {"input_offset", &kVoidToI64, [](Plugin::State& s, Args) -> Out { return std::vector{I64(s.input_off)}; }},
    {"input_load_u8", &kI64ToI32,
     [](Plugin::State& s, Args a) -> Out {
       const auto i = U64(a[0]);
       if (i >= s.input_len) return global::Errorf("input_load_u8: offset %d is past the input's %d bytes", i, s.input_len);
       return std::vector{I32(s.mem[s.input_off - Plugin::State::kBase + i])};
     }},
    {"input_load_u64", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       const auto i = U64(a[0]);
       if (i > s.input_len || s.input_len - i < 8) {
         return global::Errorf("input_load_u64: offset %d is past the input's %d bytes", i, s.input_len);
       }
       std::uint64_t v = 0;
       std::memcpy(&v, s.mem.data() + (s.input_off - Plugin::State::kBase + i), 8);
       return std::vector{I64(v)};
     }},
    {"length", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       auto* b = s.BlockAt(U64(a[0]));
       return std::vector{I64(b != nullptr ? b->len : 0)};
     }},
    {"length_unsafe", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       auto* b = s.BlockAt(U64(a[0]));
       return std::vector{I64(b != nullptr ? b->len : 0)};
     }},
    {"alloc", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = s.Alloc(U64(a[0]));
       if (off == 0) {
         return global::Errorf("alloc: %d bytes do not fit the block memory of %d bytes", U64(a[0]),
                               s.shared->max_block_bytes);
       }
       return std::vector{I64(off)};
     }},
    {"free", &kI64ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       if (auto* b = s.BlockAt(U64(a[0]))) {
         b->live = false;
         ++s.freed;
       }
       return None();
     }},
    {"reset", &kVoidToVoid,
     [](Plugin::State& s, Args) -> Out {
       // The input stays readable: only the plugin's own blocks go.
       std::string input(reinterpret_cast<const char*>(s.mem.data()) + (s.input_off - Plugin::State::kBase), s.input_len);
       s.Reset();
       auto off = s.Store(input);
       if (!off.ok()) return off.error();
       s.input_off = *off;
       return None();
     }},
    {"load_u8", &kI64ToI32,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       if (auto err = s.Check(off, 1, "load_u8")) return err;
       return std::vector{I32(s.mem[off - Plugin::State::kBase])};
     }},
    {"load_u64", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       if (auto err = s.Check(off, 8, "load_u64")) return err;
       std::uint64_t v = 0;
       std::memcpy(&v, s.mem.data() + (off - Plugin::State::kBase), 8);
       return std::vector{I64(v)};
     }},
    {"store_u8", &kI64I32ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       if (auto err = s.Check(off, 1, "store_u8")) return err;
       s.mem[off - Plugin::State::kBase] = static_cast<std::uint8_t>(std::get<std::int32_t>(a[1]));
       return None();
     }},
    {"store_u64", &kI64I64ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       if (auto err = s.Check(off, 8, "store_u64")) return err;
       const std::uint64_t v = U64(a[1]);
       std::memcpy(s.mem.data() + (off - Plugin::State::kBase), &v, 8);
       return None();
     }},
    {"output_set", &kI64I64ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       const auto len = U64(a[1]);
       if (auto err = s.Check(off, len, "output_set")) return err;
       s.output.emplace(off, len);
       return None();
     }},
    {"error_set", &kI64ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       const auto off = U64(a[0]);
       if (off == 0) {
         s.error.reset();
         return None();
       }
       auto text = s.ReadBlock(off, "error_set");
       if (!text.ok()) return text.error();
       s.error = std::move(*text);
       return None();
     }},
    {"config_get", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       auto key = s.ReadBlock(U64(a[0]), "config_get");
       if (!key.ok()) return key.error();
       const std::string* v = nullptr;
       if (auto it = s.config.find(*key); it != s.config.end()) {
         v = &it->second;
       } else if (auto it2 = s.shared->config.find(*key); it2 != s.shared->config.end()) {
         v = &it2->second;
       }
       if (v == nullptr) return std::vector{I64(0)};
       auto off = s.Store(*v);
       if (!off.ok()) return off.error();
       return std::vector{I64(*off)};
     }},
    {"var_get", &kI64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       auto key = s.ReadBlock(U64(a[0]), "var_get");
       if (!key.ok()) return key.error();
       auto it = s.vars.find(*key);
       if (it == s.vars.end()) return std::vector{I64(0)};
       auto off = s.Store(it->second);
       if (!off.ok()) return off.error();
       return std::vector{I64(*off)};
     }},
    {"var_set", &kI64I64ToVoid,
     [](Plugin::State& s, Args a) -> Out {
       auto key = s.ReadBlock(U64(a[0]), "var_set");
       if (!key.ok()) return key.error();
       if (auto it = s.vars.find(*key); it != s.vars.end()) {
         s.vars_bytes -= it->first.size() + it->second.size();
         s.vars.erase(it);
       }
       if (U64(a[1]) == 0) return None();
       auto value = s.ReadBlock(U64(a[1]), "var_set");
       if (!value.ok()) return value.error();
       if (s.vars_bytes + key->size() + value->size() > kMaxVarBytes) {
         return global::Errorf("var_set: variables exceed their limit of %d bytes", kMaxVarBytes);
       }
       s.vars_bytes += key->size() + value->size();
       s.vars.emplace(std::move(*key), std::move(*value));
       return None();
     }},
    {"http_request", &kI64I64ToI64,
     [](Plugin::State& s, Args a) -> Out {
       // No host is allowed: plugins reach the network only through the
       // host functions their callers give them. The refusal is logged and
       // the plugin gets no response block, as other hosts of the ABI do.
       auto req = s.ReadBlock(U64(a[0]), "http_request");
       if (!req.ok()) return req.error();
       std::string url = "?";
       if (auto j = json::Parse(*req); j.ok() && j->is_object() && j->contains("url") && (*j)["url"].is_string()) {
         url = (*j)["url"].get<std::string>();
       }
       s.Log("warn", global::Sprintf("HTTP request to %q is not allowed", url));
       return std::vector{I64(0)};
     }},
    {"http_status_code", &kVoidToI32, [](Plugin::State&, Args) -> Out { return std::vector{I32(0)}; }},
    {"http_headers", &kVoidToI64, [](Plugin::State&, Args) -> Out { return std::vector{I64(0)}; }},
    {"get_log_level", &kVoidToI32, [](Plugin::State&, Args) -> Out { return std::vector{I32(2)}; }},
    {"log_trace", &kI64ToVoid, [](Plugin::State& s, Args a) { return LogAt(s, a, "trace"); }},
    {"log_debug", &kI64ToVoid, [](Plugin::State& s, Args a) { return LogAt(s, a, "debug"); }},
    {"log_info", &kI64ToVoid, [](Plugin::State& s, Args a) { return LogAt(s, a, "info"); }},
    {"log_warn", &kI64ToVoid, [](Plugin::State& s, Args a) { return LogAt(s, a, "warn"); }},
    {"log_error", &kI64ToVoid, [](Plugin::State& s, Args a) { return LogAt(s, a, "error"); }},
};

}  // namespace

const global::Error kProcExit = global::Error::New("plugin called proc_exit");

Plugin::State* Current() { return tls_current; }

CurrentScope::CurrentScope(Plugin::State* s) : prev_(tls_current) { tls_current = s; }
CurrentScope::~CurrentScope() { tls_current = prev_; }

void Plugin::State::Reset() {
  blocks.clear();
  freed = 0;
  mem.clear();
  // A call that used much memory does not keep it for the next ones.
  if (mem.capacity() > (std::size_t{1} << 20)) mem.shrink_to_fit();
  input_off = 0;
  input_len = 0;
  output.reset();
}

std::uint64_t Plugin::State::Alloc(std::uint64_t n) {
  const std::uint64_t cap = std::max<std::uint64_t>(n, 1);
  // A freed block that is large enough is used again.
  for (auto it = blocks.begin(); freed > 0 && it != blocks.end(); ++it) {
    auto& [start, b] = *it;
    if (!b.live && b.cap >= cap) {
      b.live = true;
      --freed;
      b.len = n;
      std::fill_n(mem.begin() + static_cast<std::ptrdiff_t>(start - kBase), b.cap, std::uint8_t{0});
      return start;
    }
  }
  const std::uint64_t used = mem.size();
  if (blocks.size() >= kMaxBlocks) return 0;
  if (cap > shared->max_block_bytes || used > shared->max_block_bytes - cap) return 0;
  mem.resize(used + cap);
  const std::uint64_t start = used + kBase;
  blocks.emplace(start, Block{.len = n, .cap = cap, .live = true});
  return start;
}

Plugin::State::Block* Plugin::State::BlockAt(std::uint64_t off) {
  auto it = blocks.find(off);
  if (it == blocks.end() || !it->second.live) return nullptr;
  return &it->second;
}

global::Error Plugin::State::Check(std::uint64_t off, std::uint64_t n, std::string_view what) const {
  auto it = blocks.upper_bound(off);
  if (it != blocks.begin()) {
    --it;
    const auto& [start, b] = *it;
    if (b.live && off >= start && n <= b.len && off - start <= b.len - n) return {};
  }
  return global::Errorf("%s: offset %d and length %d are outside every block", what, off, n);
}

global::Result<std::string> Plugin::State::ReadBlock(std::uint64_t off, std::string_view what) const {
  auto it = blocks.find(off);
  if (it == blocks.end() || !it->second.live) return global::Errorf("%s: no block at offset %d", what, off);
  return std::string(reinterpret_cast<const char*>(mem.data()) + (off - kBase), it->second.len);
}

global::Result<std::uint64_t> Plugin::State::Store(std::string_view bytes) {
  const std::uint64_t off = Alloc(bytes.size());
  if (off == 0) return global::Errorf("block memory is full (%d bytes)", shared->max_block_bytes);
  std::copy(bytes.begin(), bytes.end(), mem.begin() + static_cast<std::ptrdiff_t>(off - kBase));
  return off;
}

void Plugin::State::Log(std::string_view level, std::string_view line) const {
  if (shared->log) {
    shared->log(level, line);
    return;
  }
  const auto& l = wasm::Log();
  if (level == "error") {
    l.Errorf("%s", line);
  } else if (level == "warn") {
    l.Warnf("%s", line);
  } else if (level == "info") {
    l.Infof("%s", line);
  } else {
    l.Debugf("%s", line);
  }
}

void Plugin::State::Stream(std::string& buf, std::string_view level, std::string_view bytes) {
  for (char ch : bytes) {
    if (ch == '\n' || buf.size() >= kMaxLogLine) {
      Log(level, buf);
      buf.clear();
      if (ch == '\n') continue;
    }
    buf.push_back(ch);
  }
}

void Plugin::State::FlushStreams() {
  if (!out_line.empty()) Log("info", std::exchange(out_line, {}));
  if (!err_line.empty()) Log("error", std::exchange(err_line, {}));
}

std::optional<HostFunction> KernelFunction(std::string_view name) {
  for (const auto& e : kKernel) {
    if (e.name != name) continue;
    Body body = e.body;
    return HostFunction{
        .module = std::string(kKernelModule),
        .name = std::string(name),
        .signature = *e.sig,
        .fn = [body](Caller&, std::span<const Value> args) -> Out {
          auto* s = Current();
          if (s == nullptr) return global::Error::New("kernel function called outside a plugin call");
          return body(*s, args);
        }};
  }
  return std::nullopt;
}

}  // namespace wasm::plugin
