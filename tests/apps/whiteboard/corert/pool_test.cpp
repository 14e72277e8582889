// The core pool's edges: runtimes start on demand and are reused, a third
// caller waits for a slot and gives up with its context, a script past the
// limit or its heap cap loses its runtime and the next call gets a fresh
// one, and the script's errors, bad arguments and results that do not fit
// come back as errors of their own kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/whiteboard/corert/corert.hpp"
#include "concurrency/task.hpp"
#include "context/context.hpp"
#include "support/manual_home.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
namespace corert = whiteboard::corert;

// A stand-in core whose functions show the pool's behaviour.
constexpr std::string_view kProbe = R"js(
globalThis.wbCore = { call(name, argText) {
  const a = JSON.parse(argText);
  switch (name) {
    case "echo": return JSON.stringify({ result: a });
    case "busy": { const until = Date.now() + a.ms; while (Date.now() < until) {} return JSON.stringify({ result: a.tag }); }
    case "loop": for (;;) {}
    case "grow": { const keep = []; for (;;) keep.push(new Array(100000).fill(keep.length)); }
    case "aes": return JSON.stringify({ error: { name: "AesError", message: "2 problems", problems: [{ path: "elements[0]" }] } });
    case "type": return JSON.stringify({ error: { name: "TypeError", message: "x is undefined", stack: "at f" } });
    default: return "not json";
  }
} };
)js";

corert::Pool ProbePool() { return corert::Pool({.source = std::string(kProbe)}); }

// Calls that overlap, one per slot, each holding its runtime for a while;
// answers their errors' texts ("" for none).
std::vector<std::string> OverlappingCalls(corert::Pool& pool) {
  std::vector<std::future<std::string>> calls;
  for (std::size_t i = 0; i < corert::Pool::kSlots; ++i) {
    calls.push_back(std::async(std::launch::async, [&pool, i] {
      return pool.Call(context::Background(), "busy", {{"ms", 500}, {"tag", i}}).Text();
    }));
  }
  std::vector<std::string> out;
  for (auto& c : calls) out.push_back(c.get());
  return out;
}

TEST(PoolTest, RuntimesStartOnFirstNeedAndAreReused) {
  corert::Pool pool({.source = std::string(kProbe)});
  EXPECT_EQ(pool.Starts(), 0u);
  json::Value out;
  ASSERT_FALSE(pool.Call(context::Background(), "echo", {{"n", 1}}, &out));
  EXPECT_EQ(out, json::Value({{"n", 1}}));
  EXPECT_EQ(pool.Starts(), 1u);
  // Calls one after the other take the runtime used last, so the other
  // slot stays empty until two calls overlap.
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(pool.Call(context::Background(), "echo", {{"n", i}}, &out));
    EXPECT_EQ(out["n"], i);
  }
  EXPECT_EQ(pool.Starts(), 1u) << "a call after another reuses its runtime";
  EXPECT_EQ(OverlappingCalls(pool), std::vector<std::string>(corert::Pool::kSlots, ""));
  EXPECT_EQ(pool.Starts(), 2u) << "overlapping calls fill both slots";
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.Call(context::Background(), "echo", {{"n", i}}));
  EXPECT_EQ(OverlappingCalls(pool), std::vector<std::string>(corert::Pool::kSlots, ""));
  EXPECT_EQ(pool.Starts(), 2u) << "started runtimes are reused";
}

TEST(PoolTest, ThirdConcurrentCallWaitsAndEndsWithItsContext) {
  corert::Pool pool({.source = std::string(kProbe)});
  auto busy = [&](int tag) {
    return std::async(std::launch::async, [&pool, tag] {
      json::Value out;
      auto err = pool.Call(context::Background(), "busy", {{"ms", 1500}, {"tag", tag}}, &out);
      return err ? -1 : out.get<int>();
    });
  };
  auto a = busy(1);
  auto b = busy(2);
  // Both runtimes are taken once both have started.
  for (int i = 0; i < 400 && pool.Starts() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool.Starts(), 2u);
  std::this_thread::sleep_for(100ms);
  auto [c, cancel] = context::WithTimeout(context::Background(), 200ms);
  const auto before = std::chrono::steady_clock::now();
  auto err = pool.Call(c, "echo", {{"n", 3}});
  EXPECT_TRUE(err.Is(global::errs::kDeadline)) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 190ms);
  cancel();
  // A caller without a deadline waits until a slot comes back.
  json::Value out;
  ASSERT_FALSE(pool.Call(context::Background(), "echo", {{"n", 4}}, &out));
  EXPECT_EQ(out["n"], 4);
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
  EXPECT_EQ(pool.Starts(), 2u) << "the waiting caller reused a runtime";
}

