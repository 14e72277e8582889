// Modules and instances on V8: values of every type cross both ways (i64 in
// full), host functions run with checked memory access, traps and host
// failures end only the call, a deadline or cancel stops an endless loop and
// closes that instance alone, and closing a module closes its instances.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "scripting/runtime.hpp"
#include "testdata.hpp"
#include "wasm/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using wasm::Signature;
using wasm::ValType;
using wasm::Value;

const Signature kI64Binary{{ValType::kI64, ValType::kI64}, {ValType::kI64}};

// The host side of calls.wasm. `started` fires when "spin" begins its loop.
struct Host {
  std::promise<void> started;
  bool started_set = false;

  std::vector<wasm::HostFunction> Functions() {
    return {
        {.module = "env",
         .name = "add64",
         .signature = kI64Binary,
         .fn = [](wasm::Caller&, std::span<const Value> a) -> global::Result<std::vector<Value>> {
           const auto x = std::get<std::int64_t>(a[0]);
           const auto y = std::get<std::int64_t>(a[1]);
           if (x == 13) return global::Error::New("thirteen is refused");
           if (x == 14) return std::vector<Value>{std::int32_t{1}};  // the wrong type
           if (x == 15) throw std::runtime_error("boom");
           return std::vector<Value>{static_cast<std::int64_t>(static_cast<std::uint64_t>(x) +
                                                               static_cast<std::uint64_t>(y))};
         }},
        {.module = "env",
         .name = "upper",
         .signature = kI64Binary,
         .fn = [](wasm::Caller& c, std::span<const Value> a) -> global::Result<std::vector<Value>> {
           const auto off = static_cast<std::uint64_t>(std::get<std::int64_t>(a[0]));
           const auto len = static_cast<std::uint64_t>(std::get<std::int64_t>(a[1]));
           auto bytes = c.Read(off, len);
           if (!bytes.ok()) return bytes.error();
           for (auto& ch : *bytes) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           if (auto err = c.Write(off, *bytes)) return err;
           return std::vector<Value>{static_cast<std::int64_t>(c.MemorySize())};
         }},
        {.module = "env",
         .name = "started",
         .signature = {},
         .fn = [this](wasm::Caller&, std::span<const Value>) -> global::Result<std::vector<Value>> {
           if (!started_set) {
             started_set = true;
             started.set_value();
           }
           return std::vector<Value>{};
         }},
    };
  }
};

class WasmRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = host_.Functions()});
    ASSERT_TRUE(mod.ok()) << mod.error().Text();
    module_ = *mod;
  }

  std::shared_ptr<wasm::Instance> NewInstance() {
    auto inst = module_->Instantiate(context::Background());
    EXPECT_TRUE(inst.ok()) << inst.error().Text();
    return inst.ok() ? *inst : nullptr;
  }

  // The call's single result as text, or "error: <text>".
  static std::string Call1(wasm::Instance& inst, std::string_view name, std::vector<Value> args,
                           const context::Context& c = context::Background()) {
    auto out = inst.Call(c, name, args);
    if (!out.ok()) return "error: " + out.error().Text();
    if (out->size() != 1) return "results: " + std::to_string(out->size());
    return std::visit([](auto v) { return std::to_string(v); }, (*out)[0]);
  }

  Host host_;
  std::shared_ptr<wasm::Module> module_;
};

TEST_F(WasmRuntimeTest, I64CrossesInFullBothWays) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b;
    std::string sum;
  };
  // 2^53+1 is where a double would round; the last rows wrap as wasm does.
  const Case cases[] = {
      {(std::int64_t{1} << 53) + 1, 0, "9007199254740993"},
      {-5, 3, "-2"},
      {kMax - 1, 1, std::to_string(kMax)},
      {kMax, 1, std::to_string(kMin)},
      {kMin, -1, std::to_string(kMax)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call1(*inst, "add_i64", {c.a, c.b}), c.sum) << c.a << " + " << c.b;
    // The same sum made by the host function: arguments and result pass
    // through an import as well.
    EXPECT_EQ(Call1(*inst, "via_host", {c.a, c.b}), c.sum) << c.a << " + " << c.b << " via the host";
  }
}

