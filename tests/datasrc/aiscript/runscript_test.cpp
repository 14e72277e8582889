// The sandbox's runtime: output rules, failures, the watchdog, limits,
// isolation between runs and the query function.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "scripting/runtime.hpp"

namespace {

using aiscript::QueryFn;
using aiscript::Row;
using aiscript::RunScript;

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scripting::InitPlatform()); }

  static std::string Out(std::string_view script, const QueryFn& q = {}) {
    auto out = RunScript(context::Background(), script, q, {});
    if (!out.ok()) return "ERROR " + out.error().Text();
    return *out;
  }
};

struct OutputCase {
  const char* script;
  const char* want;
};

TEST_F(RunScriptTest, OutputSections) {
  const OutputCase cases[] = {
      {"", "(no output)"},
      {"const a = 1; let b = {c: 2};", "(no output)"},
      {"42", "[result]\n42\n"},
      {"null", "(no output)"},
      {"undefined", "(no output)"},
      {"0", "[result]\n0\n"},
      {"false", "[result]\nfalse\n"},
      {"''", "[result]\n\"\"\n"},
      {"1.5", "[result]\n1.5\n"},
      {"console.log()", "[console]\n\n\n"},
      {"console.log(undefined); console.log(null)", "[console]\nnull\nnull\n\n"},
      {"console.log('a', 1, {b: 2})", "[console]\na 1 {\"b\":2}\n\n"},
      {"console.log('x'); 7", "[console]\nx\n\n[result]\n7\n"},
      // keys sorted, two spaces per level, <, > and & escaped
      {"({z: 1, a: [1, 2.5, 'x<y&z>'], m: {}})",
       "[result]\n{\n  \"a\": [\n    1,\n    2.5,\n    \"x\\u003cy\\u0026z\\u003e\"\n  ],\n  \"m\": {},\n  \"z\": 1\n}\n"},
      {"console.log({b: [], a: 'q'})", "[console]\n{\"a\":\"q\",\"b\":[]}\n\n"},
      {"new Date(Date.UTC(2024, 2, 5, 10, 0, 0))", "[result]\n\"2024-03-05T10:00:00Z\"\n"},
      {"2 ** 53", "[result]\n9007199254740992\n"},
      // values JSON cannot write fall back to their plain form
      {"NaN", "[result]\nNaN\n"},
      {"console.log(Infinity, [1, NaN])", "[console]\n+Inf 1,NaN\n\n"},
      {"const o = {n: 1}; o.self = o; o", "[result]\n[object Object]\n"},
      {"typeof query", "[result]\n\"undefined\"\n"},
      {"typeof httpGet + ' ' + typeof httpRequest", "[result]\n\"undefined undefined\"\n"},
      {"typeof add + typeof parseDate + typeof groupBy", "[result]\n\"functionfunctionfunction\"\n"},
      {"typeof require + typeof setTimeout", "[result]\n\"undefinedundefined\"\n"},
      // the stack bound throws a RangeError the script may catch
      {"function f() { return f() + 1 } try { f() } catch (e) { e.name }", "[result]\n\"RangeError\"\n"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Out(tc.script), tc.want) << tc.script;
}

TEST_F(RunScriptTest, FailuresAreScriptErrors) {
  const OutputCase cases[] = {
      {"throw new Error('boom')", "ERROR script error: Error: boom at line 1, column 1"},
      {"1 +", "ERROR script error: SyntaxError: Unexpected end of input at line 1, column 4"},
      {"\nconsole.error('x')", "ERROR script error: TypeError: console.error is not a function at line 2, column 9"},
      {"throw 'plain'", "ERROR script error: plain at line 1, column 1"},
      // the stack is bounded in bytes; an uncaught overflow ends the run
      {"function f(n) { return f(n + 1) + 1 } f(0)",
       "ERROR script error: RangeError: Maximum call stack size exceeded at line 1, column 17"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Out(tc.script), tc.want) << tc.script;
}

TEST_F(RunScriptTest, StackBoundHoldsOnATaskStack) {
  // Tool calls may run on a task's own stack: an overflow there is still a
  // RangeError, and a deeply nested result is still written (or, past the
  // nesting limit, shown in its plain form) without exhausting the stack.
  std::deque<std::function<void()>> queue;
  concurrency::Home home = [&](std::function<void()> fn) { queue.push_back(std::move(fn)); };
  std::vector<std::string> outs;
  const char* scripts[] = {
      "function f(n) { return f(n + 1) + 1 } try { f(0) } catch (e) { e instanceof RangeError }",
      "let o = 1; for (let i = 0; i < 400; i++) o = [o]; JSON.stringify(o).length",
      "let o = {}; for (let i = 0; i < 2000; i++) o = {o}; console.log(o); typeof o",
  };
  EXPECT_TRUE(concurrency::StartTask(home, [&] {
    for (const char* s : scripts) outs.push_back(Out(s));
  }));
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0], "[result]\ntrue\n");
  EXPECT_EQ(outs[1], "[result]\n801\n");
  EXPECT_EQ(outs[2], "[console]\n[object Object]\n\n[result]\n\"object\"\n");
}

