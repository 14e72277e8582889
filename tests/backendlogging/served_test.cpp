// The backend log store of a running server: the serve command started in
// this process in a temporary data directory, its terminal_logs.db read with
// the sqlite3 program, the routes driven over HTTP as an administrator, the
// CSV export read back by Python's csv module, the live stream followed by an
// npm ws peer, and the external endpoints called with an openssl-signed key.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "backendlogging/backendlogging.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/logging.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/testedition.hpp"
#include "ws/ws.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class ServedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady()) << "server did not start";
    admin_.SignUpAndIn("root@example.org", "rootuser", "Correct-Horse-9");  // the first account: admin
    member_.SignUpAndIn("bob@example.org", "bobbie", "Correct-Horse-9");
    admin_id_ = UserID("root@example.org");
    member_id_ = UserID("bob@example.org");
    ASSERT_NE(admin_id_, 0u);
  }

  void TearDown() override { logging::SetTerminalOutput(true); }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  static void Set(std::string_view key, bool on) {
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, key, on));
  }

  fs::path LogFile() const { return server_.Dir() / "appdata" / "backend_logging" / "terminal_logs.db"; }

  // What the sqlite3 program prints for `sql` on the log store.
  std::string SQLite(const std::string& sql) const {
    auto run = testsupport::RunProcess({"/usr/bin/sqlite3", LogFile().string(), sql});
    EXPECT_EQ(run.status, 0) << run.out;
    return Trim(run.out);
  }

  json Post(RawClient& who, const std::string& path, const json& body) {
    return Body(who.Send("POST", path, body.dump()));
  }

  // An external request signed as a client would, with openssl's HMAC of
  // timestamp, method, path and body.
  // `age` moves the time stamp back, so that a repeated request is not a
  // replay of an earlier one.
  RawResponse Signed(const externalapi::APIKey& key, const std::string& method, const std::string& path,
                     const std::string& body, std::chrono::seconds age = 0s) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() - age)
            .count());
    auto mac = testsupport::RunProcess({"/usr/bin/openssl", "dgst", "-sha256", "-hmac", key.Secret}, ts + method + path + body);
    EXPECT_EQ(mac.status, 0);
    const std::string sig = Trim(mac.out.substr(mac.out.rfind(' ') + 1));
    return RawClient(server_.Port())
        .Send(method, path, body, "application/json",
              "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
  }

  // The server's log state, ended after the server (services::Services does not
  // hold it yet).
  global::Installed<backendlogging::State> log_state_ = backendlogging::InstallState();
  testsupport::RunningServer server_{{.program = testedition::MakeProgram()}};
  RawClient admin_{server_.Port()};
  RawClient member_{server_.Port()};
  std::uint64_t admin_id_ = 0, member_id_ = 0;
};

TEST_F(ServedLogTest, TheStoreCountsLevelsAndAppIDsAndATerminalSwitchedOffPrintsNothing) {
  ASSERT_TRUE(fs::exists(LogFile()));
  Set("logging.terminal.enabled", false);
  // Whatever reaches descriptor 2 while the terminal is off.
  const fs::path err_file = server_.Dir() / "stderr.txt";
  const int saved = ::dup(2);
  const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  logging::Logger journal("[journal] ");
  logging::AttachAppID(journal, "journal");
  logging::Infof("served-mark one");
  logging::Infof("served-mark two");
  logging::Warnf("served-mark warn");
  logging::Errorf("served-mark error");
  logging::Printf("served-mark plain");
  journal.Infof("served-mark from the journal");
  EXPECT_EQ(Body(admin_.Send("GET", "/api/logging/delimiter"))["result"], true);
  backendlogging::FlushNow();
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(err_file);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed.find("served-mark"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("========"), std::string::npos) << printed;
  Set("logging.terminal.enabled", true);

  EXPECT_EQ(SQLite("SELECT level, COUNT(*) FROM terminal_logs WHERE message LIKE '%served-mark%' "
                   "GROUP BY level ORDER BY level"),
            "DISABLE|1\nERROR|1\nINFO|3\nWARN|1");
  EXPECT_EQ(SQLite("SELECT app_id FROM terminal_logs WHERE message LIKE '%served-mark from%'"), "journal");
  EXPECT_EQ(SQLite("SELECT DISTINCT app_id FROM terminal_logs WHERE message = '" + std::string(40, '=') + "'"),
            "logging");
  // The statistics route agrees with the file.
  json stats = Body(admin_.Send("GET", "/api/logging/stats"));
  ASSERT_EQ(stats["result"], true) << stats;
  EXPECT_EQ(std::to_string(stats["data"]["totalRecords"].get<std::int64_t>()),
            SQLite("SELECT COUNT(*) FROM terminal_logs"));
  EXPECT_EQ(stats["data"]["levelCounts"]["DISABLE"], 1);
  EXPECT_NE(std::find(stats["data"]["appIds"].begin(), stats["data"]["appIds"].end(), "journal"),
            stats["data"]["appIds"].end());
  EXPECT_EQ(stats["data"]["buffer"]["batchSize"], 100);
  EXPECT_EQ(stats["data"]["buffer"]["flushInterval"], "5s");
}