TEST_F(WasmRuntimeTest, OtherTypesAndSeveralResults) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  auto swapped = inst->Call(context::Background(), "swap", std::vector<Value>{std::int32_t{-7}, std::int64_t{1} << 40});
  ASSERT_TRUE(swapped.ok()) << swapped.error().Text();
  ASSERT_EQ(swapped->size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>((*swapped)[0]), std::int64_t{1} << 40);
  EXPECT_EQ(std::get<std::int32_t>((*swapped)[1]), -7);
  auto scaled = inst->Call(context::Background(), "scale", std::vector<Value>{1.5f, 0.25});
  ASSERT_TRUE(scaled.ok()) << scaled.error().Text();
  EXPECT_EQ(std::get<double>((*scaled)[0]), 0.375);
  auto none = inst->Call(context::Background(), "store8", std::vector<Value>{std::int32_t{0}, std::int32_t{65}});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(WasmRuntimeTest, BadCallsFailAndLeaveTheInstanceWorking) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string want;
  };
  const Case cases[] = {
      {"nope", {}, "error: export \"nope\" not found"},
      {"memory", {}, "error: export \"memory\" not found"},
      {"add_i64", {std::int32_t{1}, std::int32_t{2}}, "error: export \"add_i64\" takes (i64, i64), not (i32, i32)"},
      {"add_i64", {std::int64_t{1}}, "error: export \"add_i64\" takes (i64, i64), not (i64)"},
      {"div", {std::int32_t{1}, std::int32_t{0}}, "error: RuntimeError: divide by zero"},
      {"via_host", {std::int64_t{13}, std::int64_t{0}}, "error: thirteen is refused"},
      {"via_host", {std::int64_t{14}, std::int64_t{0}}, "error: host function env::add64 returned (i32), not (i64)"},
      {"via_host", {std::int64_t{15}, std::int64_t{0}}, "error: host function env::add64 failed: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call1(*inst, c.name, c.args), c.want) << c.name;
    // Each failure ends only its call.
    EXPECT_EQ(Call1(*inst, "div", {std::int32_t{7}, std::int32_t{2}}), "3") << "after " << c.name;
  }
  auto trapped = inst->Call(context::Background(), "trap");
  ASSERT_FALSE(trapped.ok());
  EXPECT_EQ(trapped.error().Text(), "RuntimeError: unreachable");
  EXPECT_TRUE(wasm::IsTrap(trapped.error()));
  // The payload carries the trap alone, for callers that word it themselves.
  ASSERT_NE(trapped.error().As<wasm::Trap>(), nullptr);
  EXPECT_EQ(trapped.error().As<wasm::Trap>()->message, "unreachable");
  // A host function's failure is the host's, not a trap of the module.
  auto refused = inst->Call(context::Background(), "via_host", std::vector<wasm::Value>{std::int64_t{13}, std::int64_t{0}});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(wasm::IsTrap(refused.error())) << refused.error().Text();
  EXPECT_FALSE(inst->Closed());
  EXPECT_TRUE(inst->HasFunction("spin"));
  EXPECT_FALSE(inst->HasFunction("memory"));
}

TEST_F(WasmRuntimeTest, InstancesShareTheCodeButNotTheState) {
  auto a = NewInstance();
  auto b = NewInstance();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Call1(*a, "count", {}), "1");
  EXPECT_EQ(Call1(*a, "count", {}), "2");
  EXPECT_EQ(Call1(*b, "count", {}), "1");
  ASSERT_FALSE(a->Write(0, "abc"));
  EXPECT_EQ(*b->Read(0, 3), std::string(3, '\0'));
  EXPECT_EQ(*a->Read(0, 3), "abc");
}

