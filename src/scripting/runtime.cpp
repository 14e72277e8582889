#include "scripting/runtime.hpp"

#include <libplatform/libplatform.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "concurrency/cpus.hpp"
#include "global/format.hpp"
#include "scripting/internal/counting_allocator.hpp"
#include "scripting/internal/libnode.hpp"

namespace scripting {
namespace {

struct PlatformState {
  std::once_flag once;
  std::unique_ptr<v8::Platform> platform;
  global::Error err;
  bool ready = false;
};

PlatformState& Platform() {
  static PlatformState* state = new PlatformState();  // V8 keeps using it until exit
  return *state;
}

// What V8 throws when the array buffer allocator refuses for good.
constexpr std::string_view kArrayBufferRefused = "RangeError: Array buffer allocation failed";

// A given-back isolate whose heap and outside memory hold more than this is
// collected before it is handed out again.
constexpr std::size_t kCollectAboveBytes = std::size_t{16} << 20;

// What a script that hit the heap cap gets to unwind with: its catch blocks
// and finally clauses still allocate while termination spreads.
std::size_t Headroom(std::size_t current) { return std::max<std::size_t>(current / 2, std::size_t{16} << 20); }

}  // namespace

global::Error InitPlatform() {
  auto& s = Platform();
  std::call_once(s.once, [&s] {
    if (auto err = internal::LoadLibnode(); err) {
      s.err = err;
      return;
    }
    // Before the first isolate: flags are read when V8 starts.
    v8::V8::SetFlagsFromString(kV8Flags.data(), kV8Flags.size());
    s.platform = v8::platform::NewDefaultPlatform(static_cast<int>(PlatformWorkerThreads()));
    if (!s.platform) {
      s.err = global::Error::New("failed to create the V8 platform");
      return;
    }
    v8::V8::InitializePlatform(s.platform.get());
    if (!v8::V8::Initialize()) {
      s.err = global::Error::New("failed to initialize V8");
      return;
    }
    s.ready = true;
  });
  return s.err;
}

std::size_t PlatformWorkerThreads() {
  // V8's own choice is one less than the machine's cores, at most 16; the
  // same from the CPUs this process may use.
  const std::size_t cpus = concurrency::UsableCPUs();
  return std::clamp<std::size_t>(cpus > 1 ? cpus - 1 : 1, 1, 16);
}

bool PlatformReady() {
  auto& s = Platform();
  // `ready` is written inside call_once; reading it after a completed
  // InitPlatform on another thread is ordered by that call.
  return s.ready;
}

bool PumpMessageLoop(v8::Isolate* iso) {
  auto& s = Platform();
  if (!s.ready) return false;
  const bool ran = v8::platform::PumpMessageLoop(s.platform.get(), iso, v8::platform::MessageLoopBehavior::kDoNotWait);
  iso->PerformMicrotaskCheckpoint();
  return ran;
}

global::Result<std::shared_ptr<Isolate>> Isolate::Make(const IsolateOptions& o) {
  if (auto err = InitPlatform(); err) return err;
  std::shared_ptr<Isolate> out(new Isolate());
  out->options_ = o;
  out->allocator_ = new CountingAllocator(o.array_buffer_limit_bytes);
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = out->allocator_;
  params.constraints.ConfigureDefaultsFromHeapSize(o.initial_heap_bytes, o.heap_limit_bytes);
  if (o.young_generation_bytes > 0 && o.young_generation_bytes < o.heap_limit_bytes) {
    params.constraints.set_max_young_generation_size_in_bytes(o.young_generation_bytes);
    params.constraints.set_max_old_generation_size_in_bytes(o.heap_limit_bytes - o.young_generation_bytes);
  }
  if (o.initial_old_generation_bytes > 0) {
    params.constraints.set_initial_old_generation_size_in_bytes(
        std::min(o.initial_old_generation_bytes, params.constraints.max_old_generation_size_in_bytes()));
  }
  out->iso_ = v8::Isolate::New(params);
  if (out->iso_ == nullptr) return global::Error::New("failed to create a V8 isolate");
  out->iso_->AddNearHeapLimitCallback(&Isolate::NearHeapLimit, out.get());
  return out;
}

global::Result<std::shared_ptr<Isolate>> Isolate::New(const IsolateOptions& o) {
  auto out = Make(o);
  if (out.ok()) (*out)->uses_ = 1;
  return out;
}

// Isolates ready to be handed out, per set of options that callers have
// asked for: made ahead, or given back by their last user and prepared
// again. Preparing, making and disposing run as tasks on V8's worker
// threads. The pool lives until exit, as the platform does; isolates still
// in it then are left to the process's end.
class IsolatePool {
 public:
  static IsolatePool& Get() {
    static IsolatePool* pool = new IsolatePool();
    return *pool;
  }

