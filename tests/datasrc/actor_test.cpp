// Instance calls with the recovery of broken WebAssembly instances, and
// shared streams, against the fake exchange of the test edition.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "datasrc/actor/system.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace core = datasrc::core;
using datasrc::actor::System;
using testedition::FakeExchangeScript;

class ActorTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::Migrate(h_, rec::Info<core::Connection>()));
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    registry_.emplace(h_);
    registry_->RegisterBuiltIn("fake_exchange", testedition::FakeExchangeFactory(script_), testedition::FakeExchangeFields,
                               {.Service = "fake_exchange"});
    core::Connection c{.UserID = 1, .Type = "builtin", .Service = "fake_exchange", .Category = "cex"};
    ASSERT_FALSE(core::InsertConnection(h_, c));
    id_ = c.ID;
    system_.emplace(*registry_);
  }
  void TearDown() override {
    system_.reset();
    registry_.reset();
    dbtest::DialectTest::TearDown();
  }

  core::Response Call(const std::string& name) { return system_->Request(context::Background(), id_, {.Name = name}); }

  // Pushes one value into the newest upstream.
  void Push(int n) {
    std::lock_guard lk(script_->mu);
    ASSERT_FALSE(script_->upstreams.empty());
    script_->upstreams.back()->TrySend(core::StreamData{.StreamID = "s", .Data = n});
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  std::shared_ptr<FakeExchangeScript> script_ = std::make_shared<FakeExchangeScript>();
  std::optional<core::Registry> registry_;
  std::optional<System> system_;
  std::uint64_t id_ = 0;
};

TEST_P(ActorTest, BrokenInstanceIsRebuiltAndTheCommandSentOnce) {
  struct Case {
    std::string failure;
    bool retried;
  } cases[] = {
      {"plugin call failed: wasm error: unreachable executed", true},
      {"call: module is closed", true},
      {"plugin call failed: instance is closed: context deadline exceeded", true},
      {"instance is closed without a reason is no marker", false},
      {"WASM ERROR: upper case is no marker", false},
      {"exchange said no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const int calls = script_->calls, built = script_->built, shut = script_->shutdowns;
    ASSERT_TRUE(Call("getMarkets").Result);  // a live instance first
    script_->fail_next = {c.failure};
    core::Response r = Call("getMarkets");
    EXPECT_EQ(r.Result, c.retried);
    if (!c.retried) EXPECT_EQ(r.Error, c.failure);
    EXPECT_EQ(script_->calls - calls, c.retried ? 3 : 2);
    EXPECT_EQ(script_->built - built, c.retried ? (built == 0 ? 2 : 1) : (built == 0 ? 1 : 0));
    EXPECT_EQ(script_->shutdowns - shut, c.retried ? 1 : 0);
  }
  // A second failure after the rebuild is answered as it is: no second round.
  script_->fail_next = {"wasm error: a", "wasm error: b"};
  core::Response twice = Call("getMarkets");
  EXPECT_FALSE(twice.Result);
  EXPECT_EQ(twice.Error, "wasm error: b");
}

TEST_P(ActorTest, OrderCommandsAreNotResentAfterARebuild) {
  for (const char* name : {"createOrders", "cancelOrders", "modifyOrders"}) {
    SCOPED_TRACE(name);
    const int calls = script_->calls, shut = script_->shutdowns;
    script_->fail_next = {"wasm error: out of bounds memory access"};
    core::Response r = Call(name);
    EXPECT_FALSE(r.Result);
    EXPECT_EQ(r.Error, "wasm error: out of bounds memory access");
    EXPECT_EQ(script_->calls - calls, 1) << "never sent twice";
    EXPECT_EQ(script_->shutdowns - shut, 1) << "the broken instance is still replaced";
  }
  EXPECT_TRUE(Call("createOrders").Result) << "the next order goes to the new instance";
}

TEST_P(ActorTest, TwoConcurrentFailuresRebuildOnce) {
  script_->broken_instance[1] = "call: module is closed";
  script_->hold_until = 2;  // both calls are inside instance 1 before either answers
  auto a = std::async(std::launch::async, [&] { return Call("getMarkets"); });
  auto b = std::async(std::launch::async, [&] { return Call("getMarkets"); });
  EXPECT_TRUE(a.get().Result);
  EXPECT_TRUE(b.get().Result);
  EXPECT_EQ(script_->built, 2);
  EXPECT_EQ(script_->shutdowns, 1);
  EXPECT_EQ(script_->calls, 4);
}

TEST_P(ActorTest, SubscribersShareOneUpstream) {
  core::Command trading{.Name = "watchOHLCV", .Params = {{"symbol", "BTC-USD"}, {"tf", "1m"}}, .Priority = "trading"};
  core::Command background = trading;
  background.Priority = "background";
  auto first = system_->Subscribe(id_, trading);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = system_->Subscribe(id_, background);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->second, "watchOHLCV_symbol=BTC-USD_tf=1m");
  EXPECT_EQ(second->second, first->second);
  EXPECT_EQ(script_->stream_opens, 1);

  Push(1);
  auto got1 = first->first->Receive(context::Background());
  auto got2 = second->first->Receive(context::Background());
  ASSERT_TRUE(got1.ok() && got2.ok());
  EXPECT_EQ(got1->Data, 1);
  EXPECT_EQ(got2->Data, 1);

  // The first leaves: the second still receives; the upstream stays.
  system_->Unsubscribe(id_, first->second, first->first);
  EXPECT_TRUE(first->first->Closed());
  Push(2);
  auto after = second->first->Receive(context::Background());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Data, 2);
  EXPECT_EQ(script_->stream_cancels, 0);

  // The last leaves: the upstream is cancelled and the stream is gone.
  system_->Unsubscribe(id_, second->second, second->first);
  EXPECT_EQ(script_->stream_cancels, 1);
  EXPECT_EQ(system_->StreamCount(id_), 0u);
  EXPECT_TRUE(second->first->Closed());

  // An unknown stream ID leaves the queue open.
  auto q = std::make_shared<datasrc::actor::Queue>(1);
  system_->Unsubscribe(id_, "nothing", q);
  EXPECT_FALSE(q->Closed());
}

