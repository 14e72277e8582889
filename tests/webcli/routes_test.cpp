// The web terminal on a running server: the texts of the dispatcher, the
// SQL console and its dialog, quotes and dollar signs reaching the
// database, the backquote refusal, a backup restored in place of the live
// database, the unlink of the online services through a fake client, and
// the route kept from users whose role does not allow everything.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "support/served_admin.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"
#include "webcli/webcli.hpp"

namespace webcli {
namespace {

using testsupport::RawClient;

const std::string kRule = std::string(48, '-') + "\n";

// An online-services client whose answer the test sets.
struct FakeServices {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> last_user{0};
  std::atomic<bool> reachable{false};
};

class FakeClient : public cmdonlineservices::Client {
 public:
  FakeClient(FakeServices& services, std::uint64_t user_id) : services_(services) { services_.last_user = user_id; }
  global::Error Unlink() override {
    ++services_.calls;
    if (services_.reachable) return {};
    return global::NewExtError(global::kCodeInternal, global::Errorf("dial tcp: connection refused"),
                               cmdonlineservices::kNoAnswerSentence);
  }

 private:
  FakeServices& services_;
};

class WebCLIRoutes : public testsupport::ServedAdminTest {
 protected:
  static void TearDownTestSuite() {
    cmdonlineservices::SetClientFactory(nullptr);
    ServedAdminTest::TearDownTestSuite();
  }

  static testsupport::RawResponse Send(RawClient& client, const std::string& input) {
    return client.Send("POST", "/api/cli/cmd", json::Dump(json::Value{{"input", input}}));
  }

  // The one output text of a line the admin sends.
  static std::string Output(const std::string& input) {
    auto res = Send(*admin_, input);
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = json::Parse(res.body);
    EXPECT_TRUE(doc.ok()) << res.body;
    if (!doc.ok()) return {};
    EXPECT_EQ((*doc)["result"], true) << res.body;
    EXPECT_EQ((*doc)["data"].size(), 1u) << res.body;
    return (*doc)["data"][0].get<std::string>();
  }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }
};

TEST_F(WebCLIRoutes, HelpAndUnknownLinesAnswerTheirExactTexts) {
  const std::string help =
      "Available Commands:\n"
      "db                                - Database management.\n"
      "online-services\t\t\t\t\t\t\t\t\t\t- Manage online services connection, e.g. linking/unlinking your account "
      "and refreshing tokens.\n"
      "clear                             - Clear the terminal screen.\n"
      "help                              - Show list of available commands.\n";
  EXPECT_EQ(Output("help"), help);
  EXPECT_EQ(Output(" \t help \n"), help);
  for (const char* line : {"", "   ", "clear", "helpme", "rm -rf /", "DB sql"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Output(line), "Unknown command.\nUse \"help\" to get a list of available commands.");
  }
}

TEST_F(WebCLIRoutes, OnlyAdministratorsReachTheRoute) {
  auto res = Send(*user_, "help");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "");
  RawClient anonymous(server_->Port());
  anonymous.RefreshCrumb();
  EXPECT_NE(Send(anonymous, "help").status, 200);
  EXPECT_EQ(Send(*admin_, "help").status, 200);
}

TEST_F(WebCLIRoutes, UndecodableBodyIsABare400) {
  auto res = admin_->Send("POST", "/api/cli/cmd", "{\"input\":");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
}

TEST_F(WebCLIRoutes, SQLDialogMarkerAndTwoTablesForTwoSelects) {
  EXPECT_EQ(Output("db sql"), R"(#!dialog:{"type":"sql","title":"Execute SQL Query","submitCmd":"db sql-exec"})");
  EXPECT_EQ(Output(R"q(db sql-exec "SELECT 1; SELECT 2")q"),
            "+---+\n| 1 |\n+---+\n| 1 |\n+---+\n" + kRule + "+---+\n| 2 |\n+---+\n| 2 |\n+---+\n" + kRule);
  EXPECT_EQ(Output("db sql-exec"), "query is empty");
}