// A QueryFn that lets the test know the script is running, then answers.
struct Started {
  std::promise<void> p;
  QueryFn Fn() {
    return [this](std::string_view) -> global::Result<std::vector<Row>> {
      p.set_value();
      return std::vector<Row>{};
    };
  }
};

TEST_F(RunScriptTest, EndlessLoopEndsAtTheDeadline) {
  clk::Fake fake;
  clk::ScopedDefault use(fake);
  Started started;
  auto fn = started.Fn();
  auto run = std::async(std::launch::async, [&] { return RunScript(context::Background(), "query('go'); for (;;) {}", fn, {}); });
  started.p.get_future().wait();
  fake.Advance(aiscript::kRunTimeout - std::chrono::seconds(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "ended before its deadline";
  fake.Advance(std::chrono::seconds(1));
  auto out = run.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: script timeout: execution exceeded 30 seconds");
  // the next run starts fresh and is not hit by the old deadline
  EXPECT_EQ(Out("1"), "[result]\n1\n");
}

TEST_F(RunScriptTest, CatchingDoesNotEscapeTheDeadline) {
  clk::Fake fake;
  clk::ScopedDefault use(fake);
  Started started;
  auto fn = started.Fn();
  auto run = std::async(std::launch::async, [&] {
    return RunScript(context::Background(), "query('go'); for (;;) { try { for (;;) {} } catch (e) {} }", fn, {});
  });
  started.p.get_future().wait();
  fake.Advance(aiscript::kRunTimeout);
  auto out = run.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: script timeout: execution exceeded 30 seconds");
}

TEST_F(RunScriptTest, CancellingTheContextInterrupts) {
  auto [c, cancel] = context::WithCancel(context::Background());
  Started started;
  auto fn = started.Fn();
  auto run = std::async(std::launch::async, [&, c = c] { return RunScript(c, "query('go'); while (true) {}", fn, {}); });
  started.p.get_future().wait();
  cancel();
  auto out = run.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "script error: context cancelled");

  // a context that is already over never runs the script
  auto [done, cancel2] = context::WithCancel(context::Background());
  cancel2();
  int calls = 0;
  QueryFn count = [&](std::string_view) -> global::Result<std::vector<Row>> {
    ++calls;
    return std::vector<Row>{};
  };
  auto out2 = RunScript(done, "query('x'); 1", count, {});
  ASSERT_FALSE(out2.ok());
  EXPECT_EQ(out2.error().Text(), "script error: context cancelled");
  EXPECT_EQ(calls, 0);
}

TEST_F(RunScriptTest, MemoryBombEndsTheRunNotTheProcess) {
  const char* bombs[] = {
      "const a = []; for (;;) a.push(new Array(1e6).fill(1.5))",
      "const keep = []; for (let i = 0;; i++) keep.push('x'.repeat(1e6) + i)",
      "const a = []; for (;;) { try { a.push({k: new Array(1e5).fill('y')}) } catch (e) {} }",
  };
  for (const char* bomb : bombs) {
    auto out = RunScript(context::Background(), bomb, {}, {});
    ASSERT_FALSE(out.ok()) << bomb;
    EXPECT_EQ(out.error().Text().rfind("script error: ", 0), 0u) << out.error().Text();
    EXPECT_NE(out.error().Text().find("memory"), std::string::npos) << out.error().Text();
  }
  // a small value that shares one large string many times is not copied
  // out whole: the host copy has a budget, past which the plain form is tried
  const std::string shared = "let a = ['x'.repeat(1 << 20)]; for (let i = 0; i < 12; i++) a = [a, a]; ";
  EXPECT_EQ(Out(shared + "console.log(a.length); 1"), "[console]\n2\n\n[result]\n1\n");
  auto out = RunScript(context::Background(), shared + "a", {}, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text().rfind("script error: ", 0), 0u) << out.error().Text();
  EXPECT_EQ(Out("[1, 2].length"), "[result]\n2\n");
}

TEST_F(RunScriptTest, MemoryOutsideTheHeapIsCappedToo) {
  // 2 GiB of typed arrays kept, 1 GiB of WebAssembly memory: neither lives
  // on the heap, so only their own caps stop them.
  const std::string refused = "ERROR script error: script ran out of memory (array buffer limit 64 MiB)";
  struct Case {
    const char* name;
    const char* script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"typed arrays kept", "const keep = []; for (let i = 0; i < 2048; i++) keep.push(new Uint8Array(1 << 20)); 1",
       refused + " at line 1, column 59"},
      {"one large ArrayBuffer", "new ArrayBuffer(1 << 30).byteLength", refused + " at line 1, column 1"},
      {"WebAssembly memory", "new WebAssembly.Memory({initial: 16384}).buffer.byteLength",
       "ERROR script error: ReferenceError: WebAssembly is not defined at line 1, column 1"},
      {"no WebAssembly at all", "typeof WebAssembly", "[result]\n\"undefined\"\n"},
      {"below the caps", "new Float64Array(4 << 20).fill(0.5).length", "[result]\n4194304\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Out(c.script), c.want);
  }
}

TEST_F(RunScriptTest, ParallelRunsShareNothing) {
  constexpr int kRuns = 8;
  std::vector<std::future<global::Result<std::string>>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string script = "const before = typeof mark; globalThis.mark = " + std::to_string(i) +
                               "; console.log('run', mark); Array.prototype.extra = 1; before + ' ' + mark";
    runs.push_back(std::async(std::launch::async, [script] { return RunScript(context::Background(), script, {}, {}); }));
  }
  for (int i = 0; i < kRuns; ++i) {
    auto out = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, "[console]\nrun " + std::to_string(i) + "\n\n[result]\n\"undefined " + std::to_string(i) + "\"\n");
  }
  EXPECT_EQ(Out("typeof mark + ' ' + typeof [].extra"), "[result]\n\"undefined undefined\"\n");
}

