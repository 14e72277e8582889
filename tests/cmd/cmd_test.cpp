#include "cmd/cmd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "global/logging.hpp"

namespace cmd {
namespace {

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Parse, NoCommandRunsServe) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string address;
  };
  const Case cases[] = {
      {{}, false, "localhost:8080"},
      {{"--debug"}, true, "localhost:8080"},
      {{"-d", "--addr", ":9000"}, true, ":9000"},
      {{"--address=:7000"}, false, ":7000"},
      {{"serve", "--address", ":6000"}, false, ":6000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto ctx = Parse(c.args);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    EXPECT_EQ(ctx->command, "serve");
    EXPECT_EQ(ctx->global.debug, c.debug);
    EXPECT_EQ(ctx->serve.address, c.address);
    EXPECT_EQ(ctx->serve.db_type, "sqlite");
    EXPECT_EQ(ctx->serve.session_db_path, "session.db");
    EXPECT_EQ(ctx->serve.data_dir, "") << "serve has no data-dir default: the stored setting stays";
  }
}

TEST(Parse, EnvironmentFallsBackBehindFlags) {
  EnvGuard addr("KVT_TERMINAL_ADDRESS", "0.0.0.0:1234");
  EnvGuard dir("KVT_TERMINAL_APP_DATA_DIR", "/srv/data");
  EnvGuard debug("KVT_TERMINAL_DEBUG", "true");
  EnvGuard nolog("KVT_TERMINAL_SESSION_DB_NO_LOGGING", "1");
  auto ctx = Parse({});
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  EXPECT_EQ(ctx->serve.address, "0.0.0.0:1234");
  EXPECT_EQ(ctx->serve.data_dir, "/srv/data");
  EXPECT_TRUE(ctx->global.debug);
  EXPECT_TRUE(ctx->serve.session_db_no_logging);
  auto flagged = Parse({"serve", "--address", ":1"});
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(flagged->serve.address, ":1");
}

// The server's threads follow the CPUs the process may use unless the
// operator names a count, by flag or, behind it, by variable.
TEST(Parse, CPUsFromFlagOrVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* variable;  // KVT_TERMINAL_CPUS, nullptr: unset
    bool ok;
    std::size_t want;
  };
  const Case cases[] = {
      {"neither: measured", {"serve"}, nullptr, true, 0},
      {"flag", {"serve", "--cpus", "3"}, nullptr, true, 3},
      {"variable", {"serve"}, "5", true, 5},
      {"the flag before the variable", {"serve", "--cpus=2"}, "5", true, 2},
      {"no command: serve", {"--cpus", "4"}, nullptr, true, 4},
      {"zero refused", {"serve", "--cpus", "0"}, nullptr, false, 0},
      {"too many refused", {"serve", "--cpus", "5000"}, nullptr, false, 0},
      {"a word refused", {"serve"}, "many", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvGuard> env;
    if (c.variable != nullptr) env.emplace("KVT_TERMINAL_CPUS", c.variable);
    auto ctx = Parse(c.args);
    ASSERT_EQ(ctx.ok(), c.ok);
    if (c.ok) EXPECT_EQ(ctx->serve.cpus, c.want);
  }
}

TEST(Parse, DataDirVariableFollowsTheFlagNameRule) {
  struct Case {
    const char* name;
    const char* new_env;  // KVT_TERMINAL_DATA_DIR, null: unset
    const char* old_env;  // KVT_TERMINAL_APP_DATA_DIR, null: unset
    std::vector<std::string> args;
    std::string want_serve, want_rotate;
  };
  const Case cases[] = {
      {"flag name rule", "/srv/new", nullptr, {}, "/srv/new", "/srv/new"},
      {"older name still read", nullptr, "/srv/old", {}, "/srv/old", "/srv/old"},
      {"rule name wins", "/srv/new", "/srv/old", {}, "/srv/new", "/srv/new"},
      {"flag wins", "/srv/new", "/srv/old", {"--data-dir", "/srv/flag"}, "/srv/flag", "/srv/flag"},
      {"neither", nullptr, nullptr, {}, "", "appdata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("KVT_TERMINAL_DATA_DIR");
    ::unsetenv("KVT_TERMINAL_APP_DATA_DIR");
    std::optional<EnvGuard> n, o;
    if (c.new_env) n.emplace("KVT_TERMINAL_DATA_DIR", c.new_env);
    if (c.old_env) o.emplace("KVT_TERMINAL_APP_DATA_DIR", c.old_env);
    std::vector<std::string> serve = {"serve"}, rotate = {"rotate-encryption-secret", "--old-secret", "x"};
    serve.insert(serve.end(), c.args.begin(), c.args.end());
    rotate.insert(rotate.end(), c.args.begin(), c.args.end());
    auto s = Parse(serve);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->serve.data_dir, c.want_serve);
    auto r = Parse(rotate);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->rotate.data_dir, c.want_rotate);
  }
}