TEST_F(ServedLogTest, AdminsSearchLiterallyOthersAreRefusedAndTheGateFollowsTheSwitches) {
  logging::Infof("served-search a*b literal");
  logging::Infof("served-search ab");
  logging::Infof("served-search axxb");
  backendlogging::FlushNow();
  const json req = {{"query", {{"filterGroup", {{"filters", json::array()}, {"logic", "AND"}}}}},
                    {"search", {"served-search", "a*b"}}};
  json got = Post(admin_, "/api/logging/records", req);
  ASSERT_EQ(got["result"], true) << got;
  ASSERT_EQ(got["data"]["data"].size(), 1u) << got;
  EXPECT_EQ(got["data"]["data"][0]["message"], "served-search a*b literal");
  EXPECT_EQ(got["data"]["totalCount"], 1);

  for (const char* path : {"/api/logging/records", "/api/logging/export/csv", "/api/logging/stream/subscribe"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(admin_.Send("POST", path, "{\"search\":").status, 400);
  }

  EXPECT_EQ(member_.Send("POST", "/api/logging/records", req.dump()).status, 403);
  EXPECT_EQ(member_.Send("GET", "/api/logging/stats").status, 403);

  json refused = Post(admin_, "/api/logging/records",
                      {{"query", {{"filterGroup", {{"filters", {{{"field", "created_at"}, {"operator", ">"},
                                                                 {"value", "2020-01-01"}}}}}}}}});
  EXPECT_EQ(refused, json::parse(R"({"result":false,"data":"Failed to fetch log records","code":1000})"));

  Set("logging.terminal.enabled", false);
  Set("logging.database.enabled", false);
  const json off = json::parse(R"({"result":false,"data":"Database logging is not enabled","code":1009})");
  EXPECT_EQ(Post(admin_, "/api/logging/records", req), off);
  EXPECT_EQ(Body(admin_.Send("GET", "/api/logging/stats")), off);
  EXPECT_EQ(Post(admin_, "/api/logging/cleanup", json::object()), off);
  EXPECT_EQ(Post(admin_, "/api/logging/export/csv", json::object()), off);
  EXPECT_EQ(Body(admin_.Send("GET", "/api/logging/delimiter"))["result"], true);
  EXPECT_EQ(Post(admin_, "/api/logging/stream/subscribe", json::object())["data"]["message"],
            "Successfully subscribed to log stream");
  Set("logging.terminal.enabled", true);
  EXPECT_EQ(Post(admin_, "/api/logging/cleanup", json::object())["data"], "Log cleanup completed successfully");
}

TEST_F(ServedLogTest, TheCSVExportReadsBackWithPythonsCSVModule) {
  const std::vector<std::string> messages = {"served-csv plain", "served-csv \"quoted\", with a comma",
                                             "served-csv two\nlines", "served-csv semi;colon"};
  for (const auto& m : messages) logging::Infof("%s", m);
  backendlogging::FlushNow();
  json got = Post(admin_, "/api/logging/export/csv",
                  {{"exportType", "page"}, {"orderBy", "id"}, {"orderDir", "asc"}, {"search", {"served-csv"}}});
  ASSERT_EQ(got["result"], true) << got;
  const std::string url = got["data"]["downloadUrl"];
  const std::string filename = got["data"]["filename"];
  EXPECT_TRUE(filename.starts_with("backend_logs_page_1_") && filename.ends_with(".csv")) << filename;
  ASSERT_TRUE(url.starts_with("/pubrest/dl/")) << url;

  // Private on disk: the file 0600 in a directory of mode 0700.
  auto row = db::MainDB().Query("SELECT path FROM ttl_downloads WHERE download_id = ?", {url.substr(12)});
  ASSERT_TRUE(row.ok() && row->size() == 1);
  struct stat file_st {}, dir_st {};
  const fs::path path = row->rows[0][0].Text();
  ASSERT_EQ(::stat(path.c_str(), &file_st), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &dir_st), 0);
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);

  RawClient anyone(server_.Port());
  RawResponse dl = anyone.Send("GET", url);
  ASSERT_EQ(dl.status, 200);
  const fs::path copy = server_.Dir() / "export.csv";
  std::ofstream(copy, std::ios::binary) << dl.body;
  auto py = testsupport::RunProcess(
      {"/usr/bin/python3", "-c",
       "import csv, json, sys\nprint(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))", copy.string()});
  ASSERT_EQ(py.status, 0) << py.out;
  json rows = json::parse(py.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << py.out;
  ASSERT_EQ(rows.size(), messages.size() + 1) << py.out;
  EXPECT_EQ(rows[0], json({"ID", "Timestamp", "App ID", "Level", "Message"}));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    EXPECT_EQ(rows[i + 1][2], "");
    EXPECT_EQ(rows[i + 1][3], "INFO");
    EXPECT_EQ(rows[i + 1][4], messages[i]);
    EXPECT_EQ(rows[i + 1][1].get<std::string>().size(), std::string("2025-03-04 09:05:07").size());
  }
  fs::remove_all(path.parent_path());  // the test's export outlives the server otherwise
}

