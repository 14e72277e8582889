// The file browser's root setting against the running server: a value that
// cannot serve as a directory is refused when saved, and one already stored
// turns the browser off at start instead of stopping the server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::RawClient;
using testsupport::RunningServer;

std::string SaveRootBody(const std::string& path) {
  std::string quoted;
  json::AppendString(quoted, path);
  return R"([{"key":"filepicker.root","value":)" + quoted + R"(,"type":"string","appId":"app","scope":"global"}])";
}

constexpr const char* kNoRoot = R"({"result":false,"data":"File system root not initialized","code":0})";

class PickerServedTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;

  void Start(std::optional<RunningServer>& s) { s.emplace(testsupport::ServerOptions{.dir = dir_.Path()}); }
  static std::string List(RawClient& admin) { return admin.Send("POST", "/api/fsbrowse/list", R"({"path":"/"})").body; }
};

TEST_F(PickerServedTest, AnUnusableRootIsRefusedAtSaveAndTurnsTheBrowserOffAtStart) {
  const std::string file = dir_ / "a-file";
  std::ofstream(file) << "not a directory";
  const std::string good = dir_ / "picker/nested";
  std::optional<RunningServer> server;
  Start(server);
  ASSERT_TRUE(server->WaitReady()) << "server did not start";
  RawClient admin(server->Port());
  admin.SignUpAndIn("admin@example.org", "rootuser", "Secret-123");
  ASSERT_NE(admin.Send("POST", "/api/settings", SaveRootBody(good)).body.find(R"("result":true)"), std::string::npos);
  ASSERT_TRUE(fs::is_directory(good));
  std::ofstream(good + "/seen.txt") << "1";
  ASSERT_NE(List(admin).find("seen.txt"), std::string::npos);

  struct Case {
    const char* name;
    std::string path;
    std::string why;
  } cases[] = {
      {"below a regular file", file + "/sub", "a part of " + file + "/sub is not a directory"},
      {"a regular file", file, file + " is not a directory"},
      {"relative", "relative/dir", "the path must be absolute"},
      {"empty", "", "the path must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = admin.Send("POST", "/api/settings", SaveRootBody(c.path));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"result":false,"data":"invalid setting value for \"app.filepicker.root\": cannot use the directory: )" +
                            c.why + R"(","code":1009})");
    // The server is up and the browser keeps its root.
    EXPECT_NE(List(admin).find("seen.txt"), std::string::npos);
  }
  ASSERT_TRUE(server->Stop().has_value());
  server.reset();

  // A value stored before the check existed, or edited by hand.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "terminal.db").c_str(), &db), SQLITE_OK);
  const std::string bad = "\"" + file + "/sub\"";
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE settings SET \"value\" = ? WHERE \"key\" = 'app.filepicker.root'", -1, &st,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, bad.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  Start(server);
  ASSERT_TRUE(server->WaitReady()) << "a bad stored root stopped the server";
  RawClient again(server->Port());
  again.RefreshCrumb();
  auto in = again.Send("POST", "/signin/email", R"({"email":"admin@example.org","password":"Secret-123"})");
  ASSERT_NE(in.body.find(R"("result":true)"), std::string::npos) << in.body;
  again.RefreshCrumb();
  EXPECT_EQ(List(again), kNoRoot);
  // Mended through the settings page: the browser is back.
  ASSERT_NE(again.Send("POST", "/api/settings", SaveRootBody(good)).body.find(R"("result":true)"), std::string::npos);
  EXPECT_NE(List(again).find("seen.txt"), std::string::npos);
}

}  // namespace