// Each instance runs in an isolate made for it: the next instance of the
// module starts from the module's own state, whatever the last one left
// in its globals and memory or however it was closed.
TEST_F(WasmRuntimeTest, EveryInstanceStartsAfreshInAnIsolateOfItsOwn) {
  auto first = module_->Instantiate(context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(Call1(**first, "count", {}), "1");
  EXPECT_EQ(Call1(**first, "count", {}), "2");
  ASSERT_FALSE((*first)->Write(0, "left behind"));
  EXPECT_EQ((*first)->IsolateUses(), 1u);
  (*first)->Close("closed by its owner");
  first = global::Error::New("released");

  auto next = module_->Instantiate(context::Background());
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ((*next)->IsolateUses(), 1u);
  EXPECT_EQ(Call1(**next, "count", {}), "1");
  EXPECT_EQ(*(*next)->Read(0, 11), std::string(11, '\0'));
  EXPECT_EQ(Call1(**next, "add_i64", {std::int64_t{40}, std::int64_t{2}}), "42");
  EXPECT_FALSE((*next)->Closed());
}

TEST_F(WasmRuntimeTest, MemoryAccessIsCheckedAgainstTheCurrentSize) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  constexpr std::uint64_t kPage = 65536;
  ASSERT_EQ(inst->MemorySize(), kPage);
  // The host reads and writes the instance's memory during a call.
  ASSERT_FALSE(inst->Write(100, "hello"));
  EXPECT_EQ(Call1(*inst, "call_upper", {std::int64_t{100}, std::int64_t{5}}), std::to_string(kPage));
  EXPECT_EQ(*inst->Read(100, 5), "HELLO");

  struct Case {
    std::uint64_t offset, length;
  };
  const Case outside[] = {{kPage, 1}, {kPage - 2, 3}, {0, kPage + 1}, {std::numeric_limits<std::uint64_t>::max(), 2},
                          {1, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : outside) {
    auto r = inst->Read(c.offset, c.length);
    ASSERT_FALSE(r.ok()) << c.offset << "+" << c.length;
    EXPECT_EQ(r.error().Text().rfind("memory access out of bounds", 0), 0u) << r.error().Text();
    EXPECT_TRUE(inst->Write(c.offset, std::string(std::min<std::uint64_t>(c.length, 8), 'x')) || c.length > 8)
        << c.offset << "+" << c.length;
  }
  EXPECT_TRUE(inst->Read(kPage, 0).ok());  // an empty block at the end is inside

  // The host's own access is checked the same way; its failure ends the call.
  EXPECT_EQ(Call1(*inst, "call_upper", {std::int64_t{kPage - 1}, std::int64_t{2}}),
            "error: memory access out of bounds: offset 65535, length 2, memory size 65536");

  // After the module grows its memory the new pages are reachable: the
  // view is fetched again, not kept from before.
  EXPECT_EQ(Call1(*inst, "grow", {std::int32_t{1}}), "1");
  EXPECT_EQ(inst->MemorySize(), 2 * kPage);
  ASSERT_FALSE(inst->Write(kPage + 10, "grown"));
  EXPECT_EQ(Call1(*inst, "call_upper", {std::int64_t{kPage + 10}, std::int64_t{5}}), std::to_string(2 * kPage));
  EXPECT_EQ(*inst->Read(kPage + 10, 5), "GROWN");
}

TEST_F(WasmRuntimeTest, DeadlineOrCancelStopsTheLoopAndClosesThatInstanceOnly) {
  struct Case {
    const char* what;
    std::string want;
  };
  for (const Case& c : {Case{"deadline", "context deadline exceeded"}, Case{"cancel", "context canceled"}}) {
    Host host;
    auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = host.Functions()});
    ASSERT_TRUE(mod.ok()) << mod.error().Text();
    auto spinning = (*mod)->Instantiate(context::Background());
    auto other = (*mod)->Instantiate(context::Background());
    ASSERT_TRUE(spinning.ok() && other.ok());

    clk::Fake fake;
    auto [ctx, cancel] = std::string(c.what) == "deadline" ? context::WithTimeout(context::Background(), 5s, fake)
                                                           : context::WithCancel(context::Background());
    auto started = host.started.get_future();
    auto result = std::async(std::launch::async, [&, ctx = ctx] { return Call1(**spinning, "spin", {}, ctx); });
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << c.what;
    if (std::string(c.what) == "deadline") {
      fake.Advance(4s);
      EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "stopped before its deadline";
      fake.Advance(1s);
    } else {
      cancel();
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << c.what;
    EXPECT_EQ(result.get(), "error: " + c.want);
    EXPECT_EQ((*spinning)->Closed(), c.want);
    EXPECT_EQ(Call1(**spinning, "count", {}), "error: instance is closed: " + c.want);
    EXPECT_EQ(Call1(**other, "count", {}), "1") << c.what;
    cancel();
  }
}

TEST_F(WasmRuntimeTest, AContextDoneBeforeTheCallLeavesTheInstanceOpen) {
  auto inst = NewInstance();
  ASSERT_TRUE(inst);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_EQ(Call1(*inst, "count", {}, ctx), "error: context canceled");
  EXPECT_FALSE(inst->Closed());
  EXPECT_EQ(Call1(*inst, "count", {}), "1");
}

