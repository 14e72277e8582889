// Requests of the chat app to the host of a joined server, in the running
// test edition on SQLite and PostgreSQL: signed with the member's key and
// tried again after a 429, a wait that ends when its pool stops,
// forwarded requests that give up within their bound or when their client
// hangs up, and a picture removal left to the mirror only when the host
// cannot be reached.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "apps/chat/host_requests.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/records.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "global/error.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "httpclient/keys.hpp"
#include "served_suite.hpp"
#include "support/loopback_http_server.hpp"
#include "support/wait_until.hpp"

namespace chattest {
namespace {

TEST_P(ChatServed, CallsToAHostAreSignedWithTheMembersKeyAndWaitOutRateLimits) {
  std::mutex mu;
  int refusals = 0;
  testsupport::LoopbackHTTPServer host([&](const testsupport::Request&) {
    std::lock_guard lock(mu);
    testsupport::Reply r;
    if (refusals > 0) {
      --refusals;
      r.status = 429;
      r.reason = "Too Many Requests";
    }
    r.body = "{}";
    return r;
  });
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const std::string hosted = Post("/servers", {{"name", "Here"}})["data"]["id"];
  chat::ChatServer mirror{.ID = "srv_elsewhere0000001", .Name = "There", .HostURL = host.URL(),
                          .OwnerPubkey = "ed25519_x", .CreatedAt = global::Time::Now(),
                          .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(mirror));
  EXPECT_FALSE(chat::RelayCredsFor(Store(), hosted, uid_).ok()) << "a server hosted here has no host";
  EXPECT_FALSE(chat::RelayCredsFor(Store(), mirror.ID, uid_).ok()) << "no credentials yet";
  chat::StoreRelayCredentials(Store(), uid_, mirror.ID, "k_member", "s_member");
  auto creds = chat::RelayCredsFor(Store(), mirror.ID, uid_);
  ASSERT_TRUE(creds.ok()) << creds.error().Text();
  EXPECT_EQ(creds->host_url, host.URL());

  auto signed_by_member = [](const testsupport::Request& r, const std::string& method, const std::string& path,
                             const std::string& body) {
    EXPECT_EQ(r.Header("X-API-Key"), "k_member");
    EXPECT_EQ(r.Header("X-Signature"), global::SignHMAC("s_member", r.Header("X-Timestamp"), method, path, body));
  };
  auto got = chat::HostExtapiGet(Store(), mirror.ID, uid_, "/extapi/chat/v1/member/servers?x=1");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0].target, "/extapi/chat/v1/member/servers?x=1");
  signed_by_member(host.Requests()[0], "GET", "/extapi/chat/v1/member/servers", "");

  // Three 429s, then an answer: four attempts, each signed afresh.
  refusals = 3;
  auto posted = chat::HostMirrorPostWithRetry(*creds, "/extapi/chat/v1/x", "application/json", R"({"a":1})",
                                              std::chrono::milliseconds(1100));
  ASSERT_TRUE(posted.ok()) << posted.error().Text();
  EXPECT_EQ(posted->status_code, 200);
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::set<std::string> stamps;
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    signed_by_member(reqs[i], "POST", "/extapi/chat/v1/x", R"({"a":1})");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    stamps.insert(reqs[i].Header("X-Timestamp"));
  }
  EXPECT_EQ(stamps.size(), 4u);
  // A host that never stops refusing: the first try and 120 more.
  refusals = 1000;
  auto gave_up = chat::HostMirrorPostWithRetry(*creds, "/extapi/chat/v1/x", "application/json", "{}",
                                               std::chrono::milliseconds(0));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_TRUE(gave_up.error().Is(chat::kHostRateLimited)) << gave_up.error().Text();
  EXPECT_EQ(host.Requests().size(), 5u + 121u);
}

