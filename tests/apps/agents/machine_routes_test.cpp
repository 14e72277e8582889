// The machine routes on the running test edition, on SQLite and
// PostgreSQL, driven the way a client would, against Debian's sshd on
// loopback: creation and its checks, the test route's statuses and pinning
// the reported fingerprint, status with refresh, the administrator gate,
// owner scoping and deletion. No reply holds the key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "apps/agents/sshd.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;

// The compiled-in edition does not offer the agents app; the test edition
// offers every app of the program. The first account signs up as the
// administrator, the second as an ordinary user.
class MachineRoutes : public testsupport::SshdSuiteOf<agentstest::AgentsServedTest> {
 protected:
  void SetUp() override {
    SshdSuiteOf::SetUp();
    if (IsSkipped()) return;
    SignUpAccounts("agents_machines");
    if (IsSkipped() || HasFatalFailure()) return;
    // Before the app is enabled its routes are not served.
    EXPECT_EQ(admin_->Send("GET", "/api/agents/machines").status, 404);
    // The ordinary user's role is granted the app, as an administrator
    // grants it; until then the user cannot enable it.
    auto refused = user_->Send("POST", "/api/apps/enable", R"({"appId":"brimel_agents"})");
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("code", 0), 1028) << refused.body;
    SwitchAgentsOn();
  }
  static json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    auto r = who.Send(method, "/api/agents" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    for (const std::string& secret : {std::string("PRIVATE KEY"), sshd_->ClientKey().substr(40, 30)})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << "a reply holds the key: " << r.body;
    EXPECT_EQ(r.body.find("KeyEnc"), std::string::npos);
    return json::parse(r.body, nullptr, false);
  }
};

