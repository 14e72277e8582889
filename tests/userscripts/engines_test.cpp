// The two engines against one contract: values into and out of scripts,
// results through JSON, host failures thrown as strings, origins, dispose
// hooks, and each engine refusing the other's contexts.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency/task.hpp"

#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace {

using userscripts::List;
using userscripts::Map;
using userscripts::Value;

enum class Kind { kV8, kIsolate };

std::shared_ptr<userscripts::Engine> Make(Kind k) {
  if (k == Kind::kV8) return v8engine::New();
  return isolateengine::New();
}

class EngineTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    engine_ = Make(GetParam());
  }

  bool IsV8() const { return GetParam() == Kind::kV8; }

  // A fresh context, disposed when the test ends.
  std::shared_ptr<userscripts::ExecutionContext> Context() {
    auto ctx = engine_->NewContext();
    EXPECT_TRUE(ctx.ok()) << ctx.error().Text();
    contexts_.push_back(*ctx);
    return *ctx;
  }

  void TearDown() override {
    for (auto& c : contexts_) c->Dispose();
  }

  // Runs `body` in a fresh context with the global `g` set to `v`.
  global::Result<Value> RunWith(const Value& v, const std::string& body) {
    auto ctx = Context();
    if (auto err = ctx->SetGlobal("g", v)) return err;
    auto out = engine_->Execute(*ctx, body);
    ctx->Dispose();
    return out;
  }

  std::shared_ptr<userscripts::Engine> engine_;
  std::vector<std::shared_ptr<userscripts::ExecutionContext>> contexts_;
};

TEST_P(EngineTest, GlobalsReachScriptsWithTheirKinds) {
  struct Case {
    std::string name;
    Value in;
    std::string want_v8, want_isolate;  // typeof g, then g as the script reads it
  };
  const std::vector<Case> cases = {
      {"uint64 beyond 2^53", Value(std::uint64_t{18446744073709551615ULL}), "bigint 18446744073709551615",
       "bigint 18446744073709551615"},
      {"small uint64", Value(std::uint64_t{7}), "bigint 7", "number 7"},
      {"int64 below -2^53", Value(std::int64_t{-9007199254740993}), "bigint -9007199254740993",
       "bigint -9007199254740993"},
      {"int32", Value(std::int32_t{-5}), "number -5", "number -5"},
      {"double", Value(2.5), "number 2.5", "number 2.5"},
      {"text", Value("héllo"), "string héllo", "string héllo"},
      {"bool", Value(true), "boolean true", "boolean true"},
      {"none", Value(), "undefined undefined", "object null"},
      {"list", Value(List{Value(1.0), Value("a")}), "object [1,\"a\"]", "object [1,\"a\"]"},
      {"map", Value(Map{{"k", Value(std::int32_t{3})}}), "object {\"k\":3}", "object {\"k\":3}"},
      {"json record", Value::FromJSON(json::Value{{"id", 9}, {"tags", {"x"}}}), "object {\"id\":9,\"tags\":[\"x\"]}",
       "object {\"id\":9,\"tags\":[\"x\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunWith(c.in,
                       "typeof g + ' ' + (typeof g === 'object' && g !== null ? JSON.stringify(g) : String(g))");
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(out->As<std::string>(), IsV8() ? c.want_v8 : c.want_isolate);
  }
}

TEST_P(EngineTest, AUint64GlobalIsABigIntWithEveryDigit) {
  auto out = RunWith(Value(std::uint64_t{9007199254740993ULL}), "typeof g === 'bigint' && g === 9007199254740993n");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value(true));
}