TEST_P(ChatServed, AMirrorWaitingOutARateLimitEndsWhenItsPoolIsStopped) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) {
    testsupport::Reply r;
    r.status = 429;
    r.reason = "Too Many Requests";
    r.body = "{}";
    return r;
  });
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const chat::HostCreds creds{host.URL(), "k_member", "s_member"};
  // The mirror pool of the app: a copy whose host keeps refusing waits an
  // hour between attempts here, far past any shutdown.
  std::promise<global::Error> ended;
  auto result = ended.get_future();
  concurrency::WorkerPool pool(1, 4);
  ASSERT_TRUE(pool.Submit(std::function<void(std::stop_token)>([&](std::stop_token stop) {
    auto r = chat::HostMirrorPostWithRetry(creds, "/extapi/chat/v1/x", "application/json", "{}",
                                           std::chrono::hours(1), stop);
    ended.set_value(r.ok() ? global::Error() : r.error());
  })));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(host.Requests().size(), 1u) << "the first attempt never came";
  pool.RequestStop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the wait between attempts outlived the stop";
  const global::Error err = result.get();
  EXPECT_TRUE(err.Is(chat::kHostRequestStopped)) << err.Text();
  pool.Stop();
  EXPECT_EQ(host.Requests().size(), 1u) << "no attempt after the stop";
  // A token stopped before the first attempt sends nothing at all.
  std::stop_source gone;
  gone.request_stop();
  auto none = chat::HostMirrorPostWithRetry(creds, "/extapi/chat/v1/x", "application/json", "{}",
                                            std::chrono::hours(1), gone.get_token());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(chat::kHostRequestStopped));
  EXPECT_EQ(host.Requests().size(), 1u);
}

// A joined server of the signed-in user whose host is `host`: the user is
// a live member there and holds member credentials for it.
class ChatServedForwarding : public ChatServedOnAFakeClock {
 protected:
  void JoinServerAt(const testsupport::LoopbackHTTPServer& host) {
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
    ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
    const std::string me = Get("/identity")["data"]["publicKey"];
    ASSERT_FALSE(me.empty());
    chat::ChatServer mirror{.ID = kMirror, .Name = "There", .HostURL = host.URL(), .OwnerPubkey = "ed25519_x",
                            .ServerKeyEnc = "k", .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
    ASSERT_FALSE(Store().Insert(mirror));
    chat::ChatMember m{.ServerID = kMirror, .Pubkey = me, .AddedAt = global::Time::Now(), .Source = "local"};
    ASSERT_FALSE(Store().Insert(m));
    chat::StoreRelayCredentials(Store(), uid_, kMirror, "k_member", "s_member");
  }
  static constexpr const char* kMirror = "srv_elsewhere0000002";
};

// A host that answers every attempt with 429.
testsupport::Reply Refusal() {
  testsupport::Reply r;
  r.status = 429;
  r.reason = "Too Many Requests";
  r.headers = {{"Retry-After", "7"}};
  r.body = R"({"result":false,"code":1017,"data":"slow down"})";
  return r;
}

TEST_P(ChatServedForwarding, ARequestForwardedToARefusingHostGivesUpWithinItsBoundWithTheHostsAnswer) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) { return Refusal(); });
  JoinServerAt(host);
  const std::string base = std::string("/api/chat/servers/") + kMirror;
  struct Case {
    const char* name;
    std::string path, body, type, host_path;
  };
  const Case cases[] = {
      {"profile name", base + "/profile", R"({"displayName":"Ann"})", "application/json",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/profile"},
      {"knowledge-base folder", base + "/kb-folders/create", R"({"channelId":"ch","name":"A"})", "application/json",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/kb-folders/create"},
      {"avatar", base + "/profile/avatar", "--b\r\n\r\nx\r\n--b--\r\n", "multipart/form-data; boundary=b",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/avatar"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = host.Requests().size();
    const clk::TimePoint start = clock_.Now();
    testsupport::RawClient waiting = *client_;
    auto answer = std::async(std::launch::async, [&] { return waiting.Send("POST", k.path, k.body, k.type); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return host.Requests().size() > before; }, std::chrono::seconds(60)));
    // While it waits, the same user's other requests are answered.
    testsupport::RawClient other = *client_;
    auto identity = other.Send("GET", "/api/chat/identity");
    EXPECT_EQ(identity.status, 200) << identity.body;
    // The host's clock moves on in steps until the request gives up; its
    // waits are on the fake clock, so nothing ends before time moves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      clock_.Advance(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the request never gave up";
    const testsupport::RawResponse r = answer.get();
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "7");
    EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(Refusal().body));
    // It waited between attempts (at least 5 s each), so it did not answer
    // before most of its 30 s had passed, and gave up then.
    EXPECT_GE(clock_.Now() - start, std::chrono::seconds(25));
    const auto reqs = host.Requests();
    const std::size_t attempts = reqs.size() - before;
    EXPECT_GE(attempts, 2u) << "a 429 is tried again";
    EXPECT_LE(attempts, 7u) << "tries past the bound";
    for (std::size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, k.host_path);
      if (k.type == "application/json") {
        EXPECT_EQ(json::parse(reqs[i].body, nullptr, false), json::parse(k.body));
      } else {
        EXPECT_EQ(reqs[i].body, k.body);
      }
    }
  }
}

