// The project and workspace routes on the running test edition, on SQLite
// and PostgreSQL, driven the way a client would: the store's checks as
// reply codes, the browse scope in its three modes with links that lead
// out, the data directory kept from ordinary users, owner scoping, and
// workspaces on a machine checked against Debian's sshd on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/agents/routes_suite.hpp"
#include "db/db.hpp"
#include "files/files.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ProjectRoutes : public agentstest::RoutesSuite {};

TEST_P(ProjectRoutes, ProjectsAndWorkspacesAsAClientWould) {
  testsupport::TempDir tmp;
  const std::string t = fs::canonical(tmp.Path()).string();
  fs::create_symlink("/", t + "/to-root");
  // A member names paths inside their own folder below the base.
  const std::string u = t + "/annsmith";
  fs::create_directories(u);
  Setting("fsBrowse.baseDir", t);
  const std::string data = fs::absolute(files::AppDataBaseDir()).lexically_normal().string();
  struct Case {
    std::string name;
    testsupport::RawClient* who;
    json body;
    int code;  // -1: accepted
    std::string data;
  };
  const std::vector<Case> cases = {
      {"blank name", user_, {{"name", " \t"}}, 1009, "invalid: project name is required"},
      {"relative root", admin_, {{"name", "p"}, {"roots", {"data"}}}, 1009,
       "invalid: root path \"data\" must be absolute"},
      // A member's relative path is outside their folder before it is anything else.
      {"relative root of a member", user_, {{"name", "p"}, {"roots", {"data"}}}, 0,
       "root data is outside the allowed filesystem scope"},
      {"denied root", user_, {{"name", "p"}, {"roots", {"/proc/self"}}}, 0,
       "root /proc/self is outside the allowed filesystem scope"},
      {"denied pinned file", user_, {{"name", "p"}, {"roots", {u + "/srv"}}, {"pinnedContext", {"/sys/kernel"}}}, 0,
       "root /sys/kernel is outside the allowed filesystem scope"},
      {"data directory", admin_, {{"name", "p"}, {"roots", {data + "/brimel_agents"}}}, 0,
       "root " + data + "/brimel_agents is outside the allowed filesystem scope"},
      {"the root above the data for a user", user_, {{"name", "p"}, {"roots", {"/"}}}, 0,
       "root / is outside the allowed filesystem scope"},
      {"a link to the root for a user", user_, {{"name", "p"}, {"roots", {t + "/to-root"}}}, 0,
       "root " + t + "/to-root is outside the allowed filesystem scope"},
      {"the root for an administrator", admin_, {{"name", "p"}, {"roots", {"/"}}}, -1, ""},
      {"blank-edged name kept", user_, {{"name", " p "}, {"roots", {u + "/data/", u + "/data", u + "/data/./x/.."}}}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call(*c.who, "POST", "/projects", c.body);
    EXPECT_EQ(Outcome(r), std::make_pair(c.code, c.data)) << r.dump();
  }
  EXPECT_EQ(user_->Send("POST", "/api/agents/projects", "{not json").status, 400);

  json list = Call(*user_, "GET", "/projects");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  json p = list["data"][0];
  EXPECT_EQ(p["Name"], " p ");
  EXPECT_EQ(p["Roots"], json({u + "/data"}));
  EXPECT_EQ(p["PinnedContext"], json::array());
  EXPECT_EQ(p["ContextExpr"], "");
  const std::string pid = p["ID"];

  // Only the context rule changes; another user reaches nothing.
  json upd = Call(*user_, "PUT", "/projects/" + pid, {{"contextExpr", "files"}});
  EXPECT_EQ(upd["data"]["Name"], " p ");
  EXPECT_EQ(upd["data"]["Roots"], json({u + "/data"}));
  EXPECT_EQ(upd["data"]["ContextExpr"], "files");
  EXPECT_GE(upd["data"]["UpdatedAt"].get<std::int64_t>(), p["UpdatedAt"].get<std::int64_t>());
  EXPECT_EQ(Outcome(Call(*user_, "PUT", "/projects/" + pid, {{"roots", {"/dev/shm"}}})),
            std::make_pair(0, std::string("root /dev/shm is outside the allowed filesystem scope")));
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, json>>{
           {"PUT", "/projects/" + pid, {{"name", "mine"}}},
           {"DELETE", "/projects/" + pid, nullptr},
           {"GET", "/projects/" + pid + "/workspaces", nullptr},
           {"POST", "/projects/" + pid + "/workspaces", {{"name", "w"}, {"path", "/tmp"}}}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Outcome(Call(*admin_, method, path, body)), std::make_pair(1018, std::string("Project not found.")));
  }

  // Workspaces.
  EXPECT_EQ(Call(*user_, "GET", "/projects/" + pid + "/workspaces")["data"], json::array());
  json w = Call(*user_, "POST", "/projects/" + pid + "/workspaces", {{"name", "main"}, {"path", u + "/code/"}});
  ASSERT_EQ(w["result"], true) << w.dump();
  EXPECT_EQ(w["data"]["Path"], u + "/code");
  EXPECT_EQ(w["data"]["MachineID"], "");
  EXPECT_FALSE(w["data"].contains("machine")) << "a local workspace has no machine summary";
  const std::string wid = w["data"]["ID"];
  const std::vector<Case> refused = {
      {"same name", user_, {{"name", "main"}, {"path", u + "/other"}}, 1009, "invalid: workspace name already exists"},
      {"same path", user_, {{"name", "two"}, {"path", u + "/code/."}}, 1009, "invalid: workspace path already exists"},
      {"blank name", user_, {{"name", " "}, {"path", u + "/x"}}, 1009, "invalid: workspace name is required"},
      {"denied path", user_, {{"name", "d"}, {"path", "/dev"}}, 0, "root /dev is outside the allowed filesystem scope"},
      {"relative path", user_, {{"name", "r"}, {"path", "rel"}}, 0, "root rel is outside the allowed filesystem scope"},
      {"unknown machine", user_, {{"name", "m"}, {"path", "/x"}, {"machineId", "nope"}}, 0, "invalid: unknown machine"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(Call(*c.who, "POST", "/projects/" + pid + "/workspaces", c.body)), std::make_pair(c.code, c.data));
  }
  EXPECT_EQ(Call(*user_, "PUT", "/workspaces/" + wid, {{"name", "main"}})["result"], true) << "its own name";
  EXPECT_EQ(Outcome(Call(*user_, "PUT", "/workspaces/" + wid, {{"path", "/sys"}})),
            std::make_pair(0, std::string("root /sys is outside the allowed filesystem scope")));
  EXPECT_EQ(Outcome(Call(*admin_, "PUT", "/workspaces/" + wid, {{"name", "x"}})),
            std::make_pair(1018, std::string("Workspace not found.")));
  EXPECT_EQ(Outcome(Call(*admin_, "DELETE", "/workspaces/" + wid)),
            std::make_pair(1018, std::string("Workspace not found.")));
  EXPECT_EQ(Call(*user_, "GET", "/projects/" + pid + "/workspaces")["data"].size(), 1u);
  EXPECT_EQ(Call(*user_, "DELETE", "/workspaces/" + wid)["data"], json({{"ok", true}}));
  EXPECT_EQ(Call(*user_, "DELETE", "/projects/" + pid)["data"], json({{"ok", true}}));
  EXPECT_EQ(Outcome(Call(*user_, "DELETE", "/projects/" + pid)), std::make_pair(1018, std::string("Project not found.")));
}