TEST_F(RunScriptTest, QueryReturnsARealArrayOfRows) {
  std::vector<std::string> seen;
  QueryFn q = [&](std::string_view sql) -> global::Result<std::vector<Row>> {
    seen.emplace_back(sql);
    return std::vector<Row>{
        {{"id", db::Value(1)}, {"name", db::Value("a")}, {"px", db::Value(1.25)}, {"ok", db::Value(true)},
         {"gone", db::Value()}},
        {{"id", db::Value(2)}, {"name", db::Value("b")}, {"px", db::Value(-3.5)}, {"ok", db::Value(false)},
         {"gone", db::Value()}},
    };
  };
  EXPECT_EQ(Out("const r = query('SELECT 1'); [Array.isArray(r), r.length, r.map(x => x.name).join(), "
                "r.filter(x => x.ok).length, r.slice(1)[0].px, r[0].gone, typeof r[0].id]",
                q),
            "[result]\n[\n  true,\n  2,\n  \"a,b\",\n  1,\n  -3.5,\n  null,\n  \"number\"\n]\n");
  // rows go straight into the helpers that take arrays
  EXPECT_EQ(Out("const r = query('x'); [sum(r.map(x => x.px)), Object.keys(groupBy(r, 'name')).join(), "
                "sortBy(r, 'px')[0].name]",
                q),
            "[result]\n[\n  \"-2.25\",\n  \"a,b\",\n  \"b\"\n]\n");
  seen.clear();
  EXPECT_EQ(Out("query(42, 'ignored'); 1", q), "[result]\n1\n");
  EXPECT_EQ(seen, std::vector<std::string>{"42"});
}

TEST_F(RunScriptTest, QueryFailures) {
  QueryFn failing = [](std::string_view) -> global::Result<std::vector<Row>> {
    return global::Error::New("aisql: only SELECT statements are allowed");
  };
  EXPECT_EQ(Out("try { query() } catch (e) { e instanceof Error && e.message }", failing),
            "[result]\n\"query() requires a SQL string argument\"\n");
  EXPECT_EQ(Out("try { query('DELETE FROM t') } catch (e) { e.message }", failing),
            "[result]\n\"query error: aisql: only SELECT statements are allowed\"\n");
  EXPECT_EQ(Out("query('DELETE FROM t')", failing),
            "ERROR script error: Error: query error: aisql: only SELECT statements are allowed at line 1, column 1");
}

}  // namespace
