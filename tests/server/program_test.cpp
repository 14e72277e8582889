// The terminal program as an operator runs it: refusals that stop start-up
// and the generated master secret.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "program.hpp"

namespace {

using programtest::ProgramDir;
using programtest::RunTerminal;
using programtest::Shell;
namespace fs = std::filesystem;

TEST_F(ProgramDir, PostgresWithoutDsnStopsBeforeAnythingIsTouched) {
  auto run = RunTerminal({"--db-type", "postgres", "--data-dir", "appdata"}, dir_);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("Postgres DSN must be provided when using postgres database type"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("    ░░██"), std::string::npos) << "the banner comes first";
  EXPECT_FALSE(fs::exists(dir_ / "terminal.db"));
  EXPECT_FALSE(fs::exists(dir_ / "session.db"));
  EXPECT_FALSE(fs::exists(dir_ / "appdata"));
}

TEST_F(ProgramDir, GeneratedSecretIsAnAgeIdentity) {
  // Not a terminal: standard output carries the two lines scripts read,
  // and nothing else (the banner goes to standard error).
  auto run = RunTerminal({"generate-encryption-secret"}, dir_, /*with_stderr=*/false);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      run.output, m,
      std::regex("Generated encryption secret: (AGE-SECRET-KEY-1\\S+)\nKeep this secret safe and private!\n")))
      << run.output;
  const std::string secret = m[1];
  auto both = RunTerminal({"generate-encryption-secret"}, dir_);
  EXPECT_NE(both.output.find("    ░░██"), std::string::npos) << "the banner goes to standard error";
  EXPECT_NE(both.output.find("Keep this secret safe and private!"), std::string::npos) << both.output;

  auto pub = Shell("printf '%s\\n' " + programtest::ShellQuote(secret) + " | age-keygen -y", dir_);
  EXPECT_EQ(pub.exit_code, 0) << pub.output;
  EXPECT_EQ(pub.output.rfind("age1", 0), 0u) << pub.output;

  auto again = RunTerminal({"generate-encryption-secret"}, dir_, false);
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(again.output, run.output) << "every run makes a new identity";
  EXPECT_FALSE(fs::exists(dir_ / "terminal.db")) << "the command needs no database";
}

TEST_F(ProgramDir, UnsupportedSessionStoreStopsAfterDatabaseAndSettings) {
  auto run = RunTerminal({"--session-db-type", "bogus", "--address", "127.0.0.1:0", "--data-dir", "appdata"}, dir_);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("unsupported session database type: bogus"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("listening"), std::string::npos) << "no listener starts";
  EXPECT_FALSE(fs::exists(dir_ / "session.db"));

  // The main database and the settings were set up before the refusal.
  const std::string base = (fs::canonical(dir_) / "appdata").string();
  EXPECT_NE(run.output.find("Application data directory: " + base), std::string::npos) << run.output;
  ASSERT_TRUE(fs::exists(dir_ / "terminal.db"));
  ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", (dir_ / "terminal.db").string())));
  auto rows = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = ? AND user_id = 0",
                                 {std::string("app.appdata.basedir")});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(json::Parse(rows->rows[0][0].Text())->get<std::string>(), base);
}

TEST_F(ProgramDir, ALostSecretStopsTheStartInsteadOfANewOne) {
  const std::vector<std::string> args = {"--session-db-type", "bogus", "--address", "127.0.0.1:0",
                                         "--data-dir", "appdata"};
  auto first = RunTerminal(args, dir_);
  ASSERT_EQ(first.exit_code, 1) << first.output;
  EXPECT_EQ(first.output.find("no encryption secret is available"), std::string::npos) << "nothing was sealed before";
  ASSERT_TRUE(fs::exists(dir_ / "cred/brimel/encryption-secret")) << first.output;

  // The stored secret is lost while the settings sealed under it are still
  // there: a new secret would strand them, so the start stops, names the
  // file and makes none.
  fs::remove_all(dir_ / "cred");
  auto second = RunTerminal(args, dir_);
  ASSERT_EQ(second.exit_code, 1) << second.output;
  const std::string file = (dir_ / "cred/brimel/encryption-secret").string();
  EXPECT_NE(second.output.find("no encryption secret is available (none given with --encryption-secret, none in " +
                               file + "), but the database holds "),
            std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("sealed value(s) in [settings ("), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("NEW encryption secret generated"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("Checking for pending migration scripts"), std::string::npos) << second.output;
  EXPECT_FALSE(fs::exists(file));
}

// Everything a refused start could leave under `dir`, one path a line.
std::string Left(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out += fs::relative(e.path(), dir).string() + "\n";
  return out;
}

// A start that cannot serve stops before it makes a database, a secret or
// a directory, and says what to change.
TEST_F(ProgramDir, ARefusedStartLeavesNothingBehind) {
  // Another server holds this port.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string data = (dir_ / "srv/data").string();
  const std::string missing = (dir_ / "nodir").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"a taken port", {"serve", "--address", taken, "--data-dir", data},
       "--address \"" + taken + "\": cannot listen: Address already in use"},
      {"a taken port, the default data directory", {"serve", "--address", taken},
       "--address \"" + taken + "\": cannot listen: Address already in use"},
      {"a database in a missing directory", {"serve", "--address", "127.0.0.1:0", "--db-path", missing + "/t.db",
                                             "--data-dir", data},
       "--db-path " + missing + "/t.db: the directory " + missing + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunTerminal(c.args, dir_);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Checking for pending migration scripts"), std::string::npos) << run.output;
    EXPECT_EQ(Left(dir_), "") << run.output;
  }
  ::close(held);
}

TEST_F(ProgramDir, UnknownFlagIsRefusedBeforeAnyCommandRuns) {
  auto run = RunTerminal({"--no-such-flag"}, dir_);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_FALSE(fs::exists(dir_ / "terminal.db"));
}

}  // namespace