TEST_P(ProjectRoutes, BaseAndUserModesConfineStoredPaths) {
  testsupport::TempDir tmp;
  const std::string base = fs::canonical(tmp.Path()).string();
  fs::create_directories(base + "/docs");
  fs::create_directories(base + "/rootuser/code");
  fs::create_directories(base + "/other");
  fs::create_symlink("/etc", base + "/etc-link");
  fs::create_symlink(base + "/etc-link", base + "/chain");
  fs::create_symlink(base + "/docs", base + "/docs-link");
  Setting("fsBrowse.baseDir", base);
  struct Case {
    std::string mode, root;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"base", base + "/docs", true},
      {"base", base + "/docs-link", true},
      {"base", base + "/not-yet/AGENTS.md", true},
      {"base", base, true},
      {"base", "/etc", false},
      {"base", base + "/../etc", false},
      {"base", base + "/etc-link", false},
      {"base", base + "/chain", false},
      {"base", base + "-sibling", false},
      {"user", base + "/rootuser/code", true},
      {"user", base + "/other", false},
      {"user", base + "/docs", false},
      {"USER ", base + "/rootuser", true},
      {"nonsense", "/etc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.root);
    Setting("fsBrowse.mode", c.mode);
    json r = Call(*admin_, "POST", "/projects", {{"name", "p"}, {"roots", {c.root}}});
    if (c.ok) {
      EXPECT_EQ(r["result"], true) << r.dump();
    } else {
      EXPECT_EQ(Outcome(r), std::make_pair(0, "root " + c.root + " is outside the allowed filesystem scope"));
    }
  }
  // A member is held to their own folder in every mode.
  fs::create_directories(base + "/annsmith/code");
  for (const char* mode : {"full", "base", "user"}) {
    SCOPED_TRACE(mode);
    Setting("fsBrowse.mode", mode);
    EXPECT_EQ(Call(*user_, "POST", "/projects", {{"name", "p"}, {"roots", {base + "/annsmith/code"}}})["result"], true);
    EXPECT_EQ(Outcome(Call(*user_, "POST", "/projects", {{"name", "p"}, {"roots", {base + "/docs"}}})),
              std::make_pair(0, "root " + base + "/docs is outside the allowed filesystem scope"));
  }
  // A link swapped in after the check does not change what was stored: the
  // stored root is the path as named, and the next check refuses it.
  Setting("fsBrowse.mode", "base");
  fs::create_directories(base + "/swap");
  json made = Call(*admin_, "POST", "/projects", {{"name", "swap"}, {"roots", {base + "/swap"}}});
  ASSERT_EQ(made["result"], true);
  fs::remove(base + "/swap");
  fs::create_symlink("/etc", base + "/swap");
  EXPECT_EQ(Outcome(Call(*admin_, "PUT", "/projects/" + made["data"]["ID"].get<std::string>(),
                         {{"roots", {base + "/swap"}}})),
            std::make_pair(0, "root " + base + "/swap is outside the allowed filesystem scope"));
}