TEST(Parse, LogLevelFromFlagOrVariable) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // KVT_TERMINAL_LOG_LEVEL, null: unset
    std::string want;
    std::string address;
  };
  const Case cases[] = {
      {{}, nullptr, "", "localhost:8080"},
      {{"--log-level", "warn"}, nullptr, "warn", "localhost:8080"},
      {{"--log-level", "debug", "--address", ":9"}, nullptr, "debug", ":9"},
      {{"--log-level=error", "serve"}, nullptr, "error", "localhost:8080"},
      {{}, "warn", "warn", "localhost:8080"},
      {{"--log-level", "info"}, "error", "info", "localhost:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ::unsetenv("KVT_TERMINAL_LOG_LEVEL");
    std::optional<EnvGuard> env;
    if (c.env) env.emplace("KVT_TERMINAL_LOG_LEVEL", c.env);
    auto ctx = Parse(c.args);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    EXPECT_EQ(ctx->command, "serve");
    EXPECT_EQ(ctx->serve.address, c.address);
    EXPECT_EQ(ParsedLogLevel(c.args), c.want);
  }
  EXPECT_FALSE(Parse({"--log-level", "loud"}).ok());
}

TEST(Run, LogLevelFlagSetsTheLevel) {
  const logging::Level before = logging::GetLevel();
  std::ostringstream out;
  std::string argv0 = "terminal", a1 = "--log-level", a2 = "warn", a3 = "generate-encryption-secret";
  char* argv[] = {argv0.data(), a1.data(), a2.data(), a3.data()};
  Actions actions;
  actions.generate_encryption_secret = [](const Context&) { return global::Error(); };
  EXPECT_EQ(cmd::Run(4, argv, actions, out), 0);
  EXPECT_EQ(logging::GetLevel(), logging::Level::kWarn);
  EXPECT_FALSE(logging::Enabled(logging::Level::kInfo));
  logging::SetLevel(before);
}

// Scripts read the secret from its line: standard output carries the same
// two lines whether it is a terminal or not; the banner goes to standard
// error when it is not.
TEST(Run, GeneratedSecretLineOnEveryKindOfOutput) {
  const std::string lines = "Generated encryption secret: AGE-SECRET-KEY-1XYZ\nKeep this secret safe and private!\n";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    std::ostringstream out, notes;
    std::string argv0 = "terminal", a1 = "generate-encryption-secret";
    char* argv[] = {argv0.data(), a1.data()};
    Actions actions;
    actions.generate_encryption_secret = [&](const Context&) {
      return GenerateEncryptionSecret([] { return global::Result<std::string>(std::string("AGE-SECRET-KEY-1XYZ")); },
                                      out);
    };
    EXPECT_EQ(cmd::Run(2, argv, actions, {.out = out, .notes = notes, .out_is_terminal = terminal}), 0);
    if (terminal) {
      EXPECT_EQ(out.str().rfind("\n\n\n    ░░██", 0), 0u) << out.str();
      EXPECT_EQ(out.str().substr(out.str().size() - lines.size()), lines);
      EXPECT_EQ(notes.str(), "");
    } else {
      EXPECT_EQ(out.str(), lines);
      EXPECT_EQ(notes.str().rfind("\n\n\n    ░░██", 0), 0u) << notes.str();
      EXPECT_EQ(notes.str().find("AGE-SECRET-KEY"), std::string::npos) << "the secret is written once";
    }
  }
}

TEST(Parse, RotateTakesOldSecretFromFlagOrServeVariableElseLeavesItToTheStore) {
  // Without either the run reads the credential store.
  auto missing = Parse({"rotate-encryption-secret"});
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(missing->rotate.old_secret, "");
  {
    EnvGuard secret("KVT_TERMINAL_ENCRYPTION_SECRET", "AGE-SECRET-KEY-1OLD");
    auto ctx = Parse({"rotate-encryption-secret", "--new-secret", "AGE-SECRET-KEY-1NEW"});
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    EXPECT_EQ(ctx->command, "rotate-encryption-secret");
    EXPECT_EQ(ctx->rotate.old_secret, "AGE-SECRET-KEY-1OLD");
    EXPECT_EQ(ctx->rotate.new_secret, "AGE-SECRET-KEY-1NEW");
    EXPECT_EQ(ctx->rotate.data_dir, "appdata");
  }
}

