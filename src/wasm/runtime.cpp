#include "wasm/runtime.hpp"

#include <v8-wasm.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace wasm {
namespace {

std::string TypesText(std::span<const Value> vs) {
  Signature s;
  for (const auto& v : vs) s.params.push_back(TypeOf(v));
  auto text = SignatureText(s);
  return text.substr(0, text.find(" -> "));
}

std::string ParamsText(const Signature& s) {
  auto text = SignatureText(s);
  return text.substr(0, text.find(" -> "));
}

v8::Local<v8::Value> ToV8(v8::Isolate* iso, const Value& v) {
  switch (v.index()) {
    case 0: return v8::Integer::New(iso, std::get<std::int32_t>(v));
    case 1: return v8::BigInt::New(iso, std::get<std::int64_t>(v));
    case 2: return v8::Number::New(iso, std::get<float>(v));
    default: return v8::Number::New(iso, std::get<double>(v));
  }
}

// The wasm value of `v` as type `t`; V8 has converted it already when it
// comes out of wasm, so only a host's own mistakes fail here.
bool FromV8(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType t, Value& out) {
  switch (t) {
    case ValType::kI32: {
      std::int32_t x = 0;
      if (!v->IsNumber() || !v->Int32Value(ctx).To(&x)) return false;
      out = x;
      return true;
    }
    case ValType::kI64: {
      if (!v->IsBigInt()) return false;
      out = v.As<v8::BigInt>()->Int64Value();
      return true;
    }
    case ValType::kF32:
    case ValType::kF64: {
      double x = 0;
      if (!v->IsNumber() || !v->NumberValue(ctx).To(&x)) return false;
      if (t == ValType::kF32) {
        out = static_cast<float>(x);
      } else {
        out = x;
      }
      return true;
    }
    case ValType::kOther: break;
  }
  return false;
}

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  v8::Local<v8::String> out;
  if (!scripting::NewString(iso, s).ToLocal(&out)) return v8::String::Empty(iso);
  return out;
}

