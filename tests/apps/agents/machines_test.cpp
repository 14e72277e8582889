// Users' machines in the agents store on SQLite and PostgreSQL: creation
// and its checks, the sealed key, owner scoping, updates in a locked
// transaction, deletes refused while a workspace names the machine, and the
// wait for a reachable transport.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "apps/agents/agents.hpp"
#include "conf/rotation.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"
#include "support/pg_server.hpp"
#include "support/run_process.hpp"

namespace {

using agents::AgentMachine;
using agents::MachineUpdate;
using agents::Store;

constexpr const char* kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-material\n-----END OPENSSH PRIVATE KEY-----\n";

class MachineStore : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    store_ = std::make_unique<Store>(h_);
    ASSERT_FALSE(store_->EnsureMachineTables());
  }
  AgentMachine Create(std::uint64_t user, const std::string& name) {
    auto m = store_->CreateMachine(ctx_, user, name, "example.org", 0, "dev", kKey);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : AgentMachine{};
  }

  std::string KeyEnc(const std::string& id) {
    auto rows = h_.Query("SELECT key_enc FROM agent_machines WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    return rows.ok() && rows->rows.size() == 1 ? rows->rows[0][0].Text() : std::string();
  }

  // The same column read by the database's own shell (sqlite3 or psql).
  std::string ShellKeyEnc(const std::string& id) {
    const std::string query = "SELECT key_enc FROM " +
                              (GetParam() == db::Dialect::kPostgres ? schema_ + "." : std::string()) +
                              "agent_machines WHERE id = '" + id + "';";
    auto shell = GetParam() == db::Dialect::kPostgres
                     ? testsupport::RunProcess({"/usr/bin/psql", testsupport::PgServer::Get().URL(), "-X", "-A", "-t",
                                                "-c", query})
                     : testsupport::RunProcess({"/usr/bin/sqlite3", (dir_ / "test.db").string(), query});
    EXPECT_EQ(shell.status, 0) << shell.out;
    std::string out = shell.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  global::Installed<enc::Master> master_ = enc::InstallMaster();
  std::string secret_;
  context::Context ctx_;
  std::unique_ptr<Store> store_;
};

// A change of master secret re-seals every user's machine key in one
// transaction; a key sealed under some other secret is skipped, counted
// and left as it was; an empty key is not a value; no key reaches the log.
TEST_P(MachineStore, RotationReSealsEveryMachineKeyAndSkipsForeignOnes) {
  const AgentMachine a = Create(4, "alpha"), b = Create(5, "beta"), c = Create(4, "gamma"), d = Create(6, "delta");
  auto other = enc::GenerateEncryptionSecret(), next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(other.ok() && next.ok());
  auto foreign = enc::NewRotation(*other, *other);
  ASSERT_TRUE(foreign.ok());
  auto sealed_elsewhere = foreign->OldForUser(4)->Encrypt(kKey);
  ASSERT_TRUE(sealed_elsewhere.ok());
  ASSERT_TRUE(h_.Exec("UPDATE agent_machines SET key_enc = ? WHERE id = ?", {*sealed_elsewhere, c.ID}).ok());
  ASSERT_TRUE(h_.Exec("UPDATE agent_machines SET key_enc = '' WHERE id = ?", {d.ID}).ok());
  const std::string before_a = KeyEnc(a.ID), before_b = KeyEnc(b.ID);

  auto rotation = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(rotation.ok());
  logging::Capture log;
  auto counts = agents::RotateMachineKeys(h_, *rotation);
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  EXPECT_EQ(counts->resealed, 2);
  EXPECT_EQ(counts->unreadable, 1);
  EXPECT_EQ(counts->already_new, 0);
  conf::LogRotationCounts("agents machines", *counts);
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "[rotation] agents machines: re-encrypted 2 value(s), skipped 1"))
      << log.Text();
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "[rotation] agents machines: skipping agent_machines[" + c.ID + "]: "))
      << log.Text();
  EXPECT_EQ(log.Text().find("secret-material"), std::string::npos) << "a decrypted key was logged";

  // New ciphertext under the owner's new key; the foreign row and the
  // empty one unchanged.
  for (const auto& [m, before] : {std::pair{a, before_a}, std::pair{b, before_b}}) {
    const std::string now = KeyEnc(m.ID);
    EXPECT_NE(now, before);
    EXPECT_EQ(ShellKeyEnc(m.ID), now) << "the stored ciphertext, as the database's shell reads it";
    auto open = rotation->NewForUser(m.UserID)->Decrypt(now);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    EXPECT_EQ(*open, kKey);
    EXPECT_FALSE(rotation->OldForUser(m.UserID)->Decrypt(now).ok());
  }
  EXPECT_EQ(KeyEnc(c.ID), *sealed_elsewhere);
  EXPECT_EQ(KeyEnc(d.ID), "");

  // Run again (a rotation stopped halfway): the moved keys are kept.
  auto again = agents::RotateMachineKeys(h_, *rotation);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->resealed, 0);
  EXPECT_EQ(again->already_new, 2);
  EXPECT_EQ(again->unreadable, 1);
}