TEST_P(ActorTest, StalledSubscriberHoldsExactlyAHundred) {
  auto slow = system_->Subscribe(id_, {.Name = "watchOHLCV"});
  auto fast = system_->Subscribe(id_, {.Name = "watchOHLCV"});
  ASSERT_TRUE(slow.ok() && fast.ok());
  for (int i = 0; i < 150; ++i) {
    Push(i);
    // The fast reader keeps up, so the fan-out passes every value on.
    auto v = fast->first->Receive(context::Background());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->Data, i);
  }
  EXPECT_EQ(slow->first->Size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(slow->first->TryReceive()->Data, i);
  EXPECT_FALSE(slow->first->TryReceive().has_value());
}

TEST_P(ActorTest, EndedSourceClosesSubscribersAndForgetsTheStream) {
  auto sub = system_->Subscribe(id_, {.Name = "watchOHLCV"});
  ASSERT_TRUE(sub.ok());
  {
    std::lock_guard lk(script_->mu);
    script_->upstreams.back()->Close();
  }
  auto end = sub->first->Receive(context::Background());
  EXPECT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(global::errs::kClosed));
  EXPECT_EQ(system_->StreamCount(id_), 0u);
  ASSERT_TRUE(system_->Subscribe(id_, {.Name = "watchOHLCV"}).ok());
  EXPECT_EQ(script_->stream_opens, 2) << "a new upstream";

  // A stream command that fails leaves nothing.
  script_->fail_next = {"no such market"};
  auto failed = system_->Subscribe(id_, {.Name = "watchOHLCV", .Params = {{"symbol", "X"}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "stream command failed: no such market");
  auto plain = system_->Subscribe(id_, {.Name = "getMarkets"});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "datasource must return map with 'channel' and 'cancel'");
  EXPECT_EQ(system_->StreamCount(id_), 1u);

  // Removing the connection stops its streams.
  auto live = system_->Subscribe(id_, {.Name = "watchOHLCV"});
  ASSERT_TRUE(live.ok());
  system_->RemoveConnection(id_);
  EXPECT_TRUE(live->first->Closed());
  EXPECT_EQ(system_->StreamCount(id_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ActorTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