const Export* FindFunction(const Surface& s, std::string_view name) {
  for (const auto& e : s.exports) {
    if (e.kind == ExternKind::kFunction && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

ValType TypeOf(const Value& v) {
  static constexpr ValType kTypes[] = {ValType::kI32, ValType::kI64, ValType::kF32, ValType::kF64};
  return kTypes[v.index()];
}

bool IsTrap(const global::Error& err) { return err.As<Trap>() != nullptr; }

namespace {
// The message of `exception` when it is a WebAssembly.RuntimeError of
// `ctx`, else nothing. The module's code cannot reach the context's
// globals, so the class found there is the engine's own.
std::optional<std::string> TrapMessage(v8::Local<v8::Context> ctx, v8::Local<v8::Value> exception) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::TryCatch inner(iso);
  v8::Local<v8::Value> wa, cls, message;
  if (exception.IsEmpty() || !exception->IsObject()) return std::nullopt;
  if (!ctx->Global()->Get(ctx, Str(iso, "WebAssembly")).ToLocal(&wa) || !wa->IsObject()) return std::nullopt;
  if (!wa.As<v8::Object>()->Get(ctx, Str(iso, "RuntimeError")).ToLocal(&cls) || !cls->IsFunction()) {
    return std::nullopt;
  }
  if (!exception->InstanceOf(ctx, cls.As<v8::Object>()).FromMaybe(false)) return std::nullopt;
  if (!exception.As<v8::Object>()->Get(ctx, Str(iso, "message")).ToLocal(&message)) return std::string();
  return scripting::ToText(iso, message);
}
}  // namespace

// ---- Module ----

namespace {

// One streaming compile: the module's bytes and the stored code offered to
// V8, and whether V8 took that code.
struct StreamingJob {
  std::string_view bytes;
  std::optional<std::string> stored;
  bool took_stored = false;
};

// Called by V8 inside WebAssembly.compileStreaming; the source argument is
// the job.
void OnStreaming(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  auto streaming = v8::WasmStreaming::Unpack(iso, info.Data());
  if (info.Length() < 1 || !info[0]->IsExternal()) {
    streaming->Abort(v8::Exception::TypeError(Str(iso, "no module bytes")));
    return;
  }
  auto* job = static_cast<StreamingJob*>(info[0].As<v8::External>()->Value());
  if (job->stored) {
    job->took_stored = streaming->SetCompiledModuleBytes(reinterpret_cast<const std::uint8_t*>(job->stored->data()),
                                                         job->stored->size());
  }
  streaming->OnBytesReceived(reinterpret_cast<const std::uint8_t*>(job->bytes.data()), job->bytes.size());
  streaming->Finish(job->took_stored);
}

// Compiles through WebAssembly.compileStreaming, the only way V8 reads
// stored code back. The isolate was given OnStreaming before `ctx` was made.
v8::MaybeLocal<v8::WasmModuleObject> CompileStreaming(v8::Isolate* iso, v8::Local<v8::Context> ctx, StreamingJob& job,
                                                       std::string& failure) {
  v8::Local<v8::Value> wa, fn, promise_value;
  if (!ctx->Global()->Get(ctx, Str(iso, "WebAssembly")).ToLocal(&wa) || !wa->IsObject() ||
      !wa.As<v8::Object>()->Get(ctx, Str(iso, "compileStreaming")).ToLocal(&fn) || !fn->IsFunction()) {
    failure = "streaming compile is not available";
    return {};
  }
  v8::Local<v8::Value> argv[] = {v8::External::New(iso, &job)};
  if (!fn.As<v8::Function>()->Call(ctx, wa, 1, argv).ToLocal(&promise_value) || !promise_value->IsPromise()) {
    failure = "streaming compile did not start";
    return {};
  }
  auto promise = promise_value.As<v8::Promise>();
  // V8 finishes the compile on its worker threads and settles the promise
  // from a task it posts to this isolate.
  const auto give_up = std::chrono::steady_clock::now() + scripting::kRunCeiling;
  while (promise->State() == v8::Promise::kPending) {
    if (!scripting::PumpMessageLoop(iso)) {
      if (std::chrono::steady_clock::now() > give_up) {
        failure = "streaming compile did not finish";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (promise->State() == v8::Promise::kRejected) {
    failure = scripting::ExceptionText(iso, promise->Result());
    return {};
  }
  auto result = promise->Result();
  if (!result->IsWasmModuleObject()) {
    failure = "streaming compile gave no module";
    return {};
  }
  return result.As<v8::WasmModuleObject>();
}

}  // namespace

global::Result<std::shared_ptr<Module>> Module::Compile(std::string_view bytes, CompileOptions o) {
  const std::shared_ptr<DiskCache>& cache = o.cache;
  auto surface = ReadSurface(bytes);
  if (!surface.ok()) return global::Errorf("failed to compile module: %v", surface.error());
  // What V8 compiles (and the disk cache keys on) is the module within the
  // limits, its memories and tables capped.
  auto capped = Confine(bytes, o.max_memory_pages);
  if (!capped.ok()) return global::Errorf("failed to compile module: %v", capped.error());
  bytes = *capped;
  // Compiling needs an isolate; the machine code outlives it and is shared
  // by the isolates of the instances.
  auto iso = scripting::Isolate::New();
  if (!iso.ok()) return global::Errorf("failed to compile module: %v", iso.error());
  std::shared_ptr<Module> out(new Module());
  {
    scripting::Lock lock(**iso);
    v8::Isolate* v8iso = lock.V8();
    if (cache) v8iso->SetWasmStreamingCallback(&OnStreaming);
    auto ctx = v8::Context::New(v8iso);
    v8::Context::Scope in(ctx);
    v8::TryCatch try_catch(v8iso);
    v8::Local<v8::WasmModuleObject> mod;
    if (cache) {
      const std::string sha = crypto::Sha256(bytes);
      StreamingJob job{.bytes = bytes, .stored = cache->Load(sha)};
      std::string failure;
      if (!CompileStreaming(v8iso, ctx, job, failure).ToLocal(&mod)) {
        return global::Errorf("failed to compile module: %s", failure);
      }
      cache->Count(job.took_stored);
      out->compiled_ = std::make_unique<v8::CompiledWasmModule>(mod->GetCompiledModule());
      if (!job.took_stored) {
        // A store that fails costs the next start a compile, nothing more.
        auto code = out->compiled_->Serialize();
        if (code.size > 0) {
          (void)cache->Store(sha, std::string_view(reinterpret_cast<const char*>(code.buffer.get()), code.size));
        }
      }
    } else {
      const v8::MemorySpan<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                    bytes.size());
      if (!v8::WasmModuleObject::Compile(v8iso, span).ToLocal(&mod)) {
        std::string text = try_catch.HasCaught() ? scripting::ExceptionText(v8iso, try_catch.Exception())
                                                 : std::string("compile failed");
        return global::Errorf("failed to compile module: %s", text);
      }
      out->compiled_ = std::make_unique<v8::CompiledWasmModule>(mod->GetCompiledModule());
    }
  }
  out->surface_ = std::move(*surface);
  out->host_ = std::move(o.host_functions);
  return out;
}

Module::~Module() = default;

bool Module::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Module::Close() {
  std::vector<std::weak_ptr<Instance>> instances;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    instances.swap(instances_);
  }
  for (auto& weak : instances) {
    if (auto inst = weak.lock()) inst->Close("module is closed");
  }
}

global::Result<std::shared_ptr<Instance>> Module::Instantiate(const context::Context& c,
                                                               const InstanceOptions& o) {
  for (const auto& im : surface_.imports) {
    if (im.kind != ExternKind::kFunction) {
      return global::Errorf("failed to instantiate module: import %s::%s is not a function", im.module, im.name);
    }
    auto host = std::find_if(host_.begin(), host_.end(),
                             [&](const HostFunction& h) { return h.module == im.module && h.name == im.name; });
    if (host == host_.end()) {
      return global::Errorf("failed to instantiate module: unknown import %s::%s", im.module, im.name);
    }
    if (host->signature != im.signature) {
      return global::Errorf("failed to instantiate module: import %s::%s has type %s, the host function %s",
                            im.module, im.name, SignatureText(im.signature), SignatureText(host->signature));
    }
  }
  // An isolate of its own: made here, or from the pool. Pooled isolates
  // once crashed the served program in compiled code on the second instance
  // of a cached module; that was WebAssembly code memory guarded by memory
  // protection keys, whose rights are per thread (`scripting::kV8Flags`).
  const scripting::IsolateOptions io{.heap_limit_bytes = o.heap_limit_bytes};
  auto iso = o.pooled_isolate ? scripting::Isolate::Fresh(io) : scripting::Isolate::New(io);
  if (!iso.ok()) return global::Errorf("failed to instantiate module: %v", iso.error());

  std::shared_ptr<Instance> inst(new Instance());
  inst->module_ = shared_from_this();
  inst->iso_ = *iso;
  inst->pooled_ = o.pooled_isolate;
  inst->run_ = std::make_shared<scripting::Run>(inst->iso_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return global::Error::New("failed to instantiate module: module is closed");
    std::erase_if(instances_, [](const std::weak_ptr<Instance>& w) { return w.expired(); });
    instances_.push_back(inst);
  }
  if (auto err = inst->Setup(c)) return global::Errorf("failed to instantiate module: %v", err);
  return inst;
}

// ---- Instance ----

class Instance::Entry {
 public:
  explicit Entry(Instance& inst) : inst_(inst) {
    if (inst_.holder_.load() == std::this_thread::get_id()) return;
    inst_.call_mu_.lock();
    inst_.holder_.store(std::this_thread::get_id());
    held_ = true;
  }
  ~Entry() {
    if (!held_) return;
    inst_.holder_.store(std::thread::id{});
    inst_.call_mu_.unlock();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  bool Held() const { return held_; }
  static global::Error Busy() { return global::Error::New("instance is busy with a call on this thread"); }

 private:
  Instance& inst_;
  bool held_ = false;
};

Instance::~Instance() { Release(); }

void Instance::Release() {
  std::shared_ptr<scripting::Run> run;
  {
    std::lock_guard lock(state_mu_);
    run = std::move(run_);
  }
  if (!iso_) return;
  std::size_t memory = 0;
  {
    scripting::Lock lock(*iso_);
    if (pooled_ && !ctx_.IsEmpty()) {
      v8::Context::Scope in(ctx_.Get(lock.V8()));
      memory = MemoryBytes().size();
    }
    exports_.Reset();
    ctx_.Reset();
  }
  run.reset();
  // The pool takes it only when nothing else holds it and no run was
  // terminated in it; otherwise it is disposed of on a worker thread.
  if (pooled_) {
    scripting::Isolate::Recycle(std::move(iso_), memory);
  } else {
    iso_.reset();
  }
}

void Instance::Close(std::string reason) {
  std::lock_guard lock(state_mu_);
  if (!closed_) closed_ = reason;
  if (run_) run_->Interrupt(std::move(reason));
}

std::optional<std::string> Instance::Closed() const {
  std::lock_guard lock(state_mu_);
  return closed_;
}

bool Instance::HasFunction(std::string_view name) const { return FindFunction(module_->surface_, name) != nullptr; }

global::Error Instance::Setup(const context::Context& c) {
  std::lock_guard call(call_mu_);
  scripting::Lock lock(*iso_);
  v8::Isolate* iso = lock.V8();
  auto ctx = iso_->FreshContext();
  ctx_.Reset(iso, ctx);
  v8::Context::Scope in(ctx);

  v8::Local<v8::Object> imports = v8::Object::New(iso);
  for (const auto& im : module_->surface_.imports) {
    const auto& host = *std::find_if(module_->host_.begin(), module_->host_.end(), [&](const HostFunction& h) {
      return h.module == im.module && h.name == im.name;
    });
    bindings_.push_back(std::make_unique<Binding>(Binding{this, &host}));
    v8::Local<v8::Function> fn;
    // Not a constructor: a function without a prototype object is made
    // several times faster, and wasm only ever calls it.
    if (!v8::Function::New(ctx, &Instance::OnHostCall, v8::External::New(iso, bindings_.back().get()),
                           static_cast<int>(im.signature.params.size()), v8::ConstructorBehavior::kThrow)
             .ToLocal(&fn)) {
      return global::Error::New("failed to bind a host function");
    }
    v8::Local<v8::Value> ns;
    auto ns_key = Str(iso, im.module);
    if (!imports->Get(ctx, ns_key).ToLocal(&ns) || !ns->IsObject()) {
      ns = v8::Object::New(iso);
      if (imports->Set(ctx, ns_key, ns).IsNothing()) return global::Error::New("failed to bind a host function");
    }
    if (ns.As<v8::Object>()->Set(ctx, Str(iso, im.name), fn).IsNothing()) {
      return global::Error::New("failed to bind a host function");
    }
  }

  auto exports = Guarded(c, ctx, [&]() -> v8::MaybeLocal<v8::Value> {
    v8::Local<v8::WasmModuleObject> mod;
    if (!v8::WasmModuleObject::FromCompiledModule(iso, *module_->compiled_).ToLocal(&mod)) return {};
    v8::Local<v8::Value> wa, ctor;
    if (!ctx->Global()->Get(ctx, Str(iso, "WebAssembly")).ToLocal(&wa) || !wa->IsObject()) return {};
    if (!wa.As<v8::Object>()->Get(ctx, Str(iso, "Instance")).ToLocal(&ctor) || !ctor->IsFunction()) return {};
    v8::Local<v8::Value> argv[] = {mod, imports};
    v8::Local<v8::Object> instance;
    if (!ctor.As<v8::Function>()->NewInstance(ctx, 2, argv).ToLocal(&instance)) return {};
    return instance->Get(ctx, Str(iso, "exports"));
  });
  if (!exports.ok()) return exports.error();
  if (!(*exports)->IsObject()) return global::Error::New("instance has no exports");
  exports_.Reset(iso, exports->As<v8::Object>());
  return {};
}

global::Result<v8::Local<v8::Value>> Instance::Guarded(const context::Context& c, v8::Local<v8::Context> ctx,
                                                       const std::function<v8::MaybeLocal<v8::Value>()>& fn) {
  // A context that is done already stops nothing that has begun: the
  // instance stays open.
  if (auto err = c.Err()) return err;
  std::shared_ptr<scripting::Run> run;
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return global::Errorf("instance is closed: %s", *closed_);
    in_call_ = true;
    host_error_.reset();
    run = run_;
  }
  // The watchdog: the context's end (its deadline on the clock, or a
  // cancel) terminates the code running now and closes the instance.
  auto watch = c.OnCancel([this, c] {
    auto err = c.Err();
    std::string reason = err ? err.Text() : std::string("context canceled");
    std::lock_guard lock(state_mu_);
    if (!in_call_) return;
    if (!closed_) closed_ = reason;
    if (run_) run_->Interrupt(reason);
  });
  // A trap is an exception of WebAssembly's own RuntimeError class; its
  // message is kept for callers that name the trap without the class.
  // One pointer is captured, so the wrapper needs no allocation per call.
  struct Watched {
    v8::Local<v8::Context> ctx;
    const std::function<v8::MaybeLocal<v8::Value>()>& fn;
    std::optional<std::string> trap;
  } watched{ctx, fn, std::nullopt};
  auto out = run->Guard(ctx, [w = &watched]() -> v8::MaybeLocal<v8::Value> {
    v8::TryCatch caught(w->ctx->GetIsolate());
    v8::MaybeLocal<v8::Value> result = w->fn();
    if (!caught.HasCaught()) return result;
    if (!caught.HasTerminated()) w->trap = TrapMessage(w->ctx, caught.Exception());
    caught.ReThrow();
    return {};
  });
  const std::optional<std::string>& trap = watched.trap;
  std::optional<global::Error> host_error;
  {
    std::lock_guard lock(state_mu_);
    in_call_ = false;
    host_error = std::move(host_error_);
    host_error_.reset();
  }
  watch = {};
  if (iso_->HeapExhausted()) Close(out.ok() ? std::string("out of memory") : out.error().Text());
  // The run's own ceiling stops it for good: the instance is closed with it.
  if (auto reason = run->Interrupted()) Close(*reason);
  if (out.ok()) return out;
  if (Closed()) return out;
  if (host_error) return *host_error;
  // What remains is an exception of the module's code.
  if (trap) return global::Error::WithPayload(out.error().Text(), Trap{.message = *trap}, out.error());
  return out;
}

void Instance::OnHostCall(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* b = static_cast<Binding*>(info.Data().As<v8::External>()->Value());
  v8::Isolate* iso = info.GetIsolate();
  auto ctx = iso->GetCurrentContext();
  const HostFunction& host = *b->fn;
  const Signature& sig = host.signature;

  auto fail = [&](global::Error err) {
    {
      std::lock_guard lock(b->inst->state_mu_);
      if (!b->inst->host_error_) b->inst->host_error_ = err;
    }
    iso->ThrowException(v8::Exception::Error(Str(iso, err.Text())));
  };

  std::vector<Value> args(sig.params.size());
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (!FromV8(ctx, info[static_cast<int>(i)], sig.params[i], args[i])) {
      return fail(global::Errorf("host function %s::%s: argument %d is not %s", host.module, host.name,
                                 static_cast<std::int64_t>(i), TypeName(sig.params[i])));
    }
  }
  Caller caller(b->inst);
  auto result = [&]() -> global::Result<std::vector<Value>> {
    try {
      return host.fn(caller, args);
    } catch (const std::exception& e) {
      return global::Errorf("host function %s::%s failed: %s", host.module, host.name, e.what());
    } catch (...) {
      return global::Errorf("host function %s::%s failed", host.module, host.name);
    }
  }();
  if (!result.ok()) return fail(result.error());
  std::span<const Value> got(*result);
  bool match = got.size() == sig.results.size();
  for (std::size_t i = 0; match && i < got.size(); ++i) match = TypeOf(got[i]) == sig.results[i];
  if (!match) {
    Signature want{.params = sig.results};
    return fail(global::Errorf("host function %s::%s returned %s, not %s", host.module, host.name,
                               TypesText(got), ParamsText(want)));
  }
  if (got.size() == 1) {
    info.GetReturnValue().Set(ToV8(iso, got[0]));
  } else if (got.size() > 1) {
    std::vector<v8::Local<v8::Value>> elems;
    for (const auto& v : got) elems.push_back(ToV8(iso, v));
    info.GetReturnValue().Set(v8::Array::New(iso, elems.data(), elems.size()));
  }
}

global::Result<std::vector<Value>> Instance::Call(const context::Context& c, std::string_view name,
                                                  std::span<const Value> args) {
  Entry call(*this);
  if (!call.Held()) return Entry::Busy();
  if (auto reason = Closed()) return global::Errorf("instance is closed: %s", *reason);
  const Export* ex = FindFunction(module_->surface_, name);
  if (ex == nullptr) return global::Errorf("export %q not found", name);
  const Signature& sig = ex->signature;
  bool match = args.size() == sig.params.size();
  for (std::size_t i = 0; match && i < args.size(); ++i) match = TypeOf(args[i]) == sig.params[i];
  if (!match) return global::Errorf("export %q takes %s, not %s", name, ParamsText(sig), TypesText(args));

  global::Result<std::vector<Value>> out = std::vector<Value>{};
  {
    scripting::Lock lock(*iso_);
    v8::Isolate* iso = lock.V8();
    auto ctx = ctx_.Get(iso);
    v8::Context::Scope in(ctx);
    auto value = Guarded(c, ctx, [&]() -> v8::MaybeLocal<v8::Value> {
      v8::Local<v8::Value> fn;
      if (!exports_.Get(iso)->Get(ctx, Str(iso, name)).ToLocal(&fn)) return {};
      if (!fn->IsFunction()) {
        iso->ThrowException(v8::Exception::TypeError(Str(iso, "export is not a function")));
        return {};
      }
      std::vector<v8::Local<v8::Value>> argv;
      for (const auto& a : args) argv.push_back(ToV8(iso, a));
      return fn.As<v8::Function>()->Call(ctx, v8::Undefined(iso), static_cast<int>(argv.size()), argv.data());
    });
    if (!value.ok()) {
      out = value.error();
    } else if (sig.results.size() == 1) {
      Value v;
      if (!FromV8(ctx, *value, sig.results[0], v)) return global::Errorf("export %q returned an unreadable value", name);
      out->push_back(v);
    } else if (sig.results.size() > 1) {
      if (!(*value)->IsArray()) return global::Errorf("export %q returned an unreadable value", name);
      auto arr = value->As<v8::Array>();
      for (std::uint32_t i = 0; i < sig.results.size(); ++i) {
        v8::Local<v8::Value> elem;
        Value v;
        if (!arr->Get(ctx, i).ToLocal(&elem) || !FromV8(ctx, elem, sig.results[i], v)) {
          return global::Errorf("export %q returned an unreadable value", name);
        }
        out->push_back(v);
      }
    }
  }
  // A closed instance gives its isolate back now rather than at its last
  // owner's release.
  if (Closed()) Release();
  return out;
}

std::span<std::uint8_t> Instance::MemoryBytes() {
  if (exports_.IsEmpty()) return {};
  v8::Isolate* iso = iso_->V8();
  auto ctx = iso->GetCurrentContext();
  v8::Local<v8::Value> mem;
  if (!exports_.Get(iso)->Get(ctx, Str(iso, "memory")).ToLocal(&mem) || !mem->IsWasmMemoryObject()) return {};
  // Fetched anew on every access: growing the memory replaces the buffer.
  auto store = mem.As<v8::WasmMemoryObject>()->Buffer()->GetBackingStore();
  return {static_cast<std::uint8_t*>(store->Data()), store->ByteLength()};
}

global::Result<std::string> Caller::Read(std::uint64_t offset, std::uint64_t length) const {
  auto mem = inst_->MemoryBytes();
  if (offset > mem.size() || length > mem.size() - offset) {
    return global::Errorf("memory access out of bounds: offset %d, length %d, memory size %d",
                          offset, length, static_cast<std::uint64_t>(mem.size()));
  }
  return std::string(reinterpret_cast<const char*>(mem.data() + offset), length);
}

global::Error Caller::Write(std::uint64_t offset, std::string_view bytes) const {
  auto mem = inst_->MemoryBytes();
  if (offset > mem.size() || bytes.size() > mem.size() - offset) {
    return global::Errorf("memory access out of bounds: offset %d, length %d, memory size %d",
                          offset, static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(mem.size()));
  }
  std::copy(bytes.begin(), bytes.end(), mem.data() + offset);
  return {};
}

std::uint64_t Caller::MemorySize() const { return inst_->MemoryBytes().size(); }

global::Result<std::string> Instance::Read(std::uint64_t offset, std::uint64_t length) {
  Entry call(*this);
  if (!call.Held()) return Entry::Busy();
  if (auto reason = Closed()) return global::Errorf("instance is closed: %s", *reason);
  scripting::Lock lock(*iso_);
  v8::Context::Scope in(ctx_.Get(lock.V8()));
  return Caller(this).Read(offset, length);
}

global::Error Instance::Write(std::uint64_t offset, std::string_view bytes) {
  Entry call(*this);
  if (!call.Held()) return Entry::Busy();
  if (auto reason = Closed()) return global::Errorf("instance is closed: %s", *reason);
  scripting::Lock lock(*iso_);
  v8::Context::Scope in(ctx_.Get(lock.V8()));
  return Caller(this).Write(offset, bytes);
}

std::uint64_t Instance::MemorySize() {
  Entry call(*this);
  if (!call.Held()) return 0;
  if (Closed()) return 0;
  scripting::Lock lock(*iso_);
  v8::Context::Scope in(ctx_.Get(lock.V8()));
  return Caller(this).MemorySize();
}

std::uint64_t Instance::IsolateUses() {
  Entry call(*this);
  if (!call.Held() || Closed() || !iso_) return 0;
  return iso_->Uses();
}

}  // namespace wasm