TEST_P(ProjectRoutes, WorkspacesOnAMachineAreCheckedThere) {
  const std::string mid = PinnedMachine();
  ASSERT_FALSE(mid.empty());
  json p = Call(*admin_, "POST", "/projects", {{"name", "remote"}});
  const std::string pid = p["data"]["ID"];
  const std::string home = sshd_->Home();
  const std::string dir = home + "/.ws-target-" + std::to_string(getpid());
  ASSERT_EQ(sshd_->AsLogin("mkdir -p '" + dir + "' && : > '" + dir + "/file'").status, 0);

  struct Case {
    std::string name, path, data;
  };
  const std::vector<Case> refused = {
      {"relative", "rel/dir", "invalid: workspace path \"rel/dir\" must be absolute on the machine"},
      {"denied subtree", "/dev/shm", "invalid: machine unreachable: path \"/dev/shm\" is inside the denied subtree /dev"},
      {"helper payload", home + "/.brimel-agent/bin",
       "invalid: machine unreachable: path \"" + home + "/.brimel-agent/bin\" is inside the helper payload root"},
      {"missing", dir + "/missing",
       "invalid: machine unreachable: directory " + dir + "/missing does not exist on machine \"box\""},
      {"a file", dir + "/file", "invalid: machine unreachable: " + dir + "/file on machine \"box\" is not a directory"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    json r = Call(*admin_, "POST", "/projects/" + pid + "/workspaces",
                  {{"name", c.name}, {"path", c.path}, {"machineId", mid}});
    EXPECT_EQ(Outcome(r), std::make_pair(0, c.data));
  }
  // The user cannot name the administrator's machine.
  json theirs = Call(*user_, "POST", "/projects", {{"name", "mine"}});
  EXPECT_EQ(Outcome(Call(*user_, "POST", "/projects/" + theirs["data"]["ID"].get<std::string>() + "/workspaces",
                         {{"name", "w"}, {"path", dir}, {"machineId", mid}})),
            std::make_pair(0, std::string("invalid: unknown machine")));

  json w = Call(*admin_, "POST", "/projects/" + pid + "/workspaces", {{"name", "w"}, {"path", dir + "/"}, {"machineId", mid}});
  ASSERT_EQ(w["result"], true) << w.dump();
  EXPECT_EQ(w["data"]["Path"], dir);
  EXPECT_EQ(w["data"]["machine"]["id"], mid);
  EXPECT_EQ(w["data"]["machine"]["name"], "box");
  EXPECT_TRUE(w["data"]["machine"]["online"].is_boolean());
  const std::string wid = w["data"]["ID"];
  // Its context files are read through the machine.
  ASSERT_EQ(sshd_->AsLogin("printf 'remote rules' > '" + dir + "/AGENTS.md'").status, 0);
  json preview = Call(*admin_, "GET", "/context-preview?workspaceID=" + wid);
  EXPECT_EQ(preview["data"]["files"], json({dir + "/AGENTS.md"})) << preview.dump();
  json ctx = Call(*admin_, "GET", "/context-files?workspaceID=" + wid);
  EXPECT_EQ(ctx["data"], json::array({{{"path", dir + "/AGENTS.md"}, {"content", "remote rules"}}})) << ctx.dump();
  // Its files are on the machine: the server's file routes do not read a
  // server directory of the same name.
  const std::string remote_ws = "invalid: workspace w is on a remote machine; its files are not on this server";
  EXPECT_EQ(Outcome(Call(*admin_, "POST", "/fs/files", {{"workspaceID", wid}})), std::make_pair(1009, remote_ws));
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nA\r\n--b--\r\n";
  auto up = admin_->Send("POST", "/api/agents/workspaces/" + wid + "/files", form, "multipart/form-data; boundary=b");
  EXPECT_EQ(Outcome(json::parse(up.body, nullptr, false)), std::make_pair(1009, remote_ws));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.txt"));
  auto shown = admin_->Send("GET", "/api/agents/workspaces/" + wid + "/file?path=a.png");
  EXPECT_EQ(shown.status, 400);
  EXPECT_EQ(Outcome(json::parse(shown.body, nullptr, false)), std::make_pair(0, remote_ws));
  // A new path without a machine is checked on the stored machine.
  EXPECT_EQ(Outcome(Call(*admin_, "PUT", "/workspaces/" + wid, {{"path", dir + "/file"}})),
            std::make_pair(0, "invalid: machine unreachable: " + dir + "/file on machine \"box\" is not a directory"));
  // The machine cannot go while the workspace names it.
  EXPECT_EQ(Call(*admin_, "DELETE", "/machines/" + mid)["code"], 1028);
  json local = Call(*admin_, "PUT", "/workspaces/" + wid, {{"machineId", ""}});
  EXPECT_EQ(local["data"]["MachineID"], "");
  EXPECT_FALSE(local["data"].contains("machine"));
  EXPECT_EQ(Call(*admin_, "DELETE", "/machines/" + mid)["result"], true);
  sshd_->AsLogin("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Engines, ProjectRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