TEST_F(WasmRuntimeTest, ClosingTheModuleClosesItsInstances) {
  auto spinning = NewInstance();
  auto idle = NewInstance();
  ASSERT_TRUE(spinning && idle);
  auto started = host_.started.get_future();
  auto result = std::async(std::launch::async, [&] { return Call1(*spinning, "spin", {}); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  module_->Close();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), "error: module is closed");
  EXPECT_EQ(Call1(*idle, "count", {}), "error: instance is closed: module is closed");
  EXPECT_EQ(Call1(*spinning, "count", {}), "error: instance is closed: module is closed");
  EXPECT_TRUE(module_->Closed());
  auto late = module_->Instantiate(context::Background());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "failed to instantiate module: module is closed");
}

TEST_F(WasmRuntimeTest, InstantiationChecksImportsAndIsBounded) {
  // No host functions at all, and a 32-bit view of a 64-bit host function.
  auto bare = wasm::Module::Compile(wasmtest::ModuleBytes("calls"));
  ASSERT_TRUE(bare.ok());
  auto inst = (*bare)->Instantiate(context::Background());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), "failed to instantiate module: unknown import env::add64");

  Host host;
  auto narrow = wasm::Module::Compile(wasmtest::ModuleBytes("narrow_import"), {.host_functions = host.Functions()});
  ASSERT_TRUE(narrow.ok());
  inst = (*narrow)->Instantiate(context::Background());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(),
            "failed to instantiate module: import env::add64 has type (i32, i32) -> (i32), the host function "
            "(i64, i64) -> (i64)");

  auto mem = wasm::Module::Compile(wasmtest::ModuleBytes("memory_import"));
  ASSERT_TRUE(mem.ok());
  inst = (*mem)->Instantiate(context::Background());
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), "failed to instantiate module: import env::memory is not a function");

  // A start function that never returns is stopped by the deadline.
  Host looping;
  auto start = wasm::Module::Compile(wasmtest::ModuleBytes("start_loop"), {.host_functions = looping.Functions()});
  ASSERT_TRUE(start.ok()) << start.error().Text();
  clk::Fake fake;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 1s, fake);
  auto started = looping.started.get_future();
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return (*start)->Instantiate(ctx); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  fake.Advance(1s);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto failed = result.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed to instantiate module: context deadline exceeded");
  cancel();
}

TEST_F(WasmRuntimeTest, CompileFailuresNameTheCause) {
  const std::string header("\0asm\1\0\0\0", 8);
  struct Case {
    const char* what;
    std::string bytes;
    std::string prefix;
  };
  // The last one reads well but V8 refuses it: a function body is missing.
  const Case cases[] = {
      {"not wasm", "hello", "failed to compile module: malformed module: "},
      {"cut section", header + std::string("\x01\x09", 2), "failed to compile module: malformed module: "},
      {"no code", header + std::string("\x01\x04\x01\x60\x00\x00\x03\x02\x01\x00", 10),
       "failed to compile module: CompileError: "},
  };
  for (const auto& c : cases) {
    auto mod = wasm::Module::Compile(c.bytes);
    ASSERT_FALSE(mod.ok()) << c.what;
    EXPECT_EQ(mod.error().Text().rfind(c.prefix, 0), 0u) << c.what << ": " << mod.error().Text();
  }
}

}  // namespace

namespace {

TEST(WasmMemoryCapTest, GrowthStopsAtTheCap) {
  ASSERT_FALSE(scripting::InitPlatform());
  Host host;
  struct Case {
    std::uint32_t cap;
    std::int32_t grow_by;
    std::string first, second;
  };
  // calls.wasm starts with one page and declares no maximum.
  const Case cases[] = {
      {2, 1, "1", "-1"},
      {3, 1, "1", "2"},
      {1, 1, "-1", "-1"},
      {wasm::kDefaultMaxMemoryPages, static_cast<std::int32_t>(wasm::kDefaultMaxMemoryPages), "-1", "-1"},
  };
  for (const auto& c : cases) {
    auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = host.Functions(), .max_memory_pages = c.cap});
    ASSERT_TRUE(mod.ok()) << mod.error().Text();
    auto inst = (*mod)->Instantiate(context::Background());
    ASSERT_TRUE(inst.ok()) << inst.error().Text();
    auto grow = [&] {
      auto out = (*inst)->Call(context::Background(), "grow", std::vector<Value>{c.grow_by});
      return out.ok() ? std::to_string(std::get<std::int32_t>((*out)[0])) : out.error().Text();
    };
    EXPECT_EQ(grow(), c.first) << "cap " << c.cap;
    EXPECT_EQ(grow(), c.second) << "cap " << c.cap;
    EXPECT_LE((*inst)->MemorySize(), std::uint64_t{c.cap} * 65536) << "cap " << c.cap;
  }
  auto too_big = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = host.Functions(), .max_memory_pages = 0});
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().Text(), "failed to compile module: memory of 1 pages exceeds the cap of 0 pages");
}

}  // namespace

