// The machines' private keys through a change of master secret, as an
// operator makes it: a served test edition holds three machines (one key
// sealed under a secret the server never had), `rotate-encryption-secret`
// of the built program re-seals the other two, the `sqlite3` tool reads the
// new ciphertext, and after a restart under the new secret the machine test
// against the loopback sshd still answers "ok".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "enc/enc.hpp"
#include "server/program.hpp"
#include "sshd.hpp"
#include "support/served_edition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RotationServed : public testsupport::SshdSuiteOf<testsupport::ServedEditionTest> {
 protected:
  void SetUp() override {
    SshdSuiteOf::SetUp();
    if (IsSkipped()) return;
    PrepareEdition("agents_rotation");
  }
  // The first start signs the administrator up and switches the app on;
  // a later one, on the same files, signs them in again.
  void Start(const std::string& secret, bool sign_up) {
    ASSERT_NO_FATAL_FAILURE(LaunchEdition([secret](cmd::Context& ctx) { ctx.serve.encryption_secret = secret; }));
    if (sign_up) {
      admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
      ASSERT_NO_FATAL_FAILURE(EnableApp(*admin_, "brimel_agents"));
    } else {
      admin_ = &SignIn("root@example.org", "Secret-123");
      ASSERT_FALSE(HasFailure());
    }
  }
  void Stop() {
    admin_ = nullptr;
    if (server_) {
      ASSERT_TRUE(server_->Stop().has_value());
    }
    server_.reset();
  }
  json Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = admin_->Send(method, "/api/agents" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << "a reply holds a key: " << r.body;
    json out = json::parse(r.body, nullptr, false);
    if (!out.is_object()) {
      ADD_FAILURE() << method << " " << path << " answered no object: " << r.status << " " << r.body;
      return json::object();
    }
    return out;
  }
  // name -> key_enc, read with the sqlite3 program.
  std::map<std::string, std::string> SealedKeys() {
    auto out = programtest::Shell("sqlite3 -separator '|' " +
                                      programtest::ShellQuote((dir_ / "appdata/brimel_agents/agents.db").string()) +
                                      " 'SELECT name, key_enc FROM agent_machines ORDER BY name'",
                                  dir_, false);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    std::map<std::string, std::string> keys;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);)
      if (auto bar = line.find('|'); bar != std::string::npos) keys[line.substr(0, bar)] = line.substr(bar + 1);
    return keys;
  }

  testsupport::RawClient* admin_ = nullptr;
};

TEST_P(RotationServed, MachineKeysFollowTheNewSecretAndTheMachineStillAnswers) {
  auto a = enc::GenerateEncryptionSecret(), b = enc::GenerateEncryptionSecret(), c = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  const std::string old_secret = *a, new_secret = *b, stranger = *c;

  ASSERT_NO_FATAL_FAILURE(Start(old_secret, true));
  std::map<std::string, std::string> ids;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    json made = Call("POST", "/machines",
                     {{"name", name},
                      {"host", "127.0.0.1"},
                      {"port", sshd_->Port()},
                      {"user", sshd_->Login()},
                      {"key", sshd_->ClientKey()}});
    ASSERT_EQ(made["result"], true) << made.dump();
    ASSERT_TRUE(made["data"].is_object() && made["data"]["ID"].is_string()) << made.dump();
    ids[name] = made["data"]["ID"];
    json pinned = Call("PUT", "/machines/" + ids[name], {{"hostKeyFingerprint", sshd_->HostFingerprint()}});
    ASSERT_EQ(pinned["result"], true) << pinned.dump();
  }
  json before_test = Call("POST", "/machines/" + ids["alpha"] + "/test");
  ASSERT_TRUE(before_test["data"].is_object()) << before_test.dump();
  ASSERT_EQ(before_test["data"]["status"], "ok") << before_test.dump();
  const std::uint64_t owner = 1;  // the first account
  ASSERT_NO_FATAL_FAILURE(Stop());

  // Gamma's key as another instance would have sealed it.
  auto other = enc::NewRotation(stranger, stranger);
  ASSERT_TRUE(other.ok());
  auto foreign = other->OldForUser(owner)->Encrypt(sshd_->ClientKey());
  ASSERT_TRUE(foreign.ok());
  auto set = programtest::Shell("sqlite3 " + programtest::ShellQuote((dir_ / "appdata/brimel_agents/agents.db").string()) +
                                    " \"UPDATE agent_machines SET key_enc = '" + *foreign + "' WHERE name = 'gamma'\"",
                                dir_);
  ASSERT_EQ(set.exit_code, 0) << set.output;
  const auto before = SealedKeys();
  ASSERT_EQ(before.size(), 3u);

  auto rotated = programtest::RunTerminal({"rotate-encryption-secret", "--old-secret", old_secret, "--new-secret",
                                           new_secret, "--data-dir", (dir_ / "appdata").string(), "--db-path",
                                           (dir_ / "terminal.db").string()},
                                          dir_);
  ASSERT_EQ(rotated.exit_code, 0) << rotated.output;
  EXPECT_NE(rotated.output.find("agents machines: re-encrypted 2 value(s), skipped 1"), std::string::npos)
      << rotated.output;
  EXPECT_EQ(rotated.output.find("PRIVATE KEY"), std::string::npos) << "a key reached the output";

  // New ciphertext for alpha and beta, opened by the new secret only;
  // gamma's as it was.
  auto keys = enc::NewRotation(old_secret, new_secret);
  ASSERT_TRUE(keys.ok());
  const auto after = SealedKeys();
  for (const char* name : {"alpha", "beta"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    EXPECT_NE(after.at(name), before.at(name));
    auto open = keys->NewForUser(owner)->Decrypt(after.at(name));
    ASSERT_TRUE(open.ok()) << open.error().Text();
    EXPECT_EQ(*open, sshd_->ClientKey());
    EXPECT_FALSE(keys->OldForUser(owner)->Decrypt(after.at(name)).ok());
  }
  EXPECT_EQ(after.at("gamma"), *foreign);

  // The server under the new secret opens the moved keys and dials with
  // them; the stranger's key cannot be opened: the test
  // fails with the generic internal error and names nothing of the key.
  ASSERT_NO_FATAL_FAILURE(Start(new_secret, false));
  for (const char* name : {"alpha", "beta"}) {
    json t = Call("POST", "/machines/" + ids[name] + "/test");
    EXPECT_EQ(t["data"]["status"], "ok") << name << ": " << t.dump();
  }
  auto g = admin_->Send("POST", "/api/agents/machines/" + ids["gamma"] + "/test");
  EXPECT_EQ(g.status, 200);
  json gj = json::parse(g.body, nullptr, false);
  EXPECT_TRUE(gj.is_object() && gj.value("result", true) == false && gj.value("code", 0) == 1000) << g.body;
  EXPECT_EQ(g.body.find("PRIVATE KEY"), std::string::npos) << g.body;
  ASSERT_NO_FATAL_FAILURE(Stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, RotationServed, ::testing::Values(db::Dialect::kSQLite),
                         [](const auto&) { return "sqlite"; });

}  // namespace
