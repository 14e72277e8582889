#pragma once
// A suite over the served test edition with the agents app enabled for
// both accounts and Debian's sshd on loopback, and the calls its cases
// make: an app route, a global setting written by the administrator, and
// a refusal's code and text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "apps/agents/served_agents.hpp"
#include "apps/agents/sshd.hpp"

namespace agentstest {

class RoutesSuite : public testsupport::SshdSuiteOf<AgentsServedTest> {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    SshdSuiteOf::SetUp();
    if (IsSkipped()) return;
    StartAgents("agents_routes");
  }
  static json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    auto r = who.Send(method, "/api/agents" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  void Setting(const std::string& key, const std::string& value) {
    const json body = json::array(
        {{{"key", key}, {"value", value}, {"type", "string"}, {"appId", "brimel_agents"}, {"scope", "global"}}});
    auto r = admin_->Send("POST", "/api/settings", body.dump());
    ASSERT_EQ(json::parse(r.body, nullptr, false).value("result", false), true) << r.body;
  }
  /// The administrator's machine "box" on the loopback sshd with its host
  /// key pinned; "" (and a failure) when a step fails.
  std::string PinnedMachine() {
    json made = Call(*admin_, "POST", "/machines",
                     {{"name", "box"},
                      {"host", "127.0.0.1"},
                      {"port", sshd_->Port()},
                      {"user", sshd_->Login()},
                      {"key", sshd_->ClientKey()}});
    EXPECT_EQ(made["result"], true) << made.dump();
    const std::string id = made["data"].value("ID", "");
    json pinned = Call(*admin_, "PUT", "/machines/" + id, {{"hostKeyFingerprint", sshd_->HostFingerprint()}});
    EXPECT_EQ(pinned["result"], true) << pinned.dump();
    return pinned.value("result", false) ? id : "";
  }
  /// The reply's code and data text; {-1, ""} for a success.
  static std::pair<int, std::string> Outcome(const json& r) {
    if (r.value("result", false)) return {-1, ""};
    return {r.value("code", -2), r["data"].is_string() ? r["data"].get<std::string>() : r["data"].dump()};
  }
  static std::pair<int, std::string> Outcome(const std::string& body) {
    return Outcome(json::parse(body, nullptr, false));
  }
};

}  // namespace agentstest
