// What the report shows of the environment and the command line: only the
// program's own variables, every password masked in both connection-string
// forms, the encryption secret only as "[SET]".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/flags.hpp"
#include "sysinfo/sysinfo.hpp"

namespace sysinfo {
namespace {

std::map<std::string, std::string> EnvOf(std::vector<std::string> entries) {
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  return EditionEnvironmentVariables(env.data());
}

TEST(Environment, OnlyTheProgramsVariablesMaskedAndTheSecretAsSet) {
  const auto shown = EnvOf({
      "PATH=/usr/bin",
      "KVT_OTHER=1",
      "KVT_TERMINAL_DB_DSN=host=db user=u PassWord=s3cret dbname=t",
      "KVT_TERMINAL_SESSION_DSN=postgres://u:s3cret@db:5432/t?sslmode=disable",
      "KVT_TERMINAL_ADDRESS=:8080",
      "KVT_TERMINAL_ENCRYPTION_SECRET=abc",
      "KVT_TERMINAL_NOVALUE",
  });
  const std::map<std::string, std::string> want = {
      {"KVT_TERMINAL_DB_DSN", "host=db user=u PassWord=**** dbname=t"},
      {"KVT_TERMINAL_SESSION_DSN", "postgres://u:****@db:5432/t?sslmode=disable"},
      {"KVT_TERMINAL_ADDRESS", ":8080"},
      {"KVT_TERMINAL_ENCRYPTION_SECRET", "[SET]"},
  };
  EXPECT_EQ(shown, want);
}

TEST(Environment, AnEmptySecretIsLeftOut) {
  const auto shown = EnvOf({"KVT_TERMINAL_ENCRYPTION_SECRET=", "KVT_TERMINAL_X=y"});
  EXPECT_EQ(shown.count("KVT_TERMINAL_ENCRYPTION_SECRET"), 0u);
  EXPECT_EQ(shown.at("KVT_TERMINAL_X"), "y");
}

TEST(CommandLine, FlagsShowBothConnectionStringFormsMaskedAndNoSecret) {
  struct Case {
    std::string dsn, want_dsn, secret, want_secret;
  };
  const Case cases[] = {
      {"host=db password=hunter2 sslmode=disable", "host=db password=**** sslmode=disable", "k", "[SET]"},
      {"postgresql://admin:hunter2@db/terminal", "postgresql://admin:****@db/terminal", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    cmd::Context ctx;
    ctx.global.debug = true;
    ctx.serve.db_dsn = c.dsn;
    ctx.serve.session_db_path = "user=s password=p2 host=x";
    ctx.serve.encryption_secret = c.secret;
    ctx.serve.session_db_no_logging = true;
    const json::Value flags = CLIFlags(ctx);
    EXPECT_EQ(flags["db-dsn"], c.want_dsn);
    EXPECT_EQ(flags["session-db-path"], "user=s password=**** host=x");
    EXPECT_EQ(flags["encryption-secret"], c.want_secret);
    EXPECT_EQ(flags["debug"], true);
    EXPECT_EQ(flags["session-db-no-logging"], true);
    EXPECT_EQ(flags["address"], ctx.serve.address);
    EXPECT_EQ(flags.size(), 13u);
    const std::string text = flags.dump();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("p2"), std::string::npos) << text;
    if (!c.secret.empty()) {
      EXPECT_EQ(text.find("\"" + c.secret + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sysinfo
