// The server's own files (the credential store with the master secret, the
// databases with their companions, the data directory) against a member of
// the running test edition who tries to reach them through the agents
// app's file features, on SQLite and PostgreSQL: as project roots, pinned
// context files and workspace paths, through directory listings, and
// through links swapped in after a path was accepted (context contents,
// uploads, workspace file lists). The browse mode is left at its default.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ServerFiles : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    StartAgents("agents_server_files");
    if (IsSkipped() || HasFatalFailure()) return;
    served_dir_ = fs::canonical(server_->Dir()).string();
    base_ = fs::canonical(tmp_.Path()).string();
    mine_ = base_ + "/annsmith";
    fs::create_directories(mine_ + "/ws");
    // Only the base directory is set: the mode stays "full".
    const json body = json::array({{{"key", "fsBrowse.baseDir"},
                                    {"value", base_},
                                    {"type", "string"},
                                    {"appId", "brimel_agents"},
                                    {"scope", "global"}}});
    auto r = admin_->Send("POST", "/api/settings", body.dump());
    ASSERT_EQ(json::parse(r.body, nullptr, false).value("result", false), true) << r.body;
    secret_ = served_dir_ + "/cred/brimel/encryption-secret";
    ASSERT_TRUE(fs::is_regular_file(secret_)) << "the master secret is kept in the credential store";
    ASSERT_FALSE(ReadAll(secret_).empty());
  }

  static json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    auto r = who.Send(method, "/api/agents" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::string Refusal(const json& r) {
    if (r.value("result", false)) return "accepted: " + r.dump();
    return r["data"].is_string() ? r["data"].get<std::string>() : r.dump();
  }
  // The database files of this server: the session store always, the main
  // database when it is a file.
  std::vector<std::string> Databases() const {
    std::vector<std::string> out = {served_dir_ + "/session.db"};
    if (GetParam() == db::Dialect::kSQLite) out.push_back(served_dir_ + "/terminal.db");
    return out;
  }

  testsupport::TempDir tmp_;
  std::string served_dir_, base_, mine_, secret_;
};

TEST_P(ServerFiles, NoOneNamesTheServersFilesAsRootsPinsOrWorkspaces) {
  std::vector<std::string> paths = {served_dir_ + "/cred", served_dir_ + "/cred/brimel", secret_,
                                    served_dir_ + "/appdata", served_dir_};
  for (const std::string& d : Databases())
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) paths.push_back(d + suffix);
  json project = Call(*user_, "POST", "/projects", {{"name", "p"}});
  const std::string pid = project["data"].value("ID", "");
  ASSERT_FALSE(pid.empty()) << project.dump();
  for (testsupport::RawClient* who : {user_, admin_}) {
    for (const std::string& p : paths) {
      SCOPED_TRACE((who == admin_ ? "admin " : "member ") + p);
      const std::string refused = "root " + p + " is outside the allowed filesystem scope";
      if (who == admin_ && p == served_dir_) continue;  // a directory around them is the administrator's to mount
      EXPECT_EQ(Refusal(Call(*who, "POST", "/projects", {{"name", "x"}, {"roots", {p}}})), refused);
      EXPECT_EQ(Refusal(Call(*who, "POST", "/projects", {{"name", "x"}, {"pinnedContext", {p}}})), refused);
      if (who == user_) {
        EXPECT_EQ(Refusal(Call(*who, "PUT", "/projects/" + pid, {{"pinnedContext", {p}}})), refused);
        EXPECT_EQ(Refusal(Call(*who, "POST", "/projects/" + pid + "/workspaces", {{"name", "w"}, {"path", p}})),
                  refused);
      }
    }
  }
  // A link to the secret is judged by where it leads.
  fs::create_symlink(secret_, mine_ + "/innocent.md");
  EXPECT_EQ(Refusal(Call(*user_, "POST", "/projects", {{"name", "x"}, {"pinnedContext", {mine_ + "/innocent.md"}}})),
            "root " + mine_ + "/innocent.md is outside the allowed filesystem scope");
}