// The npm ws peer runs the script from the source tree with the packages of
// scripts/install-deps.sh (deps/node-ws).
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest = dir.size() < rest.size() ? rest.substr(dir.size() + 1) : std::string_view();
    std::string candidate = std::string(dir) + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST_F(ServedLogTest, AnNpmWsPeerGetsOnlyRecordsAboveItsSinceID) {
  const std::string node = FindOnPath("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed; the npm ws peer needs it (scripts/install-deps.sh)";
  const char* env_modules = std::getenv("TERMINAL_NODE_MODULES");
  const std::string modules = env_modules != nullptr ? env_modules : TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(fs::exists(modules + "/ws")) << "npm package ws missing under " << modules;
  ::setenv("NODE_PATH", modules.c_str(), 1);

  std::set<std::string> before;
  for (const auto& c : *ws::Connections().Get(admin_id_)) before.insert(c->ID());
  const json cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/echo"},
                    {"cookie", admin_.CookieHeader()},
                    {"until", "served-stream last"}};
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess(
        {"/usr/bin/timeout", "30", node, TERMINAL_SOURCE_DIR "/tests/backendlogging/peer/log_stream_peer.js", cfg.dump()});
  });
  auto joined = [&] {
    for (const auto& c : *ws::Connections().Get(admin_id_)) {
      if (!before.contains(c->ID())) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(joined)) << "the peer did not connect";

  // The subscription starts three IDs above the newest record: the first
  // lines of the next batch stay below it.
  backendlogging::FlushNow();
  const std::int64_t newest = std::stoll(SQLite("SELECT COALESCE(MAX(id), 0) FROM terminal_logs"));
  const std::int64_t since = newest + 3;
  json sub = Post(admin_, "/api/logging/stream/subscribe", {{"sinceId", since}, {"sinceTimestamp", "not a time"}});
  ASSERT_EQ(sub["data"]["message"], "Successfully subscribed to log stream");
  for (int i = 0; i < 6; ++i) logging::Infof("served-stream %d", i);
  logging::Infof("served-stream last");
  backendlogging::FlushNow();

  auto run = peer.get();
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
  const json seen = json::parse(last, nullptr, false);
  ASSERT_TRUE(seen.is_array() && !seen.empty()) << run.out;
  std::set<std::int64_t> got_ids;
  for (const auto& e : seen) {
    EXPECT_GT(e["id"].get<std::int64_t>(), since) << e;
    got_ids.insert(e["id"].get<std::int64_t>());
  }
  // Every stored marker line above sinceId came, none at or below it.
  const std::string ids = SQLite("SELECT id FROM terminal_logs WHERE message LIKE 'served-stream%' ORDER BY id");
  std::stringstream lines(ids);
  int above = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::int64_t id = std::stoll(line);
    EXPECT_EQ(got_ids.contains(id), id > since) << "record " << id;
    above += id > since ? 1 : 0;
  }
  EXPECT_GE(above, 1);
  EXPECT_EQ(seen.back()["message"], "served-stream last");
  EXPECT_EQ(seen.back()["level"], "INFO");
  EXPECT_EQ(seen.back()["appId"], "");

  json unsub = Post(admin_, "/api/logging/stream/unsubscribe", json::object());
  EXPECT_EQ(unsub["data"]["message"], "Successfully unsubscribed from log stream");
}

TEST_F(ServedLogTest, AKeyWhoseOwnerLostTheAdminRoleGetsCode1030) {
  auto key = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "logs", .scopes = {"logging.read"}, .user_id = admin_id_});
  ASSERT_TRUE(key.ok()) << key.error().Text();
  logging::Infof("served-extapi line");
  backendlogging::FlushNow();
  const std::string query = R"({"query":{"filterGroup":{"filters":[],"logic":"AND"}},"search":["served-extapi"]})";

  json stats = Body(Signed(*key, "GET", "/extapi/logging/v1/stats", ""));
  ASSERT_EQ(stats["result"], true) << stats;
  EXPECT_GT(stats["data"]["totalRecords"].get<std::int64_t>(), 0);
  json records = Body(Signed(*key, "POST", "/extapi/logging/v1/records", query));
  ASSERT_EQ(records["result"], true) << records;
  EXPECT_EQ(records["data"]["data"][0]["message"], "served-extapi line");

  // The owner becomes a member.
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE users SET role_id = (SELECT role_id FROM users WHERE id = ?) WHERE id = ?",
                        {member_id_, admin_id_})
                  .ok());
  accessctl::ForgetUserStanding(admin_id_);
  const json refused = json::parse(R"({"result":false,"data":"Backend logs require an admin role.","code":1030})");
  EXPECT_EQ(Body(Signed(*key, "GET", "/extapi/logging/v1/stats", "", 2s)), refused);
  EXPECT_EQ(Body(Signed(*key, "POST", "/extapi/logging/v1/records", query, 2s)), refused);
}

}  // namespace