namespace {

TEST(WasmReentryTest, AHostFunctionCannotCallItsOwnInstance) {
  ASSERT_FALSE(scripting::InitPlatform());
  Host host;
  auto fns = host.Functions();
  std::shared_ptr<wasm::Instance> self;
  std::string inner_read;
  // add64 calls back into the instance that is calling it: a call and a
  // memory read, each of which would wait forever on the instance's lock.
  fns[0].fn = [&](wasm::Caller&, std::span<const Value>) -> global::Result<std::vector<Value>> {
    auto read = self->Read(0, 1);
    inner_read = read.ok() ? "read worked" : read.error().Text();
    auto again = self->Call(context::Background(), "count");
    if (!again.ok()) return again.error();
    return std::vector<Value>{std::int64_t{0}};
  };
  auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = fns});
  ASSERT_TRUE(mod.ok());
  auto inst = (*mod)->Instantiate(context::Background());
  ASSERT_TRUE(inst.ok());
  self = *inst;
  auto out = self->Call(context::Background(), "via_host", std::vector<Value>{std::int64_t{1}, std::int64_t{2}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "instance is busy with a call on this thread");
  EXPECT_EQ(inner_read, "instance is busy with a call on this thread");
  // From outside, between calls, both work again.
  auto count = self->Call(context::Background(), "count");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(std::get<std::int32_t>((*count)[0]), 1);
  EXPECT_TRUE(self->Read(0, 1).ok());
  self.reset();
}

}  // namespace

namespace {

TEST(WasmCeilingTest, ACallWithoutDeadlineStopsAtTheRunCeiling) {
  ASSERT_FALSE(scripting::InitPlatform());
  clk::Fake fake;
  clk::ScopedDefault use(fake);
  Host host;
  auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = host.Functions()});
  ASSERT_TRUE(mod.ok());
  auto inst = (*mod)->Instantiate(context::Background());
  ASSERT_TRUE(inst.ok());
  auto started = host.started.get_future();
  auto result = std::async(std::launch::async, [&] { return (*inst)->Call(context::Background(), "spin"); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  fake.Advance(scripting::kRunCeiling);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto out = result.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), scripting::kCeilingReason);
  EXPECT_EQ((*inst)->Closed(), std::string(scripting::kCeilingReason));
}

}  // namespace