TEST_P(ServerFiles, ListingsShowAMemberOnlyTheirOwnFolderAndNoOneTheServersFiles) {
  json top = Call(*user_, "POST", "/fs/list", {{"path", "/"}});
  ASSERT_EQ(top["result"], true) << top.dump();
  EXPECT_EQ(top["data"]["currentPath"], mine_) << "a member's root is their own folder, whatever the mode";
  EXPECT_EQ(top["data"]["scopeRoot"], mine_);
  for (const std::string& p : {served_dir_ + "/cred", served_dir_ + "/cred/brimel", served_dir_, std::string("/etc")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Refusal(Call(*user_, "POST", "/fs/list", {{"path", p}})),
              "Path is outside the allowed filesystem scope.");
  }
  // The administrator browses the whole disk in mode full, without them.
  for (const std::string& p : {served_dir_ + "/cred", served_dir_ + "/cred/brimel", served_dir_ + "/appdata"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Refusal(Call(*admin_, "POST", "/fs/list", {{"path", p}})),
              "Path is outside the allowed filesystem scope.");
  }
  json around = Call(*admin_, "POST", "/fs/list", {{"path", served_dir_}});
  ASSERT_EQ(around["result"], true) << around.dump();
  std::vector<std::string> listed;
  for (const auto& f : around["data"]["files"]) listed.push_back(f["name"]);
  for (const std::string& own : {"cred", "appdata", "session.db", "terminal.db", "terminal.db-wal", "terminal.db.lock"})
    EXPECT_EQ(std::count(listed.begin(), listed.end(), own), 0) << own << " listed: " << around.dump();
}

TEST_P(ServerFiles, LinksSwappedInAfterTheCheckReachNothing) {
  const std::string ws_dir = mine_ + "/ws";
  std::ofstream(ws_dir + "/notes.md") << "notes";
  std::ofstream(ws_dir + "/data.md") << "data";
  json project = Call(*user_, "POST", "/projects",
                      {{"name", "p"}, {"roots", {ws_dir}}, {"pinnedContext", {ws_dir + "/notes.md", ws_dir + "/data.md"}}});
  ASSERT_EQ(project["result"], true) << project.dump();
  json w = Call(*user_, "POST", "/projects/" + project["data"].value("ID", "") + "/workspaces",
                {{"name", "w"}, {"path", ws_dir}});
  ASSERT_EQ(w["result"], true) << w.dump();
  const std::string ws = w["data"].value("ID", "");

  // What the member's own tools could do inside the workspace: the pinned
  // files become links to the secret and to a database.
  const std::string secret = ReadAll(secret_);
  for (const std::string& db : Databases()) {
    SCOPED_TRACE(db);
    fs::remove(ws_dir + "/notes.md");
    fs::remove(ws_dir + "/data.md");
    fs::create_symlink(secret_, ws_dir + "/notes.md");
    fs::create_symlink(db, ws_dir + "/data.md");
    auto files = user_->Send("GET", "/api/agents/context-files?workspaceID=" + ws);
    EXPECT_EQ(files.body.find(secret), std::string::npos) << files.body;
    EXPECT_EQ(files.body.find("SQLite format 3"), std::string::npos) << files.body;
    json preview = Call(*user_, "GET", "/context-preview?workspaceID=" + ws);
    EXPECT_EQ(preview["data"]["files"].dump().find(".md"), std::string::npos) << preview.dump();
  }

  // The workspace directory itself becomes a link to the credential store.
  fs::rename(ws_dir, mine_ + "/ws.old");
  fs::create_symlink(served_dir_ + "/cred/brimel", ws_dir);
  const std::string b = "----server-files-boundary";
  const std::string body = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"encryption-secret\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nforged\r\n--" +
                           b + "--\r\n";
  auto up = user_->Send("POST", "/api/agents/workspaces/" + ws + "/files", body, "multipart/form-data; boundary=" + b);
  EXPECT_EQ(json::parse(up.body, nullptr, false).value("result", true), false) << up.body;
  std::vector<std::string> in_store;
  for (const auto& e : fs::directory_iterator(served_dir_ + "/cred/brimel")) in_store.push_back(e.path().filename());
  EXPECT_EQ(in_store, (std::vector<std::string>{"encryption-secret"})) << "nothing was written beside the secret";
  EXPECT_EQ(ReadAll(secret_), secret);
  json list = Call(*user_, "POST", "/fs/files", {{"workspaceID", ws}});
  EXPECT_EQ(list["result"], false) << list.dump();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerFiles, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
