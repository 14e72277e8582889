// The external endpoints every app of the test edition declares, as the
// gateway lists them once the server has started: a sample of each app's
// rows, in the order key holders see them, with the scope a key needs, the
// checks in front and the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "externalapi/manager.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

struct Row {
  std::string key;  // "<app scope>:<method>:<path>"
  std::string app_id;
  std::string scope;
  bool keyed = true;
  bool hidden = false;
  double rps = 0;
  int burst = 0;
  std::string limit_scope = "api_key";
  bool quick = false;
};

// In list order; each app's first and last rows and the rows with settings
// of their own.
const Row kSample[] = {
    {"logging:POST:/records", "backend_logging", "logging.read", true, false, 30, 60},
    {"logging:GET:/stats", "backend_logging", "logging.read", true, false, 30, 60},
    {"agents:POST:/agents/memory/cards/for", "brimel_agents", "agents.read", true, false, 30, 60},
    {"agents:GET:/agents/sessions", "brimel_agents", "agents.read", true, false, 30, 60},
    {"agents:GET:/agents/sessions/{id}/events", "brimel_agents", "agents.read", true, false, 30, 60, "api_key", true},
    {"agents:GET:/agents/schedules", "brimel_agents", "agents.read", true, false, 30, 60},
    {"agents:GET:/agents/machines", "brimel_agents", "agents.read", true, false, 30, 60},
    {"agents:POST:/agents/machines/{id}/test", "brimel_agents", "agents.write", true, false, 30, 60},
    {"agents:WS:/ws", "brimel_agents", "agents.read", true, false, 10, 20},
    {"chat:POST:/invite/{code:string}/validate", "brimel_chat", "chat.invite", false, false, 5, 10, "ip"},
    {"chat:POST:/contact/remove", "brimel_chat", "chat.invite", false, false, 5, 10, "ip"},
    {"chat:WS:/relay", "brimel_chat", "chat.relay.connect", true, false, 30, 120},
    {"chat:GET:/media/{blobId:string}", "brimel_chat", "chat.media.read", true, false, 20, 40},
    {"chat:POST:/channels/{channelId:string}/key", "brimel_chat", "chat.relay.connect", true, false, 10, 20},
    {"chat:GET:/identity", "brimel_chat", "chat.identity", true, false, 10, 20},
    {"chat:POST:/emojis", "brimel_chat", "chat.identity", true, false, 10, 20},
    {"chat:POST:/emojis/reorder", "brimel_chat", "chat.identity", true, false, 10, 20},
    {"chat:GET:/member/servers", "brimel_chat", "chat.member.read", true, false, 20, 40},
    {"chat:POST:/member/servers/{serverId:string}/channels/{channelId:string}/typing", "brimel_chat",
     "chat.member.write", true, false, 20, 40},
    {"market_proxy:POST:/ohlcv/history", "market_proxy", "market_proxy.ohlcv.history", true, false, 10, 1, "ip"},
    {"market_proxy:WS:/ohlcv/stream", "market_proxy", "market_proxy.ohlcv.stream", true, false, 1, 5},
    {"plugin_repo:GET:/{slug}/index", "brimel_plugin_repo", "plugin_repo", true, true, 5, 10},
    {"plugin_repo:GET:/{slug}/files/{sha256}", "brimel_plugin_repo", "plugin_repo", true, true, 2, 5},
    {"plugin_repo:POST:/whoami", "brimel_plugin_repo", "plugin_repo.write", false, true, 2, 5, "ip"},
    {"plugin_repo:POST:/keys/register", "brimel_plugin_repo", "plugin_repo.write", false, true, 2, 5, "ip"},
    {"taxes:POST:/trades/create", "brimel_taxes", "taxes.trades.create", true, false, 10, 20},
    {"taxes:POST:/transfers/create", "brimel_taxes", "taxes.transfers.create", true, false, 10, 20},
    {"vault:POST:/sync", "brimel_vault", "vault.read", true, false, 10, 20},
    {"vault:POST:/device-keys/enroll-start", "brimel_vault", "vault.devicekeys", true, false, 10, 20},
    {"vault:GET:/device-unlock/challenge/:id", "brimel_vault", "vault.read", true, false, 10, 20},
    {"zelk5_yqv:GET:/connections", "zelk5_yqv", "yqv.read", true, false, 30, 60},
    {"zelk5_yqv:POST:/proxy/state", "zelk5_yqv", "yqv.read", true, false, 30, 60},
    {"zelk5_yqv:WS:/ws", "zelk5_yqv", "yqv.read", true, false, 10, 20},
};

TEST(ExternalEndpoints, EveryAppsRowsAreListedInDeclarationOrderWithTheirSettings) {
  testsupport::RunningServer server{{.program = testedition::MakeProgram()}};
  ASSERT_TRUE(server.WaitReady());
  externalapi::Manager* m = externalapi::GetManager();
  ASSERT_NE(m, nullptr);
  std::vector<std::string> keys;
  for (const auto& e : m->Gate().ListEndpoints()) keys.push_back(e->Key());

  std::size_t last = 0;
  for (const Row& want : kSample) {
    SCOPED_TRACE(want.key);
    auto at = std::find(keys.begin(), keys.end(), want.key);
    ASSERT_NE(at, keys.end());
    const auto index = static_cast<std::size_t>(at - keys.begin());
    EXPECT_GE(index, last) << "listed before the row above it";
    last = index;
    auto got = m->Gate().GetEndpoint(want.key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->AppID, want.app_id);
    EXPECT_EQ(got->Scope, want.scope);
    EXPECT_EQ(got->Version, "v1");
    EXPECT_FALSE(got->Description.empty());
    EXPECT_EQ(got->RequireAuth, want.keyed);
    EXPECT_EQ(got->Hidden, want.hidden);
    EXPECT_EQ(got->Quick, want.quick);
    ASSERT_NE(got->RateLimit, nullptr);
    EXPECT_EQ(*got->RateLimit, (externalapi::RateLimitConfig{want.rps, want.burst, want.limit_scope}));
    if (got->IsWebSocket) {
      ASSERT_NE(got->WSEndpoint, nullptr);
      EXPECT_TRUE(got->WSEndpoint->OnConnect && got->WSEndpoint->OnMessage && got->WSEndpoint->OnDisconnect);
      EXPECT_NE(got->WSEndpoint->Config, nullptr);
    } else {
      EXPECT_TRUE(got->Handler);
    }
  }
}

}  // namespace