  std::shared_ptr<Isolate> Take(const IsolateOptions& o) {
    std::shared_ptr<Isolate> out;
    {
      std::lock_guard lock(mu_);
      Shelf* shelf = Find(o);
      if (shelf == nullptr) return nullptr;
      if (!shelf->ready.empty()) {
        out = std::move(shelf->ready.back());
        shelf->ready.pop_back();
      }
    }
    if (out) {
      std::lock_guard lock(out->mu_);
      ++out->uses_;
    }
    Refill(o);
    return out;
  }

  bool Recycle(std::shared_ptr<Isolate> iso, std::size_t outside_heap_bytes) {
    bool keep = iso.use_count() == 1 && !iso->WasTerminated() && !iso->HeapExhausted();
    if (keep) {
      std::lock_guard lock(mu_);
      Shelf* shelf = Find(iso->Options());
      keep = shelf != nullptr && shelf->ready.size() + shelf->preparing < kPerShelf;
      if (keep) ++shelf->preparing;
    }
    if (keep) {
      iso->left_behind_ = outside_heap_bytes;  // read by the task, which the post orders after this
      Post([this, iso = std::move(iso)]() mutable {
        const bool fit = iso->PrepareForNextUse();
        Shelve(std::move(iso), fit, &Shelf::preparing);
      });
      return true;
    }
    // Disposing takes about as long as making; it is not the caller's wait.
    Post([iso = std::move(iso)]() mutable { iso.reset(); });
    return false;
  }

 private:
  // Each shelf holds at most this many isolates, ready or on their way;
  // only this many different option sets get one.
  static constexpr std::size_t kPerShelf = 8;
  // Isolates made ahead when a shelf runs low.
  static constexpr std::size_t kMadeAhead = 2;
  static constexpr std::size_t kShelves = 4;

  struct Shelf {
    IsolateOptions options;
    std::vector<std::shared_ptr<Isolate>> ready;
    std::size_t making = 0;     // new isolates being made
    std::size_t preparing = 0;  // given-back isolates being prepared
  };

  class Task : public v8::Task {
   public:
    explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }

   private:
    std::function<void()> fn_;
  };

  static void Post(std::function<void()> fn) {
    Platform().platform->CallOnWorkerThread(std::make_unique<Task>(std::move(fn)));
  }

  // Under mu_; makes the shelf when there is room for it.
  Shelf* Find(const IsolateOptions& o) {
    for (auto& shelf : shelves_) {
      if (shelf.options.heap_limit_bytes == o.heap_limit_bytes &&
          shelf.options.initial_heap_bytes == o.initial_heap_bytes &&
          shelf.options.young_generation_bytes == o.young_generation_bytes &&
          shelf.options.initial_old_generation_bytes == o.initial_old_generation_bytes &&
          shelf.options.stack_limit_bytes == o.stack_limit_bytes &&
          shelf.options.array_buffer_limit_bytes == o.array_buffer_limit_bytes) {
        return &shelf;
      }
    }
    if (shelves_.size() >= kShelves) return nullptr;
    shelves_.push_back(Shelf{.options = o});
    return &shelves_.back();
  }

  // Puts a made or prepared isolate on its shelf, or drops it (here, on the
  // worker thread, outside the lock) when it is unfit or the shelf is full.
  void Shelve(std::shared_ptr<Isolate> iso, bool fit, std::size_t Shelf::*counter) {
    std::shared_ptr<Isolate> drop;
    {
      std::lock_guard lock(mu_);
      Shelf* shelf = Find(iso->Options());
      --(shelf->*counter);
      if (fit && shelf->ready.size() < kPerShelf) {
        shelf->ready.push_back(std::move(iso));
      } else {
        drop = std::move(iso);
      }
    }
  }

  void Refill(const IsolateOptions& o) {
    std::size_t wanted = 0;
    {
      std::lock_guard lock(mu_);
      Shelf* shelf = Find(o);
      if (shelf == nullptr) return;
      const std::size_t have = shelf->ready.size() + shelf->making + shelf->preparing;
      wanted = have < kMadeAhead ? kMadeAhead - have : 0;
      shelf->making += wanted;
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      Post([this, o] {
        auto iso = Isolate::Make(o);
        if (!iso.ok()) {
          std::lock_guard lock(mu_);
          --Find(o)->making;
          return;
        }
        const bool fit = (*iso)->PrepareForNextUse();
        Shelve(std::move(*iso), fit, &Shelf::making);
      });
    }
  }

  std::mutex mu_;
  std::deque<Shelf> shelves_;  // addresses stay put as shelves are added
};