// An engine whose runtimes note each call's tag as the call begins; a call
// with a tag of 100 or more holds its runtime until the test lets it go.
class GatedEngine : public corert::Engine {
 public:
  std::string Name() const override { return "gated"; }
  global::Result<std::unique_ptr<corert::Runtime>> Start(std::string_view) override {
    return std::unique_ptr<corert::Runtime>(new GatedRuntime(*this));
  }
  void Release(int tag) {
    std::lock_guard lock(mu_);
    released_.push_back(tag);
    cv_.notify_all();
  }
  std::vector<int> Served() const {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  class GatedRuntime : public corert::Runtime {
   public:
    explicit GatedRuntime(GatedEngine& e) : e_(e) {}
    global::Result<std::string> Call(std::string_view, std::string_view args) override {
      const int tag = json::Parse(args)->value("tag", 0);
      std::unique_lock lock(e_.mu_);
      e_.served_.push_back(tag);
      if (tag >= 100) {
        e_.cv_.wait(lock, [&] { return interrupted_ || std::ranges::count(e_.released_, tag) > 0; });
      }
      return "{\"result\":" + std::to_string(tag) + "}";
    }
    void Interrupt() override {
      std::lock_guard lock(e_.mu_);
      interrupted_ = true;
      e_.cv_.notify_all();
    }
    bool Spent() const override { return false; }

   private:
    GatedEngine& e_;
    bool interrupted_ = false;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> served_, released_;
};

TEST(PoolTest, WaitingCallersAreServedInArrivalOrder) {
  auto engine = std::make_shared<GatedEngine>();
  corert::Pool pool({.engine = engine, .source = "gated", .timeout = 10min});
  auto call = [&pool](int tag) {
    return std::async(std::launch::async, [&pool, tag] {
      json::Value out;
      auto err = pool.Call(context::Background(), "busy", {{"tag", tag}}, &out);
      return err ? -1 : out.get<int>();
    });
  };
  // Both runtimes held; four callers arrive one after the other.
  auto first = call(100), second = call(200);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine->Served().size() == 2; }));
  std::vector<std::future<int>> waiters;
  for (int who = 1; who <= 4; ++who) {
    waiters.push_back(call(who));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return pool.Waiting() == static_cast<std::size_t>(who); }));
  }
  // One runtime comes back: it serves them one after the other, in the
  // order they came, while the other is still held.
  engine->Release(100);
  for (int who = 1; who <= 4; ++who) EXPECT_EQ(waiters[who - 1].get(), who);
  const std::vector<int> served = engine->Served();
  ASSERT_EQ(served.size(), 6u);
  EXPECT_EQ(std::vector<int>(served.begin() + 2, served.end()), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(pool.Waiting(), 0u);
  engine->Release(200);
  EXPECT_EQ(first.get(), 100);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(pool.Starts(), 2u);
}

TEST(PoolTest, WaitingTaskParksAndLeavesItsThreadFree) {
  corert::Pool pool({.source = std::string(kProbe)});
  auto busy = [&pool] {
    return std::async(std::launch::async, [&pool] {
      return pool.Call(context::Background(), "busy", {{"ms", 600}, {"tag", 0}}).Text();
    });
  };
  auto a = busy();
  auto b = busy();
  for (int i = 0; i < 400 && pool.Starts() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool.Starts(), 2u);
  testsupport::ManualHome home;
  std::atomic<bool> done{false};
  json::Value out;
  global::Error err;
  const bool finished = concurrency::StartTask(home.Poster(), [&] {
    err = pool.Call(context::Background(), "echo", {{"n", 7}}, &out);
    done = true;
  });
  EXPECT_FALSE(finished) << "the task parked and the thread came back";
  EXPECT_FALSE(done);
  for (int i = 0; i < 500 && !done; ++i) {
    home.Drain();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(done);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out["n"], 7);
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
}