TEST(Parse, RefusesUnknownFlagsAndIncompleteBackups) {
  EXPECT_FALSE(Parse({"--no-such-flag"}).ok());
  EXPECT_FALSE(Parse({"backup"}).ok());
  EXPECT_FALSE(Parse({"backup", "create"}).ok());
  auto ok = Parse({"backup", "restore", "-i", "b.zip", "-y"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->command, "backup restore");
  EXPECT_TRUE(ok->backup_restore.yes);
  auto mig = Parse({"migrate-taxes", "--snapshot-dir", "/s", "--user-id", "9"});
  ASSERT_TRUE(mig.ok()) << mig.error().Text();
  EXPECT_EQ(mig->migrate_taxes.user_id, 9u);
}

// A mistyped flag is answered with the flags it resembles.
TEST(Parse, AMistypedFlagNamesTheFlagsItResembles) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // empty: no hint
  } cases[] = {
      {{"serve", "--adress", "127.0.0.1:1"}, " (did you mean --address?)"},
      {{"--db-pth=x.db"}, " (did you mean --db-path?)"},
      {{"backup", "create", "-o", "b", "--pasword", "x"}, " (did you mean --password?)"},
      {{"serve", "--session-db"}, " (did you mean --session-db-type, --session-db-path or --session-db-no-logging?)"},
      {{"--no-such-flag"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto parsed = Parse(c.args);
    ASSERT_FALSE(parsed.ok());
    const std::string text = parsed.error().Text();
    if (c.hint.empty()) {
      EXPECT_EQ(text.find("did you mean"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.hint)) << text;
    }
  }
}

// migrate-taxes reads the same variables as every other command.
TEST(Parse, MigrateTaxesTakesTheCommonDatabaseVariablesAndPath) {
  EnvGuard type("KVT_TERMINAL_DB_TYPE", "postgres");
  EnvGuard dsn("KVT_TERMINAL_DB_DSN", "host=db");
  EnvGuard path("KVT_TERMINAL_DB_PATH", "/srv/t.db");
  auto mig = Parse({"migrate-taxes", "--snapshot-dir", "/s"});
  ASSERT_TRUE(mig.ok()) << mig.error().Text();
  EXPECT_EQ(mig->migrate_taxes.db_type, "postgres");
  EXPECT_EQ(mig->migrate_taxes.db_dsn, "host=db");
  EXPECT_EQ(mig->migrate_taxes.db_path, "/srv/t.db");
}

TEST(MigrateTaxes, DatabaseFlags) {
  struct Case {
    const char* type;
    const char* dsn;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"sqlite", "", ""},
      {"postgres", "", "--db-dsn is required when using postgres"},
      {"postgres", "host=x", ""},
      {"mysql", "", "unsupported db-type \"mysql\" (supported: sqlite, postgres)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    MigrateTaxesFlags f;
    f.db_type = c.type;
    f.db_dsn = c.dsn;
    EXPECT_EQ(CheckMigrateTaxesFlags(f).Text(), c.want);
  }
}

TEST(Run, PrintsBannerAndAnswersUnavailableCommands) {
  std::ostringstream out;
  logging::Capture cap;
  std::string argv0 = "terminal", a1 = "generate-encryption-secret";
  char* argv[] = {argv0.data(), a1.data()};
  EXPECT_EQ(cmd::Run(2, argv, Actions{}, out), 1);
  EXPECT_EQ(out.str().rfind("\n\n\n    ░░██", 0), 0u);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "not available in this build"));

  std::ostringstream out2;
  Actions actions;
  actions.generate_encryption_secret = [&](const Context&) {
    return GenerateEncryptionSecret([] { return global::Result<std::string>(std::string("AGE-SECRET-KEY-1XYZ")); },
                                    out2);
  };
  EXPECT_EQ(cmd::Run(2, argv, actions, out2), 0);
  EXPECT_NE(out2.str().find("Generated encryption secret: AGE-SECRET-KEY-1XYZ\nKeep this secret safe and private!\n"),
            std::string::npos);
}