namespace {

// A module that asks V8 for a table larger than an instance may have: at
// compile time it is refused, at run time table.grow answers -1 and the
// module goes on. Before the cap either ended the process.
TEST(WasmTableCapTest, TablesStopAtTheCap) {
  ASSERT_FALSE(scripting::InitPlatform());
  const std::string grower = wasmtest::Assemble(R"((module
      (table $t 1 funcref)
      (func (export "grow") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))
      (func (export "size") (result i32) (table.size $t))))");
  auto mod = wasm::Module::Compile(grower);
  ASSERT_TRUE(mod.ok()) << mod.error().Text();
  auto inst = (*mod)->Instantiate(context::Background());
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  auto call = [&](const char* name, std::vector<Value> args) {
    auto out = (*inst)->Call(context::Background(), name, args);
    return out.ok() ? std::to_string(std::get<std::int32_t>((*out)[0])) : out.error().Text();
  };
  const std::int32_t cap = static_cast<std::int32_t>(wasm::kDefaultLimits.table_entries);
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string want;
  };
  const Case cases[] = {
      {"grow", {std::int32_t{9'999'999}}, "-1"},
      {"size", {}, "1"},
      {"grow", {std::int32_t{cap - 1}}, "1"},
      {"size", {}, std::to_string(cap)},
      {"grow", {std::int32_t{1}}, "-1"},
      {"size", {}, std::to_string(cap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(call(c.name, c.args), c.want);
  }

  // All the tables a module may have, each grown to the cap, fit an
  // instance.
  std::string all = "(module";
  std::string body;
  for (std::uint32_t i = 0; i < wasm::kDefaultLimits.tables; ++i) {
    all += " (table $t" + std::to_string(i) + " 1 funcref)";
    body += " (drop (table.grow $t" + std::to_string(i) + " (ref.null func) (i32.const " + std::to_string(cap - 1) + ")))";
  }
  all += " (func (export \"grow_all\") (result i32)" + body + " (table.size $t7)))";
  auto many = wasm::Module::Compile(wasmtest::Assemble(all));
  ASSERT_TRUE(many.ok()) << many.error().Text();
  auto grown = (*many)->Instantiate(context::Background());
  ASSERT_TRUE(grown.ok()) << grown.error().Text();
  auto size = (*grown)->Call(context::Background(), "grow_all");
  ASSERT_TRUE(size.ok()) << size.error().Text();
  EXPECT_EQ(std::get<std::int32_t>((*size)[0]), cap);

  auto huge = wasm::Module::Compile(wasmtest::Assemble("(module (table 10000000 funcref))"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Text(),
            "failed to compile module: table of 10000000 entries exceeds the cap of 100000 entries");
}

}  // namespace

namespace {

// A function at the limits of locals and nesting, with every level an if
// (each splits the compiler's state of all locals), compiles and runs.
TEST(WasmLimitsTest, AFunctionAtTheLimitsCompilesAndRuns) {
  ASSERT_FALSE(scripting::InitPlatform());
  const auto& l = wasm::kDefaultLimits;
  std::string wat = "(module (func (export \"deep\") (param i32) (result i32) (local " +
                    wasmtest::Repeat("i64 ", l.function_locals - 1) + ")";
  wat += wasmtest::Repeat("(if (local.get 0) (then (local.set 1 (i64.add (local.get 1) (i64.const 1))) ",
                          l.nesting_depth - 1);
  wat += wasmtest::Repeat("))", l.nesting_depth - 1) + " (i32.wrap_i64 (local.get 1))))";
  auto mod = wasm::Module::Compile(wasmtest::Assemble(wat));
  ASSERT_TRUE(mod.ok()) << mod.error().Text();
  auto inst = (*mod)->Instantiate(context::Background());
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  auto out = (*inst)->Call(context::Background(), "deep", std::vector<Value>{std::int32_t{1}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(std::get<std::int32_t>((*out)[0]), static_cast<std::int32_t>(l.nesting_depth - 1));
}

}  // namespace

namespace {

// Isolates from the pool across threads: instances of one compiled module
// made and dropped on eight threads at once, each on an isolate made ahead
// or given back by another instance, compute the same results and start
// from a clean state; a stopped instance's isolate is not handed out again.
TEST(WasmIsolatePoolTest, PooledIsolatesServeManyThreadsAtOnce) {
  ASSERT_FALSE(scripting::InitPlatform());
  Host host;
  auto fns = host.Functions();
  // "spin" reports its start through `started`; the pool test does not wait for it.
  for (auto& f : fns) {
    if (f.name == "started") f.fn = [](wasm::Caller&, std::span<const Value>) { return std::vector<Value>{}; };
  }
  auto mod = wasm::Module::Compile(wasmtest::ModuleBytes("calls"), {.host_functions = fns});
  ASSERT_TRUE(mod.ok()) << mod.error().Text();
  constexpr int kThreads = 8, kRounds = 120;
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  std::atomic<std::uint64_t> reused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto inst = (*mod)->Instantiate(context::Background(), {.pooled_isolate = true});
        if (!inst.ok()) {
          fail("instantiate: " + inst.error().Text());
          continue;
        }
        if ((*inst)->IsolateUses() > 1) ++reused;
        auto expect = [&](std::string_view name, std::vector<Value> args, std::int64_t want) {
          auto out = (*inst)->Call(context::Background(), name, args);
          const bool ok = out.ok() && out->size() == 1 &&
                          std::visit([](auto v) { return static_cast<std::int64_t>(v); }, (*out)[0]) == want;
          if (!ok) fail(std::string(name) + ": " + (out.ok() ? "wrong result" : out.error().Text()));
        };
        expect("count", {}, 1);
        expect("add_i64", {std::int64_t{t}, std::int64_t{r}}, t + r);
        auto left = (*inst)->Read(0, 4);
        if (!left.ok() || *left != std::string(4, '\0')) fail("memory not fresh");
        if ((*inst)->Write(0, "used")) fail("write");
        if (r % 10 == 0) {
          // Stopped by its deadline: the instance closes and its isolate
          // is dropped rather than pooled (a deadline that passed before
          // the call began refuses it and leaves the instance open).
          auto [c, cancel] = context::WithTimeout(context::Background(), 5ms);
          auto out = (*inst)->Call(c, "spin");
          cancel();
          if (out.ok()) fail("spin was not stopped");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  EXPECT_GT(reused.load(), 0u) << "no instance got an isolate back from the pool";
}

}  // namespace