TEST_P(EngineTest, ResultsComeBackInHostForm) {
  struct Case {
    std::string body;
    Value want_v8, want_isolate;
  };
  const std::vector<Case> cases = {
      {"3", Value(3.0), Value(std::int64_t{3})},
      {"1.5", Value(1.5), Value(1.5)},
      {"({a: 3})", Value(Map{{"a", Value(3.0)}}), Value(Map{{"a", Value(3.0)}})},
      {"[1, 'x', null, true]", Value(List{Value(1.0), Value("x"), Value(), Value(true)}),
       Value(List{Value(1.0), Value("x"), Value(), Value(true)})},
      {"'text'", Value("text"), Value("text")},
      {"undefined", Value(), Value()},
      {"null", Value(), Value()},
      {"false", Value(false), Value(false)},
      // JSON cannot write a BigInt: V8 gives the object's string form.
      {"({big: 1n})", Value("[object Object]"), Value(Map{{"big", Value(1.0)}})},
      {"12345678901234567890n", Value("12345678901234567890"), Value(std::uint64_t{12345678901234567890ULL})},
      {"new Date(0)", Value("1970-01-01T00:00:00.000Z"), Value(global::Time::FromUnixMilli(0))},
      {"({when: new Date(0)})", Value(Map{{"when", Value("1970-01-01T00:00:00.000Z")}}),
       Value(Map{{"when", Value("1970-01-01T00:00:00Z")}})},
      {"const c = {}; c.self = c; c", Value("[object Object]"), Value(Map{{"self", Value(Map{})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ctx = Context();
    auto out = engine_->Execute(*ctx, c.body);
    ctx->Dispose();
    if (c.body.starts_with("const c") && !IsV8()) {
      // A cycle is cut at the export depth; only the shape matters here.
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_TRUE(out->Is<Map>());
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().Text();
    const Value& want = IsV8() ? c.want_v8 : c.want_isolate;
    EXPECT_EQ(*out, want) << userscripts::DebugString(*out) << " want " << userscripts::DebugString(want);
  }
}

TEST_P(EngineTest, HostFunctionFailureIsACatchableString) {
  auto ctx = Context();
  ASSERT_FALSE(ctx->SetFunction("fail", [](const std::vector<Value>&) -> global::Result<Value> {
    return global::Error::New("quota used up");
  }));
  auto out = engine_->Execute(*ctx, "try { fail(); 'not thrown' } catch (e) { typeof e + ': ' + e }");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value("string: quota used up"));
}

TEST_P(EngineTest, UncaughtHostFailureFailsTheRun) {
  auto ctx = Context();
  ASSERT_FALSE(ctx->SetFunction("fail", [](const std::vector<Value>&) -> global::Result<Value> {
    return global::Error::New("no such account");
  }));
  auto out = engine_->Execute(*ctx, "fail()");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: no such account");
}

TEST_P(EngineTest, HostFunctionReturningNoneGivesUndefined) {
  auto ctx = Context();
  ASSERT_FALSE(ctx->SetFunction("nothing", [](const std::vector<Value>&) -> global::Result<Value> { return Value(); }));
  ASSERT_FALSE(ctx->SetFunction("answer", [](const std::vector<Value>&) -> global::Result<Value> {
    return Value(Map{{"n", Value(std::int64_t{1} << 60)}});
  }));
  auto out = engine_->Execute(*ctx, "typeof nothing() + ' ' + typeof answer().n");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // A map goes through JSON on V8 (numbers), field by field on the isolate
  // engine (a 64-bit integer beyond 2^53 stays a BigInt).
  EXPECT_EQ(*out, Value(IsV8() ? "undefined number" : "undefined bigint"));
}

TEST_P(EngineTest, HostFunctionArgumentsArriveInHostForm) {
  auto ctx = Context();
  std::vector<Value> seen;
  ASSERT_FALSE(ctx->SetFunction("take", [&](const std::vector<Value>& args) -> global::Result<Value> {
    seen = args;
    return Value();
  }));
  auto out = engine_->Execute(*ctx, "take(1, 1.5, 'a', null, undefined, [1, 2], {k: 'v'}, 5n, new Date(1000))");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::vector<Value> want;
  if (IsV8()) {
    want = {Value(std::int32_t{1}), Value(1.5), Value("a"), Value(), Value(), Value(List{Value(1.0), Value(2.0)}),
            Value(Map{{"k", Value("v")}}), Value("5"), Value("1970-01-01T00:00:01.000Z")};
  } else {
    want = {Value(std::int64_t{1}), Value(1.5), Value("a"), Value(), Value(),
            Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}), Value(Map{{"k", Value("v")}}),
            Value(std::int64_t{5}), Value(global::Time::FromUnixMilli(1000))};
  }
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i], want[i]) << "argument " << i << ": " << userscripts::DebugString(seen[i]);
  }
}

TEST_P(EngineTest, ScriptErrorsCarryTheExceptionMessage) {
  struct Case {
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{
           {"throw new Error('bad')", "script error: Error: bad"},
           {"nope()", "script error: ReferenceError: nope is not defined"},
           {"}", "script error: SyntaxError: Unexpected token '}'"},
       }) {
    SCOPED_TRACE(c.body);
    auto ctx = Context();
    auto out = engine_->Execute(*ctx, c.body);
    ctx->Dispose();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

TEST_P(EngineTest, EvalKeepsDefinitionsForTheBody) {
  auto ctx = Context();
  ASSERT_FALSE(ctx->Eval("function double(x) { return 2 * x; }"));
  auto out = engine_->Execute(*ctx, "double(21)");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, IsV8() ? Value(42.0) : Value(std::int64_t{42}));
  auto bad = ctx->Eval("throw new Error('preamble broke')");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "Error: preamble broke");
}