global::Result<std::shared_ptr<Isolate>> Isolate::Fresh(const IsolateOptions& o) {
  if (auto err = InitPlatform(); err) return err;
  if (auto iso = IsolatePool::Get().Take(o)) return iso;
  return New(o);
}

bool Isolate::Recycle(std::shared_ptr<Isolate> iso, std::size_t outside_heap_bytes) {
  if (!PlatformReady() || !iso) return false;
  return IsolatePool::Get().Recycle(std::move(iso), outside_heap_bytes);
}

bool Isolate::PrepareForNextUse() {
  Lock lock(*this);  // bounds the stack of this worker thread too
  if (iso_->IsExecutionTerminating()) return false;
  ahead_.Reset();
  if (uses_ > 0) {
    // What the last use left (its contexts, a WebAssembly instance's
    // memory) is unreachable. A full collection costs more than a new
    // isolate, so it runs only when there is much to free; small remains
    // go with V8's own collections, which making the next context and the
    // next use trigger as the heap grows.
    v8::HeapStatistics heap;
    iso_->GetHeapStatistics(&heap);
    if (heap.used_heap_size() + left_behind_ > kCollectAboveBytes) iso_->LowMemoryNotification();
  }
  left_behind_ = 0;
  ahead_.Reset(iso_, v8::Context::New(iso_));
  return !ahead_.IsEmpty() && !HeapExhausted() && !WasTerminated();
}

v8::Local<v8::Context> Isolate::FreshContext() {
  if (ahead_.IsEmpty()) return v8::Context::New(iso_);
  auto ctx = ahead_.Get(iso_);
  ahead_.Reset();
  return ctx;
}

Isolate::~Isolate() {
  if (iso_ != nullptr) {
    if (!ahead_.IsEmpty()) {
      v8::Locker locker(iso_);
      ahead_.Reset();
    }
    iso_->Dispose();
  }
  delete allocator_;
}

bool Isolate::HeapExhausted() const {
  std::lock_guard lock(mu_);
  return heap_exhausted_;
}

bool Isolate::WasTerminated() const {
  std::lock_guard lock(mu_);
  return terminated_;
}

std::size_t Isolate::ArrayBufferBytes() const { return allocator_->Used(); }

std::uint64_t Isolate::ArrayBufferRefusals() const { return allocator_->Refusals(); }

std::uint64_t Isolate::Uses() const {
  std::lock_guard lock(mu_);
  return uses_;
}

void Isolate::MarkTerminated() {
  std::lock_guard lock(mu_);
  terminated_ = true;
}

// Runs on the thread that allocates, inside V8. V8 aborts the process when
// the heap stays at its limit, so the script is terminated and the heap
// grows by enough to unwind.
std::size_t Isolate::NearHeapLimit(void* data, std::size_t current, std::size_t /*initial*/) {
  auto* self = static_cast<Isolate*>(data);
  {
    std::lock_guard lock(self->mu_);
    self->heap_exhausted_ = true;
    self->terminated_ = true;
  }
  self->iso_->TerminateExecution();
  return current + Headroom(current);
}

Lock::Lock(Isolate& iso) : iso_(iso.V8()), locker_(iso_), scope_(iso_), handles_(iso_) {
  // The isolate may last have run on another stack (another thread, or a
  // request task's own stack on this one): bound it below this frame.
  char here = 0;
  iso_->SetStackLimit(reinterpret_cast<std::uintptr_t>(&here) - iso.Options().stack_limit_bytes);
}

Run::Run(std::shared_ptr<Isolate> iso) : iso_(std::move(iso)) {}

void Run::Interrupt(std::string reason) {
  std::lock_guard lock(mu_);
  if (!reason_) reason_ = std::move(reason);
  if (depth_ > 0 && !terminated_) {
    terminated_ = true;
    iso_->MarkTerminated();
    iso_->V8()->TerminateExecution();
  }
}

std::optional<std::string> Run::Interrupted() const {
  std::lock_guard lock(mu_);
  return reason_;
}

context::Registration Run::InterruptOn(const context::Context& c) {
  std::weak_ptr<Run> weak = weak_from_this();
  return c.OnCancel([weak, c] {
    auto self = weak.lock();
    if (!self) return;
    auto err = c.Err();
    self->Interrupt(err ? err.Text() : std::string("context canceled"));
  });
}

v8::MaybeLocal<v8::Value> CompileAndRun(v8::Local<v8::Context> ctx, std::string_view origin, std::string_view source) {
  v8::Isolate* iso = ctx->GetIsolate();
  v8::Local<v8::String> src, name;
  if (!NewString(iso, source).ToLocal(&src) || !NewString(iso, origin).ToLocal(&name)) {
    iso->ThrowException(v8::Exception::RangeError(v8::String::NewFromUtf8Literal(iso, "script source is too long")));
    return {};
  }
  v8::ScriptOrigin script_origin(iso, name);
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(ctx, src, &script_origin).ToLocal(&script)) return {};
  return script->Run(ctx);
}

