#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "apps/whiteboard/corert/corert.hpp"
#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "crypto/hex.hpp"
#include "global/format.hpp"

namespace whiteboard::corert {

const global::Error kTimedOut = global::Error::New("whiteboard core call timed out");

const CoreError* AsCoreError(const global::Error& err) { return err.As<CoreError>(); }

global::Error DecodeResultError(std::string_view fn, const std::string& what) {
  return global::Errorf("decode %s result: %w", fn, global::Error::New(what));
}

// The pool's slots: each a started runtime or empty (null). Takers wait in
// arrival order; a wait parks the caller's task (or blocks a thread that is
// not in one) until a slot is handed to it or its context ends.
class Pool::Slots {
 public:
  void Put(std::unique_ptr<Runtime> rt) {
    concurrency::Wake wake;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        // The runtime used last is taken first, so calls one after the
        // other stay on one warm runtime; empty slots wait at the back.
        if (rt) {
          free_.push_front(std::move(rt));
        } else {
          free_.push_back(std::move(rt));
        }
        return;
      }
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      w->rt = std::move(rt);
      w->served = true;
      wake = std::move(w->wake);
    }
    if (wake) wake();
  }

  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  global::Result<std::unique_ptr<Runtime>> Take(const context::Context& c) {
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty() && !free_.empty()) {
        auto rt = std::move(free_.front());
        free_.pop_front();
        return rt;
      }
      if (auto err = c.Err()) return err;
      waiters_.push_back(w);
    }
    auto reg = c.OnCancel([this, w] {
      concurrency::Wake wake;
      {
        std::lock_guard lock(mu_);
        if (w->served) return;
        std::erase(waiters_, w);
        w->cancelled = true;
        wake = std::move(w->wake);
      }
      if (wake) wake();
    });
    concurrency::Suspend([this, w](concurrency::Wake wake) {
      bool now = false;
      {
        std::lock_guard lock(mu_);
        now = w->served || w->cancelled;
        if (!now) w->wake = wake;
      }
      if (now) wake();
    });
    std::lock_guard lock(mu_);
    if (w->served) return std::move(w->rt);
    return c.Err();
  }

 private:
  struct Waiter {
    std::unique_ptr<Runtime> rt;
    bool served = false;
    bool cancelled = false;
    concurrency::Wake wake;
  };
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Runtime>> free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

Pool::Pool(PoolOptions o) : options_(std::move(o)), slots_(std::make_unique<Slots>()) {
  if (!options_.engine) options_.engine = V8Engine();
  for (std::size_t i = 0; i < kSlots; ++i) slots_->Put(nullptr);
}

Pool::~Pool() = default;

std::size_t Pool::Waiting() const { return slots_->Waiting(); }

Pool& Default() { return global::SlotOf<Pool>().Get(); }

global::Installed<Pool> InstallPool() { return global::Install<Pool>(); }

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void AppendEscape(std::string& out, char32_t unit) {
  out += "\\u";
  crypto::AppendHexByte(out, static_cast<unsigned char>((unit >> 8) & 0xFF));
  crypto::AppendHexByte(out, static_cast<unsigned char>(unit & 0xFF));
}

// A JSON string literal in ASCII alone: what AppendString writes, with
// every other character as \u escapes (a surrogate pair above U+FFFF).
// AppendString leaves only well-formed UTF-8, so each lead byte starts a
// whole sequence.
void AppendAsciiString(std::string& out, std::string_view s) {
  if (IsAscii(s)) {
    json::AppendString(out, s);
    return;
  }
  std::string literal;
  json::AppendString(literal, s);
  for (std::size_t i = 0; i < literal.size();) {
    const auto b = static_cast<unsigned char>(literal[i]);
    if (b < 0x80) {
      out += literal[i++];
      continue;
    }
    const int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t r = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(literal[i + k]) & 0x3F);
    i += n;
    if (r > 0xFFFF) {
      r -= 0x10000;
      AppendEscape(out, 0xD800 + (r >> 10));
      AppendEscape(out, 0xDC00 + (r & 0x3FF));
    } else {
      AppendEscape(out, r);
    }
  }
}

}  // namespace

