// The V8 engine of the core's pool: a capped `scripting::Isolate` per
// runtime, with the shim, the script and the entry lookup run once.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <v8.h>

#include "apps/whiteboard/corert/corert.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "scripting/runtime.hpp"

extern "C" const char terminal_wb_core_bundle[];
extern "C" const char terminal_wb_core_bundle_end[];

namespace whiteboard::corert {

std::string_view Bundle() {
  return {terminal_wb_core_bundle, static_cast<std::size_t>(terminal_wb_core_bundle_end - terminal_wb_core_bundle)};
}

namespace {

constexpr std::string_view kShim = "globalThis.structuredClone = (value) => JSON.parse(JSON.stringify(value));";
constexpr int kMaxRandomBytes = 4096;

// wbHostRandomBytes(n): n bytes of the system's cryptographic source, for
// the core's ids where the context has no `crypto`.
void HostRandomBytes(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::Local<v8::Context> ctx = iso->GetCurrentContext();
  const std::int64_t n = info.Length() > 0 && info[0]->IsNumber() ? info[0]->IntegerValue(ctx).FromMaybe(-1) : -1;
  if (n < 0 || n > kMaxRandomBytes) {
    iso->ThrowException(v8::Exception::RangeError(v8::String::NewFromUtf8Literal(iso, "wbHostRandomBytes: bad count")));
    return;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
  if (!crypto::RandomBytes(bytes)) {
    iso->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8Literal(iso, "no random bytes")));
    return;
  }
  v8::Local<v8::Array> out = v8::Array::New(iso, static_cast<int>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    if (out->Set(ctx, static_cast<std::uint32_t>(i), v8::Integer::NewFromUnsigned(iso, bytes[i])).IsNothing()) return;
  }
  info.GetReturnValue().Set(out);
}

// ASCII text (what the pool writes) is copied as it is into a one-byte
// string; other text is decoded from UTF-8.
v8::MaybeLocal<v8::String> ArgumentText(v8::Isolate* iso, std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii || s.size() > static_cast<std::size_t>(v8::String::kMaxLength)) return scripting::NewString(iso, s);
  return v8::String::NewFromOneByte(iso, reinterpret_cast<const std::uint8_t*>(s.data()), v8::NewStringType::kNormal,
                                    static_cast<int>(s.size()));
}

class V8Runtime final : public Runtime {
 public:
  explicit V8Runtime(std::shared_ptr<scripting::Isolate> iso) : iso_(std::move(iso)) {}
  ~V8Runtime() override {
    {
      scripting::Lock lock(*iso_);
      entry_.Reset();
      ctx_.Reset();
    }
    iso_.reset();
  }

  global::Error Load(std::string_view source) {
    scripting::Lock lock(*iso_);
    v8::Isolate* iso = lock.V8();
    v8::Local<v8::Context> ctx = scripting::NewScriptContext(iso);
    if (ctx.IsEmpty()) return global::Error::New("V8 could not make a context");
    v8::Context::Scope in(ctx);
    auto random = v8::Function::New(ctx, HostRandomBytes);
    v8::Local<v8::Function> fn;
    if (!random.ToLocal(&fn) ||
        ctx->Global()->Set(ctx, v8::String::NewFromUtf8Literal(iso, "wbHostRandomBytes"), fn).IsNothing()) {
      return global::Error::New("V8 could not install the random source");
    }
    auto run = std::make_shared<scripting::Run>(iso_);
    if (auto r = run->Execute(ctx, "shim.js", kShim); !r.ok()) return global::Errorf("load shim: %w", r.error());
    if (auto r = run->Execute(ctx, "wb-core.js", source); !r.ok()) {
      return global::Errorf("load bundle: %w", r.error());
    }
    auto entry = run->Execute(ctx, "entry.js", "wbCore.call");
    if (!entry.ok()) return global::Errorf("find wbCore.call: %w", entry.error());
    if (!(*entry)->IsFunction()) return global::Error::New("wbCore.call is not a function");
    entry_.Reset(iso, entry->As<v8::Function>());
    ctx_.Reset(iso, ctx);
    return {};
  }

  global::Result<std::string> Call(std::string_view fn, std::string_view args) override {
    scripting::Lock lock(*iso_);
    v8::Isolate* iso = lock.V8();
    v8::Local<v8::Context> ctx = ctx_.Get(iso);
    v8::Context::Scope in(ctx);
    auto run = std::make_shared<scripting::Run>(iso_);
    {
      std::lock_guard held(mu_);
      run_ = run;
    }
    v8::Local<v8::String> name, text;
    if (!scripting::NewString(iso, fn).ToLocal(&name) || !ArgumentText(iso, args).ToLocal(&text)) {
      return global::Error::New("the call's arguments are too long for V8");
    }
    v8::Local<v8::Function> entry = entry_.Get(iso);
    auto answer = run->Guard(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
      v8::Local<v8::Value> argv[] = {name, text};
      return entry->Call(ctx, v8::Undefined(iso), 2, argv);
    });
    {
      std::lock_guard held(mu_);
      run_.reset();
    }
    if (!answer.ok()) return answer.error();
    if (!(*answer)->IsString()) return scripting::ToText(iso, *answer);
    // The answer text straight from V8's string: one copy.
    v8::Local<v8::String> s = answer->As<v8::String>();
    std::string out(static_cast<std::size_t>(s->Utf8Length(iso)), '\0');
    s->WriteUtf8(iso, out.data(), static_cast<int>(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
    return out;
  }

  void Interrupt() override {
    std::shared_ptr<scripting::Run> run;
    {
      std::lock_guard held(mu_);
      run = run_;
    }
    if (run) run->Interrupt("whiteboard core call interrupted");
  }

  bool Spent() const override { return iso_->HeapExhausted(); }

 private:
  std::shared_ptr<scripting::Isolate> iso_;
  v8::Global<v8::Context> ctx_;
  v8::Global<v8::Function> entry_;
  std::mutex mu_;
  std::shared_ptr<scripting::Run> run_;  // the call in progress
};

class V8EngineImpl final : public Engine {
 public:
  std::string Name() const override { return "v8"; }
  global::Result<std::unique_ptr<Runtime>> Start(std::string_view source) override {
    if (auto err = scripting::InitPlatform()) return err;
    auto iso = scripting::Isolate::New({.heap_limit_bytes = kMaxHeapBytes,
                                        .initial_heap_bytes = kInitialHeapBytes,
                                        .young_generation_bytes = kYoungGenerationBytes,
                                        .initial_old_generation_bytes = kInitialOldGenerationBytes});
    if (!iso.ok()) return iso.error();
    auto rt = std::make_unique<V8Runtime>(*iso);
    if (auto err = rt->Load(source)) return err;
    return std::unique_ptr<Runtime>(std::move(rt));
  }
};

}  // namespace

std::shared_ptr<Engine> V8Engine() {
  static const auto engine = std::make_shared<V8EngineImpl>();
  return engine;
}

}  // namespace whiteboard::corert