TEST_P(ChatServedForwarding, AClientThatHangsUpEndsItsForwardedRequestsWaits) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) { return Refusal(); });
  JoinServerAt(host);
  const std::size_t tasks = concurrency::LiveTasks();
  testsupport::RawClient leaving = *client_;
  ASSERT_TRUE(leaving.SendAndHangUp("POST", std::string("/api/chat/servers/") + kMirror + "/profile",
                                    R"({"displayName":"Ann"})", [&] {
                                      ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Requests().empty(); },
                                                                         std::chrono::seconds(60)));
                                    }));
  // The clock stands still: only the hang-up can end the wait after the
  // first 429.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() <= tasks; }, std::chrono::seconds(60)))
      << "the request still waits after its client left";
  clock_.Advance(std::chrono::minutes(5));
  // Whatever is still due has run once the clock moved; no attempt follows.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() <= tasks; }, std::chrono::seconds(60)));
  EXPECT_EQ(host.Requests().size(), 1u) << "an attempt after the client left";
}

// A member's picture removed on a joined server is the host's change: the
// host's answer is the reply, and the mirror's row waits for the host's
// roster. Only a host that cannot be reached leaves the change to the
// mirror.
TEST_P(ChatServedForwarding, APictureRemovedOnAJoinedServerIsTheHostsChangeUnlessTheHostIsUnreachable) {
  const std::string answer = R"({"result":true,"code":0,"data":"removed on host"})";
  testsupport::LoopbackHTTPServer host([&](const testsupport::Request&) {
    testsupport::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = answer;
    return r;
  });
  JoinServerAt(host);
  const std::string me = Get("/identity")["data"]["publicKey"];
  chat::ChatMemberProfile kept{.ServerID = kMirror, .Pubkey = me, .AvatarBlobID = "kept.png",
                               .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(kept));
  auto avatar = [&] {
    auto p = Store().First<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {std::string(kMirror), me});
    return p.ok() ? p->AvatarBlobID : std::string("(no row)");
  };
  const std::string path = std::string("/api/chat/servers/") + kMirror + "/profile/avatar/remove";

  auto forwarded = client_->Send("POST", path, "{}", "application/json");
  EXPECT_EQ(forwarded.status, 200);
  EXPECT_EQ(json::parse(forwarded.body, nullptr, false), json::parse(answer)) << forwarded.body;
  const auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, std::string("/extapi/chat/v1/member/servers/") + kMirror + "/avatar/remove");
  EXPECT_EQ(avatar(), "kept.png") << "the mirror changed what the host owns";

  host.Stop();
  auto local = client_->Send("POST", path, "{}", "application/json");
  EXPECT_EQ(json::parse(local.body, nullptr, false)["result"], true) << local.body;
  EXPECT_EQ(avatar(), "") << "an unreachable host left the picture on the mirror";
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatServedForwarding, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         EngineName);

}  // namespace
}  // namespace chattest
