#include "wasm/plugin/plugin.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include "global/format.hpp"
#include "wasm/plugin/internal/state.hpp"

namespace wasm::plugin {

namespace {

constexpr std::uint64_t kMaxModuleBytes = std::uint64_t{256} << 20;

global::Result<std::string> ReadModule(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("failed to read module %s: %s", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return global::Errorf("failed to read module %s: read error", path);
  std::string bytes = std::move(out).str();
  if (bytes.size() > kMaxModuleBytes) {
    return global::Errorf("failed to read module %s: larger than %d bytes", path, kMaxModuleBytes);
  }
  return bytes;
}

const Signature kUserSignature{{ValType::kI64}, {ValType::kI64}};

// A user function as the runtime binds it: the argument names the input
// block, the result the answer's block.
class StateBlocks final : public Blocks {
 public:
  explicit StateBlocks(Plugin::State& s) : s_(s) {}
  global::Result<std::string> Read(std::uint64_t offset) const override { return s_.ReadBlock(offset, "input"); }
  global::Result<std::uint64_t> Write(std::string_view bytes) override { return s_.Store(bytes); }

 private:
  Plugin::State& s_;
};

HostFunction BindUser(const UserFunction& u) {
  if (u.raw) {
    auto raw = u.raw;
    return HostFunction{
        .module = std::string(kUserModule),
        .name = u.name,
        .signature = kUserSignature,
        .fn = [raw](Caller&, std::span<const Value> args) -> global::Result<std::vector<Value>> {
          auto* s = Current();
          if (s == nullptr) return global::Error::New("host function called outside a plugin call");
          StateBlocks blocks(*s);
          return std::vector<Value>{Value{raw(s->scope, blocks, std::get<std::int64_t>(args[0]))}};
        }};
  }
  auto fn = u.fn;
  return HostFunction{
      .module = std::string(kUserModule),
      .name = u.name,
      .signature = kUserSignature,
      .fn = [fn, name = u.name](Caller&, std::span<const Value> args) -> global::Result<std::vector<Value>> {
        auto* s = Current();
        if (s == nullptr) return global::Error::New("host function called outside a plugin call");
        auto input = s->ReadBlock(static_cast<std::uint64_t>(std::get<std::int64_t>(args[0])), name);
        if (!input.ok()) return input.error();
        auto out = fn(s->scope, *input);
        if (!out.ok()) return out.error();
        auto off = s->Store(*out);
        if (!off.ok()) return off.error();
        return std::vector<Value>{Value{static_cast<std::int64_t>(*off)}};
      }};
}

}  // namespace

global::Result<std::shared_ptr<CompiledPlugin>> CompiledPlugin::Compile(const Manifest& m, CompileOptions o) {
  std::string bytes = m.wasm_bytes;
  if (bytes.empty()) {
    auto read = ReadModule(m.wasm_path);
    if (!read.ok()) return read.error();
    bytes = std::move(*read);
  }
  auto surface = ReadSurface(bytes);
  if (!surface.ok()) return global::Errorf("failed to compile module: %v", surface.error());

  std::vector<HostFunction> host;
  for (const auto& im : surface->imports) {
    if (im.kind != ExternKind::kFunction) continue;  // the runtime refuses these
    std::optional<HostFunction> fn;
    if (im.module == kKernelModule) {
      fn = KernelFunction(im.name);
    } else if (im.module == kUserModule) {
      for (const auto& u : o.functions) {
        if (u.name == im.name) fn = BindUser(u);
      }
    } else if (im.module == kWasiModule && o.wasi) {
      fn = WasiFunction(im.name, im.signature);
    }
    if (!fn) {
      return global::Errorf("failed to compile module: it imports %s::%s, which the host does not offer", im.module,
                            im.name);
    }
    host.push_back(std::move(*fn));
  }

  auto module = Module::Compile(bytes, {.host_functions = std::move(host),
                                        .cache = o.cache,
                                        .max_memory_pages = o.max_memory_pages});
  if (!module.ok()) return module.error();
  std::shared_ptr<CompiledPlugin> out(new CompiledPlugin());
  out->module_ = *module;
  out->shared_ = std::make_shared<Shared>();
  out->shared_->config = m.config;
  out->shared_->allowed_paths = m.allowed_paths;
  out->shared_->max_block_bytes = o.max_block_bytes;
  out->shared_->log = std::move(o.log);
  return out;
}

CompiledPlugin::~CompiledPlugin() = default;

void CompiledPlugin::Close() { module_->Close(); }
bool CompiledPlugin::Closed() const { return module_->Closed(); }
const Surface& CompiledPlugin::Exports() const { return module_->Exports(); }

global::Result<std::unique_ptr<Plugin>> CompiledPlugin::Instantiate(const context::Context& c,
                                                                     const std::map<std::string, std::string>& config) {
  std::unique_ptr<Plugin> p(new Plugin());
  p->module_ = module_;
  p->state_ = std::make_unique<Plugin::State>();
  p->state_->shared = shared_.get();
  p->state_->config = config;
  p->shared_ = shared_;
  if (auto err = OpenPreopens(*p->state_)) return err;
  {
    // A start function may already call the host.
    CurrentScope scope(p->state_.get());
    p->state_->scope.ctx = c;
    // Plugin instances are made often and live briefly (one use of an app,
    // one test run): their isolates come from the pool and go back to it.
    auto inst = module_->Instantiate(c, {.pooled_isolate = true});
    if (!inst.ok()) {
      // A start function the context stopped keeps the context's error as
      // its cause, as a stopped call does.
      if (auto cerr = c.Err(); cerr && !inst.error().Is(cerr)) {
        return global::Error::WithCause(inst.error().Text(), cerr);
      }
      return inst.error();
    }
    p->inst_ = std::move(*inst);
  }
  if (p->inst_->HasFunction("_initialize")) {
    auto r = p->Call(c, "_initialize", "");
    if (r.error) return global::Errorf("failed to initialize plugin: %w", r.error);
  }
  return p;
}

Plugin::~Plugin() {
  if (inst_) inst_->Close("plugin closed");
}

bool Plugin::FunctionExists(std::string_view name) const { return inst_->HasFunction(name); }

void Plugin::Close() { inst_->Close("plugin closed"); }

CallResult Plugin::Call(const context::Context& c, std::string_view name, std::string_view input) {
  return Call(c, name, input, c);
}

CallResult Plugin::Call(const context::Context& c, std::string_view name, std::string_view input,
                        const context::Context& host) {
  std::lock_guard lock(mu_);
  CallResult out;
  State& s = *state_;
  s.Reset();
  s.error.reset();
  s.exit_code.reset();
  auto in = s.Store(input);
  if (!in.ok()) {
    out.error = in.error();
    return out;
  }
  s.input_off = *in;
  s.input_len = input.size();
  s.scope.ctx = host;

  global::Result<std::vector<Value>> r = std::vector<Value>{};
  {
    CurrentScope scope(&s);
    r = inst_->Call(c, name);
  }
  s.FlushStreams();
  s.scope.ctx = context::Background();

  if (s.output) {
    const auto [off, len] = *s.output;
    // The block may have been freed or reused after output_set.
    if (!s.Check(off, len, "output")) {
      out.output.assign(reinterpret_cast<const char*>(s.mem.data()) + (off - State::kBase), len);
    }
  }
  if (s.exit_code && !r.ok() && r.error().Is(kProcExit)) {
    out.exit_code = *s.exit_code;
    r = std::vector<Value>{};
  }
  if (r.ok() && !r->empty()) out.exit_code = static_cast<std::uint32_t>(std::get<std::int32_t>((*r)[0]));
  if (s.error) {
    out.error = global::Error::New(*s.error);
  } else if (const auto* trap = r.ok() ? nullptr : r.error().As<Trap>()) {
    // A trap may leave the module's memory half-updated: its callers read
    // "wasm error:" as an instance that must be rebuilt.
    out.error = global::Error::WithCause(global::Sprintf("wasm error: %s", trap->message), r.error());
  } else if (!r.ok()) {
    // A call the context ended keeps the context's error as its cause; so
    // does a host function that failed because its context ended.
    auto cerr = c.Err();
    if (!cerr) cerr = host.Err();
    if (cerr && !r.error().Is(cerr)) {
      out.error = global::Error::WithCause(r.error().Text(), cerr);
    } else {
      out.error = r.error();
    }
  }
  // The block memory of a finished call is not kept.
  s.Reset();
  return out;
}

}  // namespace wasm::plugin