TEST_P(EngineTest, DisposeRunsHooksOnceInOrder) {
  auto ctx = engine_->NewContext();
  ASSERT_TRUE(ctx.ok());
  std::vector<int> calls;
  (*ctx)->OnDispose([&] { calls.push_back(1); });
  (*ctx)->OnDispose([&] { calls.push_back(2); });
  (*ctx)->Dispose();
  (*ctx)->Dispose();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(EngineOrigins, V8NamesPreambleAndUserScript) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto engine = v8engine::New();
  auto ctx = engine->NewContext();
  ASSERT_TRUE(ctx.ok());
  ASSERT_FALSE((*ctx)->Eval("function where() { return new Error('x').stack; }"));
  auto out = engine->Execute(**ctx, "where() + '|' + new Error('y').stack");
  (*ctx)->Dispose();
  ASSERT_TRUE(out.ok()) << out.error().Text();
  const auto& text = out->As<std::string>();
  EXPECT_NE(text.find("at where (preamble.js:1:"), std::string::npos) << text;
  EXPECT_NE(text.find("at userscript.js:1:"), std::string::npos) << text;
}

TEST(EngineContexts, EachEngineRefusesTheOthersContext) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto v8 = v8engine::New();
  auto iso = isolateengine::New();
  auto iso_ctx = iso->NewContext();
  ASSERT_TRUE(iso_ctx.ok());
  auto out = v8->Execute(**iso_ctx, "1");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "expected *V8Context, got *isolateengine.InterpreterContext");
  (*iso_ctx)->Dispose();

  auto v8_ctx = v8->NewContext();
  ASSERT_TRUE(v8_ctx.ok());
  out = iso->Execute(**v8_ctx, "1");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "expected *InterpreterContext, got *v8engine.V8Context");
  (*v8_ctx)->Dispose();
}

TEST(EngineTurns, AV8RunWaitingForTheEngineParksItsTask) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto engine = v8engine::New();
  // Tasks continue through this queue, on this thread.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  concurrency::Home home = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(fn));
  };
  auto drain = [&] {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  };

  auto held = engine->NewContext();
  ASSERT_TRUE(held.ok());
  std::vector<std::string> results;
  for (int i = 0; i < 2; ++i) {
    bool finished = concurrency::StartTask(home, [&, i] {
      auto ctx = engine->NewContext();
      ASSERT_TRUE(ctx.ok());
      auto out = engine->Execute(**ctx, "'run " + std::to_string(i) + "'");
      (*ctx)->Dispose();
      results.push_back(out.ok() ? out->As<std::string>() : out.error().Text());
    });
    // Parked, not blocked: this thread went on.
    EXPECT_FALSE(finished);
  }
  drain();
  EXPECT_TRUE(results.empty()) << "no run while the first context lives";
  (*held)->Dispose();
  drain();
  EXPECT_EQ(results, (std::vector<std::string>{"run 0", "run 1"})) << "in order of arrival";
  EXPECT_EQ(concurrency::LiveTasks(), 0u);
}

TEST_P(EngineTest, StackBoundHoldsOnARequestTasksStack) {
  // Request handlers run on stacks of their own; a run there overflows into
  // a catchable RangeError, not past the task's stack.
  std::deque<std::function<void()>> queue;
  concurrency::Home home = [&](std::function<void()> fn) { queue.push_back(std::move(fn)); };
  global::Result<Value> out = global::Error::New("not run");
  const std::string body =
      "function f(n) { return f(n + 1) + 1; }"
      "try { f(0); 'no error' } catch (e) { e instanceof RangeError ? 'RangeError' : String(e) }";
  auto before = Context();  // made on this thread's own stack
  before->Dispose();
  EXPECT_TRUE(concurrency::StartTask(home, [&] {
    auto ctx = engine_->NewContext();
    ASSERT_TRUE(ctx.ok());
    out = engine_->Execute(**ctx, body);
    (*ctx)->Dispose();
  }));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, Value("RangeError"));
}

TEST_P(EngineTest, MemoryOutsideTheHeapIsCappedAndComesBack) {
  const std::string refused = "script error: script ran out of memory (array buffer limit 64 MiB)";
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"typed arrays kept", "const keep = []; for (let i = 0; i < 2048; i++) keep.push(new Uint8Array(1 << 20)); 1",
       refused},
      {"one large ArrayBuffer", "new ArrayBuffer(1 << 30).byteLength", refused},
      {"no WebAssembly to allocate memory no cap counts", "typeof WebAssembly", "undefined"},
      // Each run below keeps 48 MiB until its context goes: the cap holds
      // per isolate, and what an ended run kept makes room for the next.
      {"a run after the refusals", "globalThis.kept = new Uint8Array(48 << 20); String(kept.length)", "50331648"},
      {"and another", "globalThis.kept = new Uint8Array(48 << 20); String(kept.length)", "50331648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunWith(Value(), c.body);
    EXPECT_EQ(out.ok() ? out->As<std::string>() : out.error().Text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Kind::kV8, Kind::kIsolate),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::kV8 ? std::string("v8") : std::string("isolate");
                         });

}  // namespace