global::Error Pool::Call(const context::Context& c, std::string_view fn, const json::Value& args,
                         json::Value* out) {
  if (!args.is_object()) {
    return global::Errorf("encode %s arguments: %w", fn, global::Error::New("arguments are not a JSON object"));
  }
  // ASCII text lets the runtime take it byte for byte as a one-byte string,
  // without decoding UTF-8, and parse it in the narrow form.
  std::string text;
  json::AppendValueWith(text, args, {.text = &AppendAsciiString});
  return CallText(c, fn, text, out);
}

namespace {

// Hands a slot back on every way out: the runtime when it is still fit,
// else an empty slot.
template <class Slots>
class SlotLease {
 public:
  SlotLease(Slots& slots, std::unique_ptr<Runtime> rt) : slots_(slots), rt_(std::move(rt)) {}
  ~SlotLease() {
    auto back = keep_ ? std::move(rt_) : std::unique_ptr<Runtime>();
    rt_.reset();  // a runtime that is not kept closes here, before its slot reopens
    slots_.Put(std::move(back));
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  std::unique_ptr<Runtime>& Get() { return rt_; }
  void Discard() { keep_ = false; }

 private:
  Slots& slots_;
  std::unique_ptr<Runtime> rt_;
  bool keep_ = true;
};

global::Error DecodeAnswer(std::string_view fn, const std::string& text, json::Value* out) {
  auto answer = json::Parse(text);
  if (!answer.ok()) return global::Errorf("decode %s answer: %w", fn, answer.error());
  if (!answer->is_object()) {
    return global::Errorf("decode %s answer: %w", fn, global::Error::New("the answer is not a JSON object"));
  }
  if (auto it = answer->find("error"); it != answer->end() && !it->is_null()) {
    if (!it->is_object()) {
      return global::Errorf("decode %s answer: %w", fn, global::Error::New("\"error\" is not an object"));
    }
    CoreError core{
        .name = json::StringOr(*it, "name"),
        .message = json::StringOr(*it, "message"),
        .problems = json::ValueOr<json::Value>(*it, "problems", json::Value::array()),
        .stack = json::StringOr(*it, "stack"),
    };
    std::string message = core.message;
    return global::Error::WithPayload(std::move(message), std::move(core));
  }
  if (!out) return {};
  auto it = answer->find("result");
  *out = it == answer->end() ? json::Value() : std::move(*it);
  return {};
}

}  // namespace

global::Error Pool::CallText(const context::Context& c, std::string_view fn, std::string_view args,
                             json::Value* out) {
  auto slot = slots_->Take(c);
  if (!slot.ok()) return slot.error();
  SlotLease<Slots> lease(*slots_, std::move(*slot));
  if (!lease.Get()) {
    // The embedded bundle is read in place rather than copied at
    // construction: a server that never opens a board holds no copy.
    auto started = options_.engine->Start(options_.source.empty() ? Bundle() : std::string_view(options_.source));
    if (!started.ok()) return global::Errorf("start %s runtime: %w", options_.engine->Name(), started.error());
    lease.Get() = std::move(*started);
    starts_.fetch_add(1);
  }
  bool keep = true;
  auto text = Run(*lease.Get(), fn, args, keep);
  if (!keep) lease.Discard();
  if (!text.ok()) return text.error();
  return DecodeAnswer(fn, *text, out);
}

global::Result<std::string> Pool::Run(Runtime& rt, std::string_view fn, std::string_view args, bool& keep) {
  // Both flags outlive the timer's function: Run waits for `done` whenever
  // the timer could not be stopped.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Runtime* target = &rt;
  clk::Timer timer = clk::Default().ScheduleAfter(options_.timeout, [fired, done, target] {
    fired->store(true);
    target->Interrupt();
    done->store(true);
  });
  auto text = rt.Call(fn, args);
  // A timer that could not be stopped is running or has run: wait until it
  // is done with the runtime before the runtime may go.
  if (!timer.Stop()) {
    while (!done->load()) std::this_thread::yield();
  }
  if (fired->load()) {
    keep = false;
    return global::Errorf("%w: %s ran longer than %s", kTimedOut, fn,
                          global::FormatDuration(std::chrono::nanoseconds(options_.timeout)));
  }
  if (rt.Spent()) keep = false;
  return text;
}

}  // namespace whiteboard::corert