TEST_P(MachineStore, CreateChecksItsInputAndSealsTheKey) {
  struct Case {
    std::string name, host, key, want;
  };
  const Case refused[] = {
      {"   ", "h", kKey, "invalid: machine name is required"},
      {"n", " \t", kKey, "invalid: machine host is required"},
      {"n", "h", "  \n", "invalid: machine private key is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.want);
    auto m = store_->CreateMachine(ctx_, 1, c.name, c.host, 22, "dev", c.key);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(agents::ErrInvalidInput));
    EXPECT_EQ(m.error().Text(), c.want);
  }
  EXPECT_EQ(store_->ListMachines(ctx_, 1)->size(), 0u);

  AgentMachine m = Create(1, "box");
  EXPECT_EQ(m.ID.size(), 32u);
  EXPECT_EQ(m.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(m.Port, 22);
  EXPECT_TRUE(m.HelperEnabled);
  EXPECT_EQ(m.HostKeyFingerprint, "");
  EXPECT_GT(m.CreatedAt, 1'600'000'000'000);
  EXPECT_EQ(m.CreatedAt, m.UpdatedAt);
  auto raw = h_.Query("SELECT key_enc, port, helper_enabled FROM agent_machines WHERE id = ?", {m.ID});
  ASSERT_TRUE(raw.ok() && !raw->empty());
  const std::string sealed = raw->rows[0][0].Text();
  EXPECT_EQ(sealed.find("secret-material"), std::string::npos) << "the key is stored in the clear";
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(raw->rows[0][1].Int(), 22);
  EXPECT_EQ(*store_->MachinePrivateKey(ctx_, 1, m.ID), kKey);
  const std::string json = agents::ToJSON(*store_->GetMachine(ctx_, 1, m.ID)).dump();
  EXPECT_EQ(json.find("secret-material"), std::string::npos);
  EXPECT_EQ(json.find(sealed), std::string::npos);
  EXPECT_EQ(json.find("KeyEnc"), std::string::npos);
  EXPECT_NE(json.find("\"HostKeyFingerprint\":\"\""), std::string::npos) << json;
}

TEST_P(MachineStore, OtherUsersMachinesAreNotFound) {
  AgentMachine m = Create(1, "mine");
  MachineUpdate u;
  u.Name = "taken";
  const std::vector<std::pair<std::string, global::Error>> errs = {
      {"get", store_->GetMachine(ctx_, 2, m.ID).error()},
      {"key", store_->MachinePrivateKey(ctx_, 2, m.ID).error()},
      {"update", store_->UpdateMachine(ctx_, 2, m.ID, u).error()},
      {"delete", store_->DeleteMachine(ctx_, 2, m.ID)},
  };
  for (const auto& [name, err] : errs) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(err.Is(global::errs::kNotFound)) << err.Text();
  }
  EXPECT_EQ(store_->GetMachine(ctx_, 1, m.ID)->Name, "mine");
  EXPECT_TRUE(store_->ListMachines(ctx_, 2)->empty());
}

TEST_P(MachineStore, UpdateAppliesGivenFieldsOnly) {
  AgentMachine m = Create(1, "box");
  MachineUpdate u;
  u.HostKeyFingerprint = "SHA256:pin";
  u.Port = 0;
  u.Key = "new key";
  u.HelperMode = "exec-fallback";
  auto got = store_->UpdateMachine(ctx_, 1, m.ID, u);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->HostKeyFingerprint, "SHA256:pin");
  EXPECT_EQ(got->Port, 0) << "an update takes the port as given";
  EXPECT_EQ(got->Name, "box");
  EXPECT_EQ(got->HelperMode, "exec-fallback");
  EXPECT_EQ(*store_->MachinePrivateKey(ctx_, 1, m.ID), "new key");
  MachineUpdate bad;
  bad.HostKeyFingerprint = "";
  bad.Name = "  ";
  auto refused = store_->UpdateMachine(ctx_, 1, m.ID, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "invalid: machine name is required");
  EXPECT_EQ(store_->GetMachine(ctx_, 1, m.ID)->HostKeyFingerprint, "SHA256:pin") << "a refused update changed the row";
  MachineUpdate unpin;
  unpin.HostKeyFingerprint = "";
  EXPECT_EQ(store_->UpdateMachine(ctx_, 1, m.ID, unpin)->HostKeyFingerprint, "");
}