struct Failure {
  const char* name;
  const char* fn;
  const char* text;      // a part of the error's text
  bool timed_out;        // wraps kTimedOut
  bool fresh_runtime;    // the next call starts a new runtime
};

class PoolFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(PoolFailureTest, RuntimeIsReplacedOnlyAfterTimeoutOrHeapCap) {
  const Failure& f = GetParam();
  auto pool = ProbePool();
  ASSERT_EQ(OverlappingCalls(pool), std::vector<std::string>(corert::Pool::kSlots, ""));
  const auto started = pool.Starts();
  ASSERT_EQ(started, corert::Pool::kSlots);
  auto err = pool.Call(context::Background(), f.fn, {{"x", 1}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(f.text), std::string::npos) << err.Text();
  EXPECT_EQ(err.Is(corert::kTimedOut), f.timed_out) << err.Text();
  // The next call takes the runtime that is left; calls on both slots at
  // once start a fresh one in a lost runtime's slot.
  json::Value out;
  ASSERT_FALSE(pool.Call(context::Background(), "echo", {{"after", 1}}, &out));
  EXPECT_EQ(out["after"], 1);
  EXPECT_EQ(pool.Starts(), started);
  EXPECT_EQ(OverlappingCalls(pool), std::vector<std::string>(corert::Pool::kSlots, ""));
  EXPECT_EQ(pool.Starts(), started + (f.fresh_runtime ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolFailureTest,
    ::testing::Values(
        Failure{"loop", "loop", "whiteboard core call timed out: loop ran longer than 5s", true, true},
        Failure{"heap", "grow", "ran out of memory", false, true},
        Failure{"bad_answer", "other", "decode other answer: ", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoolTest, ScriptThatDoesNotLoadLeavesTheSlotEmptyForTheNextAttempt) {
  const struct {
    const char* source;
    const char* text;
  } cases[] = {
      {"throw new Error('boom')", "start v8 runtime: load bundle: Error: boom"},
      {"var wbCore = { call: 5 };", "start v8 runtime: wbCore.call is not a function"},
      {"var nothing = 1;", "start v8 runtime: find wbCore.call: ReferenceError: wbCore is not defined"},
      {"(", "start v8 runtime: load bundle: SyntaxError: Unexpected end of input"},
  };
  for (const auto& c : cases) {
    corert::Pool pool({.source = c.source});
    // More attempts than slots: a slot kept by a failed start would make
    // the third one wait until its deadline.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
      auto err = pool.Call(ctx, "echo", {{"x", 1}});
      cancel();
      EXPECT_EQ(err.Text(), c.text) << "attempt " << attempt;
    }
    EXPECT_EQ(pool.Starts(), 0u);
  }
}

TEST(PoolTest, ScriptErrorsKeepNameMessageAndProblems) {
  auto pool = ProbePool();
  auto err = pool.Call(context::Background(), "aes", {{"x", 1}});
  const auto* core = corert::AsCoreError(err);
  ASSERT_NE(core, nullptr) << err.Text();
  EXPECT_TRUE(core->IsInputError());
  EXPECT_EQ(err.Text(), "2 problems");
  EXPECT_EQ(core->problems, json::Value::parse(R"([{"path":"elements[0]"}])"));
  err = pool.Call(context::Background(), "type", {{"x", 1}});
  core = corert::AsCoreError(err);
  ASSERT_NE(core, nullptr) << err.Text();
  EXPECT_FALSE(core->IsInputError());
  EXPECT_EQ(core->name, "TypeError");
  EXPECT_EQ(core->stack, "at f");
}

// The process-wide pool, fresh for each test.
class CorePoolTest : public ::testing::Test {
 protected:
  static corert::Pool& Pool() { return corert::Default(); }
  global::Installed<corert::Pool> pool_ = corert::InstallPool();
};

TEST_F(CorePoolTest, UnknownFunctionAndNonJsonArgumentsAreCoreErrors) {
  auto err = Pool().Call(context::Background(), "noSuchThing", json::Value::object());
  const auto* core = corert::AsCoreError(err);
  ASSERT_NE(core, nullptr) << err.Text();
  EXPECT_EQ(core->name, "Error");
  EXPECT_EQ(core->message, "wb-core has no function 'noSuchThing'");
  EXPECT_FALSE(core->IsInputError());
  err = Pool().CallText(context::Background(), "completeRecords", "{\"records\": [");
  core = corert::AsCoreError(err);
  ASSERT_NE(core, nullptr) << err.Text();
  EXPECT_EQ(core->name, "SyntaxError");
  err = Pool().Call(context::Background(), "completeRecords", json::Value::array());
  EXPECT_EQ(err.Text(), "encode completeRecords arguments: arguments are not a JSON object");
}

TEST_F(CorePoolTest, ResultThatDoesNotFitOutFailsAndNoOutIgnoresIt) {
  const json::Value args = {{"records", json::Value::array({{{"type", "ellipse"}}})}};
  std::vector<int> wrong;
  auto err = Pool().Call(context::Background(), "completeRecords", args, &wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("decode completeRecords result: ", 0), 0u) << err.Text();
  EXPECT_FALSE(Pool().Call(context::Background(), "completeRecords", args));
  json::Value out;
  ASSERT_FALSE(Pool().Call(context::Background(), "completeRecords", args, &out));
  EXPECT_EQ(out["records"][0]["width"], 100);
  EXPECT_EQ(out["records"][0]["strokeColor"], "#1e1e1e");
}

// The pool writes its arguments in ASCII alone; every text reaches the
// script as it was, and comes back so.
TEST_F(CorePoolTest, TextsOfEveryRangeReachTheScriptUnchanged) {
  struct Case {
    std::string sent;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"plain ASCII \"quoted\" \\ <b>&</b>", "plain ASCII \"quoted\" \\ <b>&</b>"},
      {"caf\xC3\xA9 \xC3\xBF", "caf\xC3\xA9 \xC3\xBF"},                      // two-byte sequences
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\xA8 \xEF\xBF\xBF", "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\xA8 \xEF\xBF\xBF"},  // three
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF4\x8F\xBF\xBF", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xF4\x8F\xBF\xBF"},  // pairs
      {"line\none\ttab\x01", "line\none\ttab\x01"},
      {"bad \xFF byte \xE6\x97", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD"},  // replaced as Dump replaces them
  };
  for (const auto& c : cases) {
    const json::Value args = {{"records", json::Value::array({{{"type", "text"}, {"text", c.sent}}})}};
    json::Value out;
    auto err = Pool().Call(context::Background(), "completeRecords", args, &out);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out["records"][0]["text"], c.received) << json::Dump(c.sent);
  }
}

TEST_F(CorePoolTest, SeedFixesIdsAndNoncesWhileUnseededIdsComeFromTheHostSource) {
  auto make = [](const json::Value& ctx) {
    json::Value out;
    json::Value args = {{"records", json::Value::parse(R"([{"type":"rectangle","label":"Hello there"},{"type":"arrow"}])")},
                        {"ctx", ctx}};
    auto err = Pool().Call(context::Background(), "newRecords", args, &out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  const json::Value seeded = {{"seed", 42}, {"now", 1700000000000}, {"actor", "agent:t"}};
  const auto first = make(seeded);
  const auto second = make(seeded);
  ASSERT_EQ(first["records"].size(), 3u);
  EXPECT_EQ(json::Dump(first), json::Dump(second));
  EXPECT_NE(json::Dump(make({{"seed", 43}, {"now", 1700000000000}})["ids"]), json::Dump(first["ids"]));

  const std::regex id_pattern("^[A-Za-z0-9_-]{21}$");
  const auto a = make({{"now", 1}});
  const auto b = make({{"now", 1}});
  for (const auto* out : {&a, &b}) {
    for (const auto& r : (*out)["records"]) EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(), id_pattern));
  }
  EXPECT_NE(a["ids"], b["ids"]);
  EXPECT_NE(a["records"][0]["versionNonce"], b["records"][0]["versionNonce"]);
}

}  // namespace