TEST_F(WebCLIRoutes, QuotesAndDollarSignsReachTheDatabaseUnchanged) {
  // As the SQL dialog submits a query: in double quotes, its own double
  // quotes escaped.
  EXPECT_EQ(Output(R"q(db sql-exec "CREATE TABLE \"Odd \"\"Name\"\"\" (\"my col\" TEXT)")q"),
            "Statement executed. Rows affected: 0\n" + kRule);
  EXPECT_EQ(Output(R"q(db sql-exec "INSERT INTO \"Odd \"\"Name\"\"\" VALUES ('$HOME ${PATH} $(id) \"q\"')")q"),
            "Statement executed. Rows affected: 1\n" + kRule);
  auto rows = db::MainDB().Query(R"(SELECT "my col" FROM "Odd ""Name""")");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].Text(), R"($HOME ${PATH} $(id) "q")");
}

TEST_F(WebCLIRoutes, BackquotesAreRefusedAndNothingRuns) {
  for (const char* line : {"db sql-exec \"CREATE TABLE bq (a TEXT); SELECT `id`\"", "db backup -n `whoami`",
                           "online-services unlink `reboot`"}) {
    SCOPED_TRACE(line);
    const std::string out = Output(line);
    EXPECT_TRUE(out.ends_with("back quote doesn't allowed")) << out;
  }
  EXPECT_FALSE(db::MainDB().Query("SELECT * FROM bq").ok());
}

TEST_F(WebCLIRoutes, BackupThenRestorePutsTheCopyInPlaceAndPassesTheIntegrityCheck) {
  ASSERT_EQ(Output(R"q(db sql-exec "CREATE TABLE journal (body TEXT); INSERT INTO journal VALUES ('before')")q"),
            "Statement executed. Rows affected: 0\n" + kRule + "Statement executed. Rows affected: 1\n" + kRule);
  const std::string created = Output("db backup --name nightly");
  const std::string prefix = "Backup created at \"", suffix = "\"\n";
  ASSERT_TRUE(created.starts_with(prefix) && created.ends_with(suffix)) << created;
  const std::string archive = created.substr(prefix.size(), created.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(archive.ends_with("/app/nightly.zip")) << archive;

  ASSERT_EQ(Output(R"q(db sql-exec "INSERT INTO journal VALUES ('after')")q"),
            "Statement executed. Rows affected: 1\n" + kRule);
  EXPECT_EQ(Output("db restore -f " + archive), "Database restored successfully\nBackup restored\n");
  EXPECT_EQ(Output(R"q(db sql-exec "SELECT body FROM journal; PRAGMA integrity_check")q"),
            "+--------+\n| body   |\n+--------+\n| before |\n+--------+\n" + kRule +
                "+-----------------+\n| integrity_check |\n+-----------------+\n| ok              |\n"
                "+-----------------+\n" +
                kRule);
  // SQLite's own tool agrees, and the signed-in admin carries on.
  const std::string db_file = (server_->Dir() / "terminal.db").string();
  std::string check;
  if (FILE* p = ::popen(("sqlite3 '" + db_file + "' 'PRAGMA integrity_check'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) check += buf;
    ::pclose(p);
  }
  EXPECT_EQ(check, "ok\n");
  EXPECT_EQ(Output("help").substr(0, 19), "Available Commands:");
}

TEST_F(WebCLIRoutes, BackupPathsOutsideTheDataDirectoryAreRefused) {
  for (const char* line : {"db backup -o /tmp -n leak", "db backup -o ../.. -n leak", "db restore -f /etc/passwd"}) {
    SCOPED_TRACE(line);
    const std::string out = Output(line);
    EXPECT_EQ(out.find("Backup created"), std::string::npos) << out;
    EXPECT_EQ(out.find("restored"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/leak.zip"));
}

TEST_F(WebCLIRoutes, UnlinkKeepsTheLinkWhenTheServicesFailUnlessForced) {
  auto services = std::make_shared<FakeServices>();
  cmdonlineservices::SetClientFactory(
      [services](std::uint64_t user_id) { return std::make_unique<FakeClient>(*services, user_id); });
  const std::uint64_t admin_id = UserID("root@example.org");
  ASSERT_NE(admin_id, 0u);
  auto& core = conf::Instance(conf::kCoreAppID);
  auto link = [&] {
    ASSERT_FALSE(core.Set(admin_id, cmdonlineservices::kTokenKey, "tok-1"));
    ASSERT_FALSE(core.Set(admin_id, cmdonlineservices::kUUIDKey, "uuid-1"));
  };

  link();
  EXPECT_EQ(Output("online-services unlink"),
            "Failed to unlink from online services: Failed to send unlink request to the online services. Please try "
            "again later.\nUse --force / -f to clear the local connection without contacting the online services.\n");
  EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kTokenKey), "tok-1");
  EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kUUIDKey), "uuid-1");
  EXPECT_EQ(services->last_user.load(), admin_id);

  for (const char* forced : {"online-services unlink -f", "online-services unlink --force"}) {
    SCOPED_TRACE(forced);
    link();
    EXPECT_EQ(Output(forced),
              "Could not contact online services. Forcing local unlink...\nSuccessfully unlinked from online services.\n");
    EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kTokenKey), "");
    EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kUUIDKey), "");
  }

  services->reachable = true;
  link();
  const int before = services->calls;
  EXPECT_EQ(Output("online-services unlink"), "Successfully unlinked from online services.\n");
  EXPECT_EQ(services->calls, before + 1);
  EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kTokenKey), "");
  EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kUUIDKey), "");

  EXPECT_NE(Output("online-services").find("Online services management."), std::string::npos);
  EXPECT_EQ(Output("online-services --version"), "v1.0.0\n");

  // Without a client the services count as unreachable: the link stays.
  cmdonlineservices::SetClientFactory(nullptr);
  link();
  EXPECT_EQ(Output("online-services unlink"),
            "Failed to unlink from online services: Failed to send unlink request to the online services. Please try "
            "again later.\nUse --force / -f to clear the local connection without contacting the online services.\n");
  EXPECT_EQ(core.Get(admin_id, cmdonlineservices::kTokenKey), "tok-1");
}

}  // namespace
}  // namespace webcli
