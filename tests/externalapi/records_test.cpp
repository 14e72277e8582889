#include <gtest/gtest.h>

#include <thread>

#include "externalapi/auth.hpp"
#include "externalapi/internal/state.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "global/rec.hpp"

namespace externalapi {
namespace {

TEST(Scopes, WildcardsCoverOnlyTheirOwnFamily) {
  struct Case {
    std::string granted, requested;
    bool want;
  } cases[] = {
      {"chat.read", "chat.read", true},
      {"chat.*", "chat.read", true},
      {"chat.*", "chat.messages.read", true},
      {"chat.*", "chat.*", true},
      {"chat.*", "chat", false},
      {"chat.*", "chatroom.read", false},
      {"*", "*", true},
      {"*", "chat.read", false},
      {".*", ".*", true},
      {".*", "x.read", false},
      {"chat.read", "chat.write", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted + " vs " + c.requested);
    EXPECT_EQ(MatchesScope(c.granted, c.requested), c.want);
  }
}

TEST(Scopes, DisabledKeyHasNoScope) {
  APIKey k;
  k.Scopes = {"chat.read"};
  EXPECT_TRUE(k.HasScope("chat.read"));
  k.Enabled = false;
  EXPECT_FALSE(k.HasScope("chat.read"));
}

TEST(Scopes, DroppedAndEqualSets) {
  using internal::DroppedScopes;
  using internal::ScopeSetsEqual;
  EXPECT_EQ(DroppedScopes({"chat.read", "agents.read"}, {"chat.*"}), std::vector<std::string>{"agents.read"});
  EXPECT_EQ(DroppedScopes({"chat.*"}, {"chat.read"}), std::vector<std::string>{"chat.*"});
  EXPECT_TRUE(ScopeSetsEqual({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(ScopeSetsEqual({"a", "a"}, {"a", "b"}));
}

TEST(Endpoint, KeyAndFullPath) {
  EndpointConfig e;
  e.AppScope = "meta";
  e.Method = "GET";
  e.Path = "/ping";
  EXPECT_EQ(e.Key(), "meta:GET:/ping");
  EXPECT_EQ(e.FullPath(), "/extapi/meta/ping");
  e.Version = "v1";
  EXPECT_EQ(e.FullPath(), "/extapi/meta/v1/ping");
  EXPECT_EQ(e.GetDBRecord(), nullptr);
  EndpointRecord r;
  r.ID = 4;
  r.Blocked = true;
  e.SetDBRecord(r);
  ASSERT_NE(e.GetDBRecord(), nullptr);
  EXPECT_EQ(e.GetDBRecord()->ID, 4u);
  EXPECT_FALSE(e.GetDBRecord()->IsAvailable());
}

TEST(APIKeyJSON, SecretOnlyWhenSetAndSealedFormNever) {
  APIKey k;
  k.ID = 3;
  k.Key = "abc";
  k.SecretEncrypted = "sealed";
  k.Scopes = {"chat.read"};
  std::string out = rec::ToJSON(k);
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("sealed"), std::string::npos) << out;
  EXPECT_EQ(out.find("expiresAt"), std::string::npos) << out;
  k.Secret = "plain";
  out = rec::ToJSON(k);
  EXPECT_NE(out.find("\"secret\":\"plain\""), std::string::npos) << out;
}

TEST(WSConnectionState, SubscriptionsCloseAndBoundServers) {
  WSConnection c;
  EXPECT_FALSE(c.IncrementSubCount());  // MaxSubs 0
  c.MaxSubs = 2;
  EXPECT_TRUE(c.IncrementSubCount());
  EXPECT_TRUE(c.IncrementSubCount());
  EXPECT_FALSE(c.IncrementSubCount());
  c.DecrementSubCount();
  c.DecrementSubCount();
  c.DecrementSubCount();
  EXPECT_EQ(c.GetSubCount(), 0);

  EXPECT_EQ(c.UnbindServer("x"), 0);
  EXPECT_FALSE(c.HasBoundServer("x"));
  c.BindServer("b");
  c.BindServer("a");
  EXPECT_EQ(c.BoundServers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.UnbindServer("b"), 1);

  EXPECT_FALSE(c.IsClosed());
  EXPECT_FALSE(c.Done.IsDone());
  std::thread t1([&] { c.Close(); });
  c.Close();
  t1.join();
  EXPECT_TRUE(c.IsClosed());
  EXPECT_TRUE(c.Done.IsDone());
}

// Signatures are compared with crypto::ConstantTimeEqual (tested there).
TEST(Signing, FingerprintIsTheSha256InHex) {
  EXPECT_EQ(HashForLog("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IPPatterns, WildcardsNetworksAndExactTexts) {
  struct Case {
    std::string addr, pattern;
    bool want;
  } cases[] = {
      {"192.168.1.20", "192.168.*.*", true},
      {"192.168.1.20", "192.168.*", false},
      {"::1", "*", true},
      {"10.0.0.1", "*", false},
      {"10.0.1.5", "10.0.1*", false},
      {"10.200.3.4", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"10.0.0.1", "10.0.0.0/33", false},
      {"10.0.0.1", "10.0.0.*/24", false},
      {"10.0.0.1:5000", "10.0.0.0/8", false},
      {"fd00::5", "fd00::/8", true},
      {"fe00::5", "fd00::/8", false},
      {"10.0.0.1", "::/0", false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "garbage/x", false},
      // Prefixes that end inside a byte: only the prefix's bits count.
      {"10.16.0.1", "10.0.0.0/12", false},
      {"10.15.255.255", "10.0.0.0/12", true},
      {"192.168.1.127", "192.168.1.128/25", false},
      {"192.168.1.128", "192.168.1.128/25", true},
      {"fd80::1", "fd00::/9", false},
      {"fd7f::1", "fd00::/9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " vs " + c.pattern);
    EXPECT_EQ(MatchesIPPattern(c.addr, c.pattern), c.want);
  }
  EXPECT_FALSE(MatchesIPList("10.0.0.1", {}));
  EXPECT_TRUE(MatchesIPList("10.0.0.1", {"1.1.1.1", "10.0.0.*"}));
}

TEST(Builder, ValidatesInOrderAndNeedsAManager) {
  auto gateway = InstallRegistry();  // none made yet
  auto handler = [](web::Ctx&) {};
  auto base = [&] {
    return Register().AppWithIDs("app", "s").GET("/x").Scope("s.read").Handler(handler).RateLimit(1, 1, "ip");
  };
  auto ws_base = [&] { return Register().AppWithIDs("app", "s").WS("/ws").Scope("s.read").RateLimit(1, 1, "ip"); };
  auto cb_connect = [](WSConnection&) { return global::Error{}; };
  auto cb_message = [](WSConnection&, std::string_view) { return global::Error{}; };
  auto cb_disconnect = [](WSConnection&) {};
  struct Case {
    std::string name;
    EndpointBuilder b;
    std::string want;
  } cases[] = {
      {"no app", Register().GET("/x"), "app ID is required"},
      {"no scope part", Register().AppWithIDs("a", "").GET("/x"), "app scope is required"},
      {"no method", Register().AppWithIDs("a", "s"), "HTTP method is required"},
      {"no path", Register().AppWithIDs("a", "s").GET(""), "path is required"},
      {"no scope", Register().AppWithIDs("a", "s").GET("/x"), "scope is required"},
      {"no handler", Register().AppWithIDs("a", "s").GET("/x").Scope("s.read"), "handler is required"},
      {"ws without anything", ws_base(), "WebSocket endpoint configuration is required"},
      {"ws without connect", ws_base().WSMessageHandler(cb_message), "WebSocket OnConnect handler is required"},
      {"ws without config",
       ws_base().WSConnectHandler(cb_connect).WSMessageHandler(cb_message).WSDisconnectHandler(cb_disconnect),
       "WebSocket configuration (WSConfig) is required"},
      {"no rate limit", Register().AppWithIDs("a", "s").GET("/x").Scope("s.read").Handler(handler),
       "rate limit is required (no defaults allowed)"},
      {"zero rps", base().RateLimit(0, 5, "ip"), "rate limit RPS must be greater than 0"},
      {"zero burst", base().RateLimit(1, 0, "ip"), "rate limit burst must be greater than 0"},
      {"valid but no manager", base(), "manager not initialized, call Init() first"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.b.Build().Text(), c.want);
  }
  EXPECT_TRUE(Register().Config().RequireAuth);
}

}  // namespace
}  // namespace externalapi