TEST(Banner, TenRowsWithTheVersionOnTheLast) {
  std::string b = Banner();
  ASSERT_EQ(b.rfind("\n\n\n", 0), 0u);
  ASSERT_EQ(b.substr(b.size() - 3), "\n\n\n");  // last row's end plus two empty lines
  std::vector<std::string> rows;
  std::istringstream in(b.substr(3, b.size() - 5));
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.rfind("    ░░", 0), 0u);
    for (std::size_t i = 4; i < r.size() && r.find(kVersion) != i;) {
      unsigned char c = static_cast<unsigned char>(r[i]);
      if (c == ' ') { ++i; continue; }
      ASSERT_TRUE(r.compare(i, 3, "░") == 0 || r.compare(i, 3, "█") == 0) << r;
      i += 3;
    }
  }
  EXPECT_EQ(rows[9].substr(rows[9].size() - std::string(kVersion).size() - 6), std::string("      ") + kVersion);
}

TEST(RotateEncryptionSecret, PassesTheSecretsOnAndPrintsTheNewOne) {
  Context ctx;
  ctx.rotate.old_secret = "OLD";
  ctx.rotate.new_secret = "NEW";
  std::string seen_old, seen_new;
  std::ostringstream out;
  auto generate = []() -> global::Result<std::string> { return global::Error::New("must not be asked"); };
  auto rotate = [&](const Context&, std::string_view o, std::string_view n, const std::function<void()>& ready) {
    ready();
    seen_old = o;
    seen_new = n;
    return global::Error{};
  };
  ASSERT_FALSE(RotateEncryptionSecret(ctx, generate, rotate, out));
  EXPECT_EQ(seen_old, "OLD");
  EXPECT_EQ(seen_new, "NEW");
  EXPECT_EQ(out.str(),
            "\nEncryption secret rotated successfully.\nNew encryption secret: NEW\n"
            "It is stored in the credential store, so a plain restart uses it; a server started with "
            "--encryption-secret or KVT_TERMINAL_ENCRYPTION_SECRET needs the new value there.\n");
}

TEST(RotateEncryptionSecret, GeneratesAMissingSecretAndReturnsFailuresUnchanged) {
  Context ctx;
  ctx.rotate.old_secret = "OLD";
  std::string seen_new;
  std::string printed_before_rotating;
  std::ostringstream out;
  std::string printed_before_ready;
  auto rotate = [&](const Context&, std::string_view, std::string_view n, const std::function<void()>& ready) {
    seen_new = n;
    printed_before_ready = out.str();
    ready();
    printed_before_rotating = out.str();
    return global::Error::New("rotating settings (conf): disk full");
  };
  auto made = [] { return global::Result<std::string>(std::string("MADE")); };
  EXPECT_EQ(RotateEncryptionSecret(ctx, made, rotate, out).Text(), "rotating settings (conf): disk full");
  EXPECT_EQ(seen_new, "MADE");
  // A run that fails halfway has moved data to the generated secret, so the
  // operator must have seen it before the first step, and not before the
  // rotation said it would happen.
  const std::string announced = "Generated new encryption secret (keep it, the data is being moved to it): MADE\n";
  EXPECT_EQ(printed_before_ready, "");
  EXPECT_EQ(printed_before_rotating, announced);
  EXPECT_EQ(out.str(), announced) << "nothing more is printed after a failure";

  // Refused before it is ready (a running server holds the database): no
  // secret is printed, since none will be used.
  std::ostringstream refused_out;
  auto refused = [](const Context&, std::string_view, std::string_view, const std::function<void()>&) {
    return global::Error::New("cannot rotate the secret: terminal.db is in use by PID 7");
  };
  EXPECT_EQ(RotateEncryptionSecret(ctx, made, refused, refused_out).Text(),
            "cannot rotate the secret: terminal.db is in use by PID 7");
  EXPECT_EQ(refused_out.str(), "");

  bool rotated = false;
  auto broken = []() -> global::Result<std::string> { return global::Error::New("no entropy"); };
  auto never = [&](const Context&, std::string_view, std::string_view, const std::function<void()>&) {
    rotated = true;
    return global::Error{};
  };
  EXPECT_EQ(RotateEncryptionSecret(ctx, broken, never, out).Text(), "failed to generate new secret: no entropy");
  EXPECT_FALSE(rotated);
}

}  // namespace
}  // namespace cmd
