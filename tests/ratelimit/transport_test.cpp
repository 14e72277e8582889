#include "ratelimit/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ratelimit/fixture.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"

namespace ratelimittest {
namespace {

using testsupport::LoopbackHTTPServer;
using testsupport::Reply;

std::string HostOf(const LoopbackHTTPServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

const ratelimit::StatsRow* Row(const std::vector<ratelimit::StatsRow>& rows, const std::string& host,
                               const std::string& key, const std::string& cls) {
  for (const auto& r : rows) {
    if (r.Host == host && r.CallerKey == key && r.Class == cls) return &r;
  }
  return nullptr;
}

// The process-wide registry on a fake clock, as a component's client uses it.
class DefaultRegistryTest : public ::testing::Test {
 protected:
  clk::Fake fake_{kStart};
  clk::ScopedDefault use_fake_{fake_};
  global::Installed<ratelimit::State> state_ = ratelimit::InstallState();
};

TEST_F(DefaultRegistryTest, A429WithRetryAfterPausesTheHostForTheNextRequests) {
  std::atomic<int> hits{0};
  LoopbackHTTPServer server([&](const testsupport::Request&) {
    if (hits.fetch_add(1) == 0) return Reply{.status = 429, .reason = "Too Many Requests", .headers = {{"Retry-After", "5"}}};
    return Reply{.body = "ok"};
  });
  const std::string host = HostOf(server);
  auto brave = ratelimit::HTTPClient("websearch/brave");

  auto first = brave.Do({}, {.url = server.URL() + "/res/v1/web/search?q=a"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->status_code, 429);

  // An interactive plugin request cannot wait 5 s: refused at once, unsent.
  const ratelimit::Caller plugin{.Kind = "plugin", .PluginID = "search-plugin", .Class = "interactive"};
  auto refused = brave.Do(ratelimit::WithCaller({}, plugin), {.url = server.URL() + "/res/v1/web/search?q=b"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ratelimit::ErrRateLimited));
  const auto* limit = refused.error().As<ratelimit::LimitError>();
  ASSERT_NE(limit, nullptr) << refused.error().Text();
  EXPECT_EQ(limit->Reason, "paused");
  EXPECT_EQ(limit->RetryAfter, 5s);
  EXPECT_EQ(refused.error().Text(),
            "Get \"" + server.URL() + "/res/v1/web/search?q=b\": rate limited: " + host + " paused, retry after 5s");
  EXPECT_EQ(hits.load(), 1);

  // The component's own background request waits out the 5 s.
  auto next = std::async(std::launch::async, [&] { return brave.Do({}, {.url = server.URL() + "/res/v1/web/search?q=c"}); });
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(4900ms);
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "still paused at 4.9 s";
  EXPECT_EQ(hits.load(), 1);
  fake_.Advance(100ms);
  auto third = next.get();
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(third->status_code, 200);
  EXPECT_EQ(hits.load(), 2) << "the refused request never arrived";

  auto rows = ratelimit::Default().StatsRows();
  const auto* component = Row(rows, host, "builtin:websearch/brave", "background");
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->Caller.Component, "websearch/brave");
  EXPECT_EQ(component->Counters.Requests, 2);
  EXPECT_EQ(component->Counters.Status429, 1);
  EXPECT_EQ(component->Counters.Status2xx, 1);
  EXPECT_EQ(component->Counters.WaitMs, 5000);
  const auto* plugin_row = Row(rows, host, "plugin:search-plugin", "interactive");
  ASSERT_NE(plugin_row, nullptr);
  EXPECT_EQ(plugin_row->Counters.Rejected, 1);
  EXPECT_EQ(plugin_row->Counters.Requests, 0);
  const auto* background = Row(rows, host, "", "background");
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->Counters.Requests, 2);
  const auto* interactive = Row(rows, host, "", "interactive");
  ASSERT_NE(interactive, nullptr);
  EXPECT_EQ(interactive->Counters.Rejected, 1);
}

TEST_F(DefaultRegistryTest, CallersOfWrappedAndComponentClients) {
  LoopbackHTTPServer server([](const testsupport::Request&) { return Reply{.body = "ok"}; });
  const std::string host = HostOf(server);
  httpclient::HTTPClient facade;
  facade.SetBaseURL(server.URL());
  auto wrapped = ratelimit::WrapClient(facade);
  ASSERT_TRUE(wrapped.Do({}, {.url = "/relative"}).ok()) << "the base URL is kept";
  auto ai = ratelimit::HTTPClient("ai/openai");
  const ratelimit::Caller agent{.Kind = "builtin", .ConnectionID = 4, .Component = "ai/openai", .Class = "interactive"};
  ASSERT_TRUE(ai.Do(ratelimit::WithCaller({}, agent), {.url = server.URL() + "/v1/chat"}).ok());
  ASSERT_TRUE(ai.Do({}, {.url = server.URL() + "/v1/chat"}).ok());

  auto rows = ratelimit::Default().StatsRows();
  EXPECT_NE(Row(rows, host, "builtin:unknown", "interactive"), nullptr);
  EXPECT_NE(Row(rows, host, "builtin:ai/openai#4", "interactive"), nullptr) << "the sender's caller is left alone";
  EXPECT_NE(Row(rows, host, "builtin:ai/openai", "background"), nullptr);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(Transport, EveryRedirectHopIsAdmittedForItsOwnHost) {
  clk::Fake fake(kStart);
  ratelimit::Registry reg({.Now = [&] { return fake.Now(); }});
  LoopbackHTTPServer target([](const testsupport::Request&) { return Reply{.body = "landed"}; });
  LoopbackHTTPServer start([&](const testsupport::Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", target.URL() + "/landing"}}};
  });
  ratelimit::Transport transport(httpclient::HTTPClient(), &reg);

  auto ok = transport.RoundTrip({}, {.url = start.URL() + "/go"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->body, "landed");
  EXPECT_EQ(reg.SnapshotHost(HostOf(start))->Totals.Status3xx, 1);
  EXPECT_EQ(reg.SnapshotHost(HostOf(target))->Totals.Status2xx, 1);

  reg.Pause(HostOf(target), 1min, "upstream asked");
  auto refused = transport.RoundTrip({}, {.url = start.URL() + "/go"});
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().As<ratelimit::LimitError>(), nullptr) << refused.error().Text();
  EXPECT_EQ(refused.error().As<ratelimit::LimitError>()->Host, HostOf(target));
  EXPECT_EQ(start.Requests().size(), 2u);
  EXPECT_EQ(target.Requests().size(), 1u) << "the refused hop sent nothing";
  EXPECT_EQ(reg.SnapshotHost(HostOf(start))->Totals.Status3xx, 2);
}

TEST(Transport, AWrappedClientKeepsItsRedirectPolicy) {
  clk::Fake fake(kStart);
  ratelimit::Registry reg({.Now = [&] { return fake.Now(); }});
  LoopbackHTTPServer elsewhere([](const testsupport::Request&) { return Reply{.body = "secret"}; });
  LoopbackHTTPServer start([&](const testsupport::Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", elsewhere.URL() + "/x"}}};
  });
  const global::Error not_allowed = global::Error::New("host not in allow list");
  const std::string allowed = HostOf(start);
  httpclient::HTTPClient facade;
  facade.SetBaseClient(httpclient::StdHTTPClient({.redirect_policy = [&](const httpclient::RedirectHop& hop) {
    return ratelimit::NormalizeHost(hop.to_url) == allowed ? global::Error() : not_allowed;
  }}));
  auto client = ratelimit::WrapClient(facade, &reg);
  auto res = client.Do({}, {.url = start.URL() + "/go"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(not_allowed));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(reg.SnapshotHost(HostOf(elsewhere)).has_value()) << "a hop the policy refused is never admitted";
  EXPECT_EQ(reg.SnapshotHost(allowed)->Totals.Status3xx, 1);
}

TEST(Transport, TheContextDeadlineBoundsTheTransfer) {
  ratelimit::Registry reg;
  LoopbackHTTPServer silent([&](const testsupport::Request&) {
    silent.WaitForStop();
    return Reply{};
  });
  ratelimit::Transport transport(httpclient::HTTPClient(), &reg);
  auto [c, cancel] = context::WithTimeout(context::Background(), 300ms);
  auto res = transport.RoundTrip(c, {.url = silent.URL() + "/slow"});
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(global::errs::kDeadline) || res.error().Is(global::errs::kTimeout)) << res.error().Text();
  auto totals = reg.SnapshotHost(HostOf(silent))->Totals;
  EXPECT_EQ(totals.Timeouts, 1);
  EXPECT_EQ(totals.Errors, 0);
  EXPECT_EQ(totals.LatencyMs, 0);
  silent.Stop();

  auto [done, cancel_done] = context::WithCancel(context::Background());
  cancel_done();
  auto early = transport.RoundTrip(done, {.url = silent.URL() + "/never"});
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(global::errs::kCanceled));
}

TEST(JSONRPCMethod, TopLevelMethodOnly) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"eth_call","id":1})", "eth_call"},
      {R"({"params":{"method":"inner"}})", ""},
      {R"([{"method":"eth_call"}])", ""},
      {R"({"method":7})", ""},
      {"method=eth_call", ""},
      {"", ""},
      {std::string(600, '[') + std::string(600, ']'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(ratelimit::JSONRPCMethod(c.body), c.want);
  }
}

TEST(CallerContext, CallerAndHintsRideInTheContext) {
  EXPECT_FALSE(ratelimit::CallerFrom({}).has_value());
  EXPECT_EQ(ratelimit::HintsFrom({}).cost, 0);
  auto c = ratelimit::WithCaller({}, {.Kind = "plugin", .PluginID = "p"});
  auto c2 = ratelimit::WithHints(c, {.key = "eth_call", .cost = 5});
  EXPECT_EQ(ratelimit::CallerFrom(c2)->Key(), "plugin:p");
  EXPECT_EQ(ratelimit::HintsFrom(c2).key, "eth_call");
  EXPECT_EQ(ratelimit::HintsFrom(c2).cost, 5);
}

}  // namespace
}  // namespace ratelimittest