TEST_P(MachineStore, ConcurrentUpdatesApplyOneAfterTheOther) {
  AgentMachine m = Create(1, "box");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    MachineUpdate a, b;
    a.HelperVersion = "v" + std::to_string(round);
    b.Port = 2000 + round;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto fa = std::async(std::launch::async, [&] {
      start.wait();
      return store_->UpdateMachine(ctx_, 1, m.ID, a).error();
    });
    auto fb = std::async(std::launch::async, [&] {
      start.wait();
      return store_->UpdateMachine(ctx_, 1, m.ID, b).error();
    });
    go.set_value();
    EXPECT_FALSE(fa.get());
    EXPECT_FALSE(fb.get());
    auto now = store_->GetMachine(ctx_, 1, m.ID);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->HelperVersion, "v" + std::to_string(round));
    EXPECT_EQ(now->Port, 2000 + round);
  }
}

TEST_P(MachineStore, DeleteIsRefusedWhileAWorkspaceNamesTheMachine) {
  AgentMachine kept = Create(1, "kept");
  AgentMachine other = Create(1, "other");
  // Without a workspace table nothing can refer to a machine.
  EXPECT_FALSE(store_->DeleteMachine(ctx_, 1, other.ID));
  ASSERT_TRUE(h_.Exec("CREATE TABLE agent_workspaces (id TEXT PRIMARY KEY, user_id BIGINT, machine_id TEXT)").ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_workspaces (id, user_id, machine_id) VALUES ('w1', 9, ?)", {kept.ID}).ok());
  global::Error err = store_->DeleteMachine(ctx_, 1, kept.ID);
  EXPECT_TRUE(err.Is(agents::ErrMachineReferenced)) << err.Text();
  EXPECT_EQ(err.Text(), "machine is referenced by a workspace");
  EXPECT_TRUE(store_->GetMachine(ctx_, 1, kept.ID).ok());
  ASSERT_TRUE(h_.Exec("UPDATE agent_workspaces SET machine_id = 'elsewhere'").ok());
  EXPECT_FALSE(store_->DeleteMachine(ctx_, 1, kept.ID));
  EXPECT_TRUE(store_->GetMachine(ctx_, 1, kept.ID).error().Is(global::errs::kNotFound));
  EXPECT_TRUE(store_->DeleteMachine(ctx_, 1, kept.ID).Is(global::errs::kNotFound));
}

TEST_P(MachineStore, ListIsByNameAndPerUser) {
  for (const char* n : {"charlie", "alpha", "bravo"}) Create(5, n);
  Create(6, "zulu");
  auto list = store_->ListMachines(ctx_, 5);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MachineStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// A transport whose Stat answers from a script, counting calls.
class ScriptedTransport : public agents::remote::Transport {
 public:
  explicit ScriptedTransport(std::function<global::Error(int)> answer) : answer_(std::move(answer)) {}
  std::atomic<int> calls{0};
  agents::remote::ExecResult Exec(const std::string&, const std::string&, const std::vector<std::string>&,
                                  const std::vector<std::string>&, int) override {
    return {};
  }
  global::Result<std::vector<std::string>> Glob(const std::string&) override { return std::vector<std::string>{}; }
  global::Result<std::vector<agents::remote::GrepMatch>> Grep(const std::string&, const std::vector<std::string>&,
                                                              agents::remote::GrepOptions) override {
    return std::vector<agents::remote::GrepMatch>{};
  }
  global::Result<std::vector<agents::remote::FileInfo>> ListDir(const std::string&) override {
    return std::vector<agents::remote::FileInfo>{};
  }
  global::Result<std::string> ReadFile(const std::string&) override { return std::string(); }
  global::Result<agents::remote::FileStates> Snapshot(const std::vector<std::string>&, bool) override {
    return agents::remote::FileStates{};
  }
  global::Result<agents::remote::FileInfo> Stat(const std::string& path) override {
    global::Error err = answer_(++calls);
    if (err) return err;
    return agents::remote::FileInfo{.Name = path, .Path = path};
  }
  global::Error WriteFile(const std::string&, const std::string&, std::uint32_t) override { return {}; }

 private:
  std::function<global::Error(int)> answer_;
};

TEST(RemoteProbeWait, WaitsOnlyForAConnectionThatIsComing) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<global::Error(int)> answer;
    global::Error want;  // empty: success
    bool many_calls;
    std::chrono::milliseconds min_elapsed;
  };
  const global::Error missing = agents::remote::NotExist(".");
  const std::vector<Case> cases = {
      {"offline throughout", [](int) { return agents::remote::ErrOffline; }, agents::remote::ErrOffline, true, 190ms},
      {"lost, then there", [](int n) { return n < 3 ? agents::remote::ErrConnLost : global::Error{}; }, {}, true, 0ms},
      {"missing path", [&](int) { return missing; }, missing, false, 0ms},
      {"at once", [](int) { return global::Error{}; }, {}, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t(c.answer);
    const auto t0 = std::chrono::steady_clock::now();
    global::Error err = agents::RemoteProbeWait(t, ".", 400ms);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err, c.want) << err.Text();
    EXPECT_EQ(t.calls > 1, c.many_calls) << t.calls;
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LT(elapsed, 2s);
  }
}

}  // namespace