global::Result<v8::Local<v8::Value>> Run::Execute(v8::Local<v8::Context> ctx, std::string_view origin,
                                                  std::string_view source) {
  return Guard(ctx, [&] { return CompileAndRun(ctx, origin, source); });
}

global::Result<v8::Local<v8::Value>> Run::Guard(v8::Local<v8::Context> ctx,
                                                const std::function<v8::MaybeLocal<v8::Value>()>& fn) {
  v8::Isolate* iso = iso_->V8();
  const bool exhausted_before = iso_->HeapExhausted();
  const std::uint64_t refusals_before = iso_->ArrayBufferRefusals();
  bool outermost = false;
  {
    std::lock_guard lock(mu_);
    if (reason_) return global::Error::New(*reason_);
    outermost = depth_++ == 0;
  }
  clk::Timer ceiling;
  if (outermost) {
    // The bound is an address on the stack of the thread running now; the
    // address of a local stands for the current frame.
    char here = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&here);
    iso->SetStackLimit(top - iso_->Options().stack_limit_bytes);
    std::weak_ptr<Run> weak = weak_from_this();
    ceiling = clk::Default().ScheduleAfter(kRunCeiling, [weak] {
      if (auto self = weak.lock()) self->Interrupt(std::string(kCeilingReason));
    });
  }

  v8::EscapableHandleScope handles(iso);
  v8::TryCatch try_catch(iso);
  v8::MaybeLocal<v8::Value> result = fn();
  if (outermost) ceiling.Stop();

  bool terminated = false;
  std::optional<std::string> reason;
  {
    std::lock_guard lock(mu_);
    --depth_;
    terminated = terminated_;
    reason = reason_;
  }
  const bool exhausted = !exhausted_before && iso_->HeapExhausted();
  if (outermost) {
    if (terminated || exhausted || try_catch.HasTerminated()) iso->CancelTerminateExecution();
  } else if (try_catch.HasTerminated()) {
    // Inside a script's own run: termination must reach the outer frames.
    try_catch.ReThrow();
  }

  v8::Local<v8::Value> value;
  if (result.ToLocal(&value) && !exhausted && !reason) return handles.Escape(value);
  if (exhausted) {
    return global::Errorf("script ran out of memory (heap limit %d MiB)",
                          static_cast<std::int64_t>(iso_->Options().heap_limit_bytes >> 20));
  }
  if (reason) return global::Error::New(*reason);
  if (try_catch.HasCaught() && !try_catch.Exception().IsEmpty() && !try_catch.HasTerminated()) {
    std::string text = ExceptionText(iso, try_catch.Exception());
    // V8's own text does not say which bound the script met. A refusal that
    // V8 got past by collecting garbage leaves the count changed too, so
    // the text decides. Inner frames leave the exception to the script.
    if (outermost && text == kArrayBufferRefused && iso_->ArrayBufferRefusals() != refusals_before) {
      return global::Errorf("script ran out of memory (array buffer limit %d MiB)",
                            static_cast<std::int64_t>(iso_->Options().array_buffer_limit_bytes >> 20));
    }
    return global::Error::New(std::move(text));
  }
  return global::Error::New("script was terminated");
}

v8::Local<v8::Context> NewScriptContext(v8::Isolate* iso) {
  v8::EscapableHandleScope handles(iso);
  v8::Local<v8::Context> ctx = v8::Context::New(iso);
  if (ctx.IsEmpty()) return {};
  v8::Context::Scope in(ctx);
  if (!ctx->Global()->Delete(ctx, v8::String::NewFromUtf8Literal(iso, "WebAssembly")).FromMaybe(false)) return {};
  return handles.Escape(ctx);
}

std::string ToText(v8::Isolate* iso, v8::Local<v8::Value> v) {
  v8::String::Utf8Value s(iso, v);
  if (*s == nullptr) return {};
  return std::string(*s, static_cast<std::size_t>(s.length()));
}

std::string ExceptionText(v8::Isolate* iso, v8::Local<v8::Value> exception) {
  v8::TryCatch inner(iso);  // a throwing toString must not escape
  v8::String::Utf8Value s(iso, exception);
  if (*s == nullptr) return "uncaught exception";
  return std::string(*s, static_cast<std::size_t>(s.length()));
}

v8::MaybeLocal<v8::String> NewString(v8::Isolate* iso, std::string_view s) {
  if (s.size() > static_cast<std::size_t>(v8::String::kMaxLength)) return {};
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()));
}

}  // namespace scripting