TEST_P(MachineRoutes, CreateTestPinAndDeleteAsAClientWould) {
  // Creation: port 0 is stored as 22, a blank name is refused.
  json zero = Call(*admin_, "POST", "/machines",
                   {{"name", "zero"}, {"host", "127.0.0.1"}, {"port", 0}, {"user", "u"}, {"key", sshd_->ClientKey()}});
  ASSERT_EQ(zero["result"], true) << zero.dump();
  EXPECT_EQ(zero["data"]["Port"], 22);
  json blank = Call(*admin_, "POST", "/machines", {{"name", "   "}, {"host", "h"}, {"key", "k"}});
  EXPECT_EQ(blank["result"], false);
  EXPECT_EQ(blank["code"], 1009);
  EXPECT_NE(blank.dump().find("invalid: machine name is required"), std::string::npos) << blank.dump();
  EXPECT_EQ(admin_->Send("POST", "/api/agents/machines", "{not json").status, 400);

  json made = Call(*admin_, "POST", "/machines",
                   {{"name", "box"},
                    {"host", "127.0.0.1"},
                    {"port", sshd_->Port()},
                    {"user", sshd_->Login()},
                    {"key", sshd_->ClientKey()}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["ID"];
  EXPECT_EQ(made["data"]["HostKeyFingerprint"], "");

  // The first test reports the fingerprint to pin; pinning it makes the
  // next test pass and records the plain-shell mode.
  const std::string fp = sshd_->HostFingerprint();
  json t1 = Call(*admin_, "POST", "/machines/" + id + "/test");
  ASSERT_EQ(t1["result"], true) << t1.dump();
  EXPECT_EQ(t1["data"]["status"], "host_key_unknown");
  EXPECT_EQ(t1["data"]["fingerprint"], fp);
  EXPECT_FALSE(t1["data"].contains("error"));
  json pinned = Call(*admin_, "PUT", "/machines/" + id, {{"hostKeyFingerprint", fp}});
  EXPECT_EQ(pinned["data"]["HostKeyFingerprint"], fp);
  json t2 = Call(*admin_, "POST", "/machines/" + id + "/test");
  EXPECT_EQ(t2["data"]["status"], "ok") << t2.dump();
  EXPECT_EQ(t2["data"]["writeProbe"], true);
  EXPECT_FALSE(t2["data"].value("uname", "").empty());
  json list = Call(*admin_, "GET", "/machines");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["Name"], "box");
  EXPECT_EQ(list["data"][0]["HelperMode"], "exec-fallback");

  // Status: nothing dials without refresh; refresh starts the connection.
  json idle = Call(*admin_, "GET", "/machines/" + id + "/status");
  EXPECT_EQ(idle["data"]["online"], false);
  EXPECT_EQ(idle["data"]["dialing"], false);
  EXPECT_EQ(idle["data"]["trusted"], true);
  json kick = Call(*admin_, "GET", "/machines/" + id + "/status?refresh=1");
  EXPECT_TRUE(kick["data"]["dialing"] == true || kick["data"]["online"] == true) << kick.dump();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Call(*admin_, "GET", "/machines/" + id + "/status")["data"]["online"] == true; }));

  // Other failures, each a status of the test route.
  testsupport::RefusingLoopbackPort closed;
  struct Case {
    std::string name;
    json change, undo;
    std::string status, error;
  };
  const std::vector<Case> cases = {
      {"other key", {{"key", sshd_->OtherKey()}}, {{"key", sshd_->ClientKey()}}, "auth_failed",
       "authentication rejected (check the private key)"},
      {"closed port", {{"port", closed.Port()}}, {{"port", sshd_->Port()}}, "unreachable",
       global::Sprintf("dial 127.0.0.1:%d: connect: Connection refused", closed.Port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call(*admin_, "PUT", "/machines/" + id, c.change);
    json t = Call(*admin_, "POST", "/machines/" + id + "/test");
    EXPECT_EQ(t["data"]["status"], c.status);
    EXPECT_EQ(t["data"]["error"], c.error);
    Call(*admin_, "PUT", "/machines/" + id, c.undo);
  }

  // An ordinary user is kept out of the administrator routes, lists their
  // own machines and cannot see the administrator's.
  EXPECT_EQ(user_->Send("POST", "/api/agents/machines", R"({"name":"n","host":"h","key":"k"})").status, 403);
  EXPECT_EQ(user_->Send("DELETE", "/api/agents/machines/" + id).status, 403);
  EXPECT_EQ(user_->Send("POST", "/api/agents/machines/" + id + "/test").status, 403);
  json theirs = Call(*user_, "GET", "/machines");
  EXPECT_EQ(theirs["result"], true);
  EXPECT_TRUE(theirs["data"].empty());
  json hidden = Call(*user_, "GET", "/machines/" + id + "/status");
  EXPECT_EQ(hidden["code"], 1018);
  EXPECT_NE(hidden.dump().find("Machine not found."), std::string::npos);

  // A new host key is a mismatch naming both fingerprints.
  std::string why;
  ASSERT_TRUE(sshd_->RotateHostKey(&why)) << why;
  Call(*admin_, "PUT", "/machines/" + id, {{"port", sshd_->Port()}});
  json t3 = Call(*admin_, "POST", "/machines/" + id + "/test");
  EXPECT_EQ(t3["data"]["status"], "host_key_mismatch");
  EXPECT_EQ(t3["data"]["fingerprint"], sshd_->HostFingerprint());
  EXPECT_EQ(t3["data"]["error"],
            global::Sprintf("ssh: handshake failed: remote: HOST KEY MISMATCH for 127.0.0.1:%d: pinned %s, server "
                            "presented %s — refusing (possible MITM)",
                            sshd_->Port(), fp, sshd_->HostFingerprint()));

  for (const std::string& gone : {id, std::string(zero["data"]["ID"])}) {
    json del = Call(*admin_, "DELETE", "/machines/" + gone);
    EXPECT_EQ(del["result"], true);
    EXPECT_TRUE(del["data"].is_null());
    EXPECT_EQ(Call(*admin_, "GET", "/machines/" + gone + "/status")["code"], 1018);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MachineRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
