// The file routes on the running test edition, on SQLite and PostgreSQL,
// driven the way a client would: listings in the three browse modes,
// uploads with their names, caps and links, image previews made by
// ImageMagick against `file` and `base64`, a workspace's file list, and
// listings on a machine served by Debian's sshd on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/routes_suite.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void WriteAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class FsRoutes : public agentstest::RoutesSuite {
 protected:
  void SetUp() override {
    RoutesSuite::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // The member's own folder below the base: whatever the mode, the only
    // part of the disk a member names.
    Setting("fsBrowse.baseDir", fs::canonical(tmp_.Path()).string());
    base_ = fs::canonical(tmp_.Path()).string() + "/annsmith";
    fs::create_directories(base_);
  }
  std::string Workspace(testsupport::RawClient& who, const std::string& path) {
    json p = Call(who, "POST", "/projects", {{"name", "p"}});
    json w = Call(who, "POST", "/projects/" + p["data"]["ID"].get<std::string>() + "/workspaces",
                  {{"name", "w"}, {"path", path}});
    EXPECT_EQ(w["result"], true) << w.dump();
    return w["data"].value("ID", "");
  }
  testsupport::RawResponse Upload(const std::string& ws, const std::string& name, const std::string& data,
                                  const std::string& field = "file") {
    const std::string b = "----agents-upload-boundary";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b +
                             "--\r\n";
    return user_->Send("POST", "/api/agents/workspaces/" + ws + "/files", body, "multipart/form-data; boundary=" + b);
  }
  // The stored name of a successful upload.
  static std::string Stored(const testsupport::RawResponse& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.value("result", false) ? j["data"].value("path", "") : "refused: " + r.body;
  }

  testsupport::TempDir tmp_;
  std::string base_;
};

TEST_P(FsRoutes, ListingsFollowTheBrowseMode) {
  fs::create_directories(base_ + "/notes/sub");
  WriteAll(base_ + "/notes/a.md", "a");
  WriteAll(base_ + "/notes/b.TXT", "b");
  fs::create_symlink("/etc", base_ + "/etc-link");
  Setting("fsBrowse.mode", "base");
  Setting("fsBrowse.baseDir", base_);
  // The modes are the administrator's; a member only ever has their own
  // folder below the base (checked at the end).
  json r = Call(*admin_, "POST", "/fs/list", {{"path", "~/docs/../notes"}});
  ASSERT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(r["data"]["currentPath"], base_ + "/notes");
  EXPECT_EQ(r["data"]["scopeRoot"], base_);
  std::vector<std::string> paths;
  for (const auto& f : r["data"]["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{base_ + "/notes/sub", base_ + "/notes/a.md", base_ + "/notes/b.TXT"}));
  json only = Call(*admin_, "POST", "/fs/list", {{"path", base_ + "/notes"}, {"filter", "files"}, {"extensions", {".txt"}}});
  ASSERT_EQ(only["data"]["files"].size(), 1u) << only.dump();
  EXPECT_EQ(only["data"]["files"][0]["name"], "b.TXT");
  for (const std::string& out : {std::string("~/../etc"), std::string("/etc"), std::string("notes"), base_ + "/.."}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(Outcome(Call(*admin_, "POST", "/fs/list", {{"path", out}}).dump()),
              std::make_pair(0, std::string("Path is outside the allowed filesystem scope.")));
  }
  json through_link = Call(*admin_, "POST", "/fs/list", {{"path", "~/etc-link"}});
  EXPECT_EQ(through_link["result"], false) << "a link that leads out is not followed: " << through_link.dump();

  // Mode user: the scope directory is created below the base; one that is
  // a link out of the base refuses every request.
  Setting("fsBrowse.mode", "user");
  json mine = Call(*user_, "POST", "/fs/list", {{"path", "~"}});
  EXPECT_EQ(mine["data"]["scopeRoot"], base_ + "/annsmith") << mine.dump();
  EXPECT_TRUE(fs::is_directory(base_ + "/annsmith"));
  fs::create_symlink("/tmp", base_ + "/rootuser");
  EXPECT_EQ(Outcome(Call(*admin_, "POST", "/fs/list", {{"path", "~"}}).dump()),
            std::make_pair(0, "scope dir " + fs::canonical("/tmp").string() + " resolves outside the scope base " + base_));

  // Mode full: for the administrator "~" is the file system root, and
  // every directory but the server's own lists.
  fs::remove(base_ + "/rootuser");
  Setting("fsBrowse.mode", "full");
  json all = Call(*admin_, "POST", "/fs/list", {{"path", "~"}, {"filter", "dirs"}});
  EXPECT_EQ(all["data"]["currentPath"], "/");
  EXPECT_EQ(all["data"]["scopeRoot"], "/");
  bool has_etc = false;
  for (const auto& f : all["data"]["files"]) has_etc = has_etc || f["path"] == "/etc";
  EXPECT_TRUE(has_etc) << all.dump();
  // A member, in every mode, has their own folder as the root.
  for (const char* mode : {"full", "base", "user"}) {
    SCOPED_TRACE(mode);
    Setting("fsBrowse.mode", mode);
    json own = Call(*user_, "POST", "/fs/list", {{"path", "~"}});
    EXPECT_EQ(own["data"]["scopeRoot"], base_ + "/annsmith") << own.dump();
    EXPECT_EQ(Outcome(Call(*user_, "POST", "/fs/list", {{"path", "/etc"}}).dump()),
              std::make_pair(0, std::string("Path is outside the allowed filesystem scope.")));
  }
}

TEST_P(FsRoutes, UploadsNameFilesOnceAndStayInTheWorkspace) {
  const std::string dir = base_ + "/ws";
  fs::create_directories(dir);
  const std::string ws = Workspace(*user_, dir);
  ASSERT_FALSE(ws.empty());
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 5000; ++i) pdf += static_cast<char>(i * 7);
  struct Case {
    std::string name, data;
    int code;  // -1: stored
    std::string want;  // stored name or error text
  };
  fs::create_symlink(base_ + "/outside.txt", dir + "/link.txt");
  const std::vector<Case> cases = {
      {"report.pdf", pdf, -1, "report.pdf"},
      {"report.pdf", pdf, -1, "report-1.pdf"},
      {"..\\evil.txt", "e", -1, "evil.txt"},
      {"../../up.txt", "u", -1, "up.txt"},
      {"README", "r", -1, "README"},
      {"README", "r", -1, "README-1"},
      {".env", "x", -1, ".env"},
      {".env", "x", -1, "-1.env"},
      {"link.txt", "not through the link", -1, "link-1.txt"},
      {"..", "x", 1000, "Internal error."},
      {"dir/", "x", 1000, "Internal error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Upload(ws, c.name, c.data);
    EXPECT_EQ(r.status, 200);
    if (c.code == -1) {
      EXPECT_EQ(Stored(r), c.want);
      EXPECT_EQ(ReadAll(dir + "/" + c.want), c.data);
    } else {
      EXPECT_EQ(Outcome(r.body), std::make_pair(c.code, c.want));
    }
  }
  EXPECT_FALSE(fs::exists(base_ + "/outside.txt")) << "the link's target was not created";
  EXPECT_FALSE(fs::exists(base_ + "/up.txt"));
  auto sums = testsupport::RunProcess({"/usr/bin/sha256sum", dir + "/report.pdf", dir + "/report-1.pdf"});
  ASSERT_EQ(sums.status, 0);
  const auto nl = sums.out.find('\n');
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(nl + 1, 64)) << sums.out;

  // The caps: 50 MiB passes, one byte more does not; no field, no file.
  const std::string big(50 * 1024 * 1024, 'z');
  EXPECT_EQ(Stored(Upload(ws, "big.bin", big)), "big.bin");
  EXPECT_EQ(Outcome(Upload(ws, "bigger.bin", big + "z").body),
            std::make_pair(0, std::string("File exceeds the upload size cap.")));
  EXPECT_FALSE(fs::exists(dir + "/bigger.bin"));
  EXPECT_EQ(Outcome(Upload(ws, "a.txt", "a", "other").body), std::make_pair(0, std::string("Missing file field.")));
  EXPECT_EQ(Outcome(user_->Send("POST", "/api/agents/workspaces/" + ws + "/files", "plain", "text/plain").body),
            std::make_pair(0, std::string("Missing file field.")));
  // Another user's workspace.
  auto foreign = admin_->Send("POST", "/api/agents/workspaces/" + ws + "/files", "x", "text/plain");
  EXPECT_EQ(Outcome(foreign.body), std::make_pair(1018, std::string("Workspace not found.")));

  // The file list of the workspace, relative to it.
  WriteAll(dir + "/.gitignore", "*.bin\n");
  WriteAll(dir + "/.git/HEAD", "x");
  WriteAll(dir + "/src/main.cpp", "int main(){}");
  json list = Call(*user_, "POST", "/fs/files", {{"workspaceID", ws}});
  ASSERT_EQ(list["result"], true) << list.dump();
  std::vector<std::string> files = list["data"]["files"];
  EXPECT_NE(std::find(files.begin(), files.end(), "src/main.cpp"), files.end()) << list.dump();
  EXPECT_NE(std::find(files.begin(), files.end(), "report-1.pdf"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "big.bin"), files.end()) << "ignored";
  EXPECT_EQ(std::find(files.begin(), files.end(), ".git/HEAD"), files.end());
  EXPECT_EQ(list["data"]["truncated"], false);
  EXPECT_EQ(Outcome(Call(*admin_, "POST", "/fs/files", {{"workspaceID", ws}}).dump()),
            std::make_pair(1018, std::string("Workspace not found.")));
}

TEST_P(FsRoutes, CurlUploadsAndTheTwoCaps) {
  const std::string dir = base_ + "/ws";
  fs::create_directories(dir);
  const std::string ws = Workspace(*user_, dir);
  ASSERT_FALSE(ws.empty());
  auto crumb = json::parse(user_->Send("GET", "/crumb").body, nullptr, false);
  const std::string token = crumb["data"].value("crumb", "");
  ASSERT_FALSE(token.empty()) << crumb.dump();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/agents/workspaces/" + ws + "/files";
  // curl -F as a user would run it, with the session's cookie and token;
  // the answer's status line and body.
  auto curl = [&](const std::string& form) {
    auto r = testsupport::RunProcess({"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-H",
                                      "Cookie: " + user_->CookieHeader(), "-H", "X-CSRF-Token: " + token, "-F", form,
                                      url});
    const auto nl = r.out.rfind('\n');
    return nl == std::string::npos ? std::make_pair(std::string("curl failed"), r.out)
                                   : std::make_pair(r.out.substr(nl + 1), r.out.substr(0, nl));
  };
  // The files curl sends, outside the workspace.
  const std::string src = base_ + "/src";
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 70000; ++i) pdf += static_cast<char>((i * 131) ^ (i >> 3));
  const std::string report = src + "/report.pdf";
  WriteAll(report, pdf);
  WriteAll(src + "/evil.txt", "evil");
  struct Case {
    std::string form;
    std::pair<int, std::string> outcome;  // {-1, ""}: stored
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{
           {"file=@" + report, {-1, ""}, "report.pdf"},
           {"file=@" + report, {-1, ""}, "report-1.pdf"},
           {"file=@" + src + "/evil.txt;filename=..\\evil.txt", {-1, ""}, "evil.txt"},
           {"file=@" + src + "/evil.txt;filename=..", {1000, "Internal error."}, ""},
       }) {
    SCOPED_TRACE(c.form);
    auto [status, body] = curl(c.form);
    EXPECT_EQ(status, "200") << body;
    EXPECT_EQ(Outcome(body), c.outcome) << body;
    if (!c.stored.empty()) EXPECT_EQ(Stored({.status = 200, .body = body}), c.stored);
  }
  auto sums = testsupport::RunProcess({"/usr/bin/sha256sum", report, dir + "/report.pdf", dir + "/report-1.pdf"});
  ASSERT_EQ(sums.status, 0);
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.find('\n') + 1, 64)) << sums.out;
  EXPECT_EQ(sums.out.substr(0, 64), sums.out.substr(sums.out.rfind('\n', sums.out.size() - 2) + 1, 64)) << sums.out;
  EXPECT_EQ(ReadAll(dir + "/evil.txt"), "evil");
  EXPECT_FALSE(fs::exists(base_ + "/evil.txt"));

  // A file of 50 MiB plus one byte in a body under the request cap: the
  // file cap answers.
  const std::string file_over = src + "/file-over.bin";
  WriteAll(file_over, std::string(50 * 1024 * 1024 + 1, 'f'));
  auto [fstatus, fbody] = curl("file=@" + file_over);
  EXPECT_EQ(fstatus, "200");
  EXPECT_EQ(Outcome(fbody), std::make_pair(0, std::string("File exceeds the upload size cap.")));
  EXPECT_FALSE(fs::exists(dir + "/file-over.bin"));
  // A file of 51 MiB makes a body over the request cap with its form
  // framing. curl waits for "100 Continue" before a large body; the
  // declared length is refused with 413 before the route reads a byte of
  // it, so neither the form nor the file is looked at.
  const std::string over_file = src + "/over.bin";
  WriteAll(over_file, std::string(51 * 1024 * 1024, 'o'));
  auto [ostatus, obody] = curl("file=@" + over_file);
  EXPECT_EQ(ostatus, "413") << obody;
  EXPECT_FALSE(fs::exists(dir + "/over.bin"));
  // The refused connection did not take the server with it.
  EXPECT_EQ(Stored(Upload(ws, "small.txt", "s")), "small.txt");
}

TEST_P(FsRoutes, EveryStoredUploadIntoATasksWorkspaceIsRecordedOnce) {
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  ASSERT_TRUE(app);
  struct Call {
    std::uint64_t user;
    std::string task, workspace, name, content;
    bool operator==(const Call&) const = default;
  };
  std::mutex mu;
  std::vector<Call> calls;
  app->SetUploadRecorder([&](const context::Context&, std::uint64_t user, const std::string& task,
                             const std::string& workspace, const std::string& name, const std::string& content) {
    std::lock_guard lock(mu);
    calls.push_back({user, task, workspace, name, content});
  });
  const std::string dir = base_ + "/ws", other_dir = base_ + "/other";
  fs::create_directories(dir);
  fs::create_directories(other_dir);
  const std::string ws = Workspace(*user_, dir), other = Workspace(*user_, other_dir);
  ASSERT_FALSE(ws.empty() || other.empty());
  auto id_of = [](const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  };
  const std::uint64_t ann = id_of("ann@example.org"), root = id_of("root@example.org");
  ASSERT_NE(ann, 0u);
  context::Context ctx;
  auto task = [&](std::uint64_t user, const std::string& workspace) {
    agents::Session s{.WorkspaceID = workspace, .UserID = user};
    EXPECT_FALSE(app->GetStore()->CreateSession(ctx, s));
    return s.ID;
  };
  const std::string here = task(ann, ws), elsewhere = task(ann, other), foreign = task(root, ws);
  auto upload = [&](const std::string& query, const std::string& name, const std::string& data) {
    const std::string b = "----agents-upload-boundary";
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    return user_->Send("POST", "/api/agents/workspaces/" + ws + "/files" + query, body,
                       "multipart/form-data; boundary=" + b);
  };
  struct Case {
    std::string query, name, data;
    std::string stored;         // "" when the upload is refused
    std::optional<Call> recorded;
  };
  const std::vector<Case> cases = {
      // The stored name after a clash, not the name sent.
      {"?sessionID=" + here, "notes.txt", "one", "notes.txt", Call{ann, here, ws, "notes.txt", "one"}},
      {"?sessionID=" + here, "notes.txt", "two", "notes-1.txt", Call{ann, here, ws, "notes-1.txt", "two"}},
      {"?sessionID=" + here, "..\\sub\\deep.txt", "d", "deep.txt", Call{ann, here, ws, "deep.txt", "d"}},
      // No task, a task of another workspace, another user's task, an
      // unknown one: stored, not recorded.
      {"", "plain.txt", "p", "plain.txt", std::nullopt},
      {"?sessionID=" + elsewhere, "else.txt", "e", "else.txt", std::nullopt},
      {"?sessionID=" + foreign, "foreign.txt", "f", "foreign.txt", std::nullopt},
      {"?sessionID=0123456789abcdef0123456789abcdef", "gone.txt", "g", "gone.txt", std::nullopt},
      // A refused upload records nothing.
      {"?sessionID=" + here, "..", "x", "", std::nullopt},
      {"?sessionID=" + here, "huge.bin", std::string(50 * 1024 * 1024 + 1, 'h'), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.name);
    {
      std::lock_guard lock(mu);
      calls.clear();
    }
    auto r = upload(c.query, c.name, c.data);
    EXPECT_EQ(Stored(r).rfind("refused", 0) == 0, c.stored.empty()) << r.body;
    if (!c.stored.empty()) EXPECT_EQ(Stored(r), c.stored);
    std::lock_guard lock(mu);
    if (c.recorded) {
      EXPECT_EQ(calls, std::vector<Call>{*c.recorded});
    } else {
      EXPECT_TRUE(calls.empty()) << calls.size() << " calls";
    }
  }
  app->SetUploadRecorder(nullptr);
}

TEST_P(FsRoutes, PreviewsCarryTheSniffedTypeAndTheBytes) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  const std::string dir = base_ + "/img";
  fs::create_directories(dir);
  const std::string ws = Workspace(*user_, dir);
  auto make = [&](const std::string& name, const std::string& fmt) {
    auto r = testsupport::RunProcess({"/usr/bin/convert", "-size", "3x2", "xc:red", fmt + ":" + dir + "/" + name});
    ASSERT_EQ(r.status, 0) << r.out;
  };
  make("a.png", "png");
  make("b.gif", "gif");
  make("c.webp", "webp");
  make("logo.PNG", "jpeg");
  WriteAll(base_ + "/secret.png", ReadAll(dir + "/a.png"));
  fs::create_symlink(base_ + "/secret.png", dir + "/out.png");
  for (const std::string& name : {"a.png", "b.gif", "c.webp", "logo.PNG"}) {
    SCOPED_TRACE(name);
    auto r = user_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=" + name);
    ASSERT_EQ(r.status, 200) << r.body;
    auto mime = testsupport::RunProcess({"/usr/bin/file", "-b", "--mime-type", dir + "/" + name});
    EXPECT_EQ(r.headers["content-type"], mime.out);
    EXPECT_EQ(r.headers["cache-control"], "private, max-age=3600");
    EXPECT_EQ(r.body, ReadAll(dir + "/" + name));
  }
  // A PNG padded to the cap passes, one byte more does not.
  const std::string png = ReadAll(dir + "/a.png");
  WriteAll(dir + "/cap.png", png + std::string(4194304 - png.size(), '\0'));
  WriteAll(dir + "/over.png", png + std::string(4194305 - png.size(), '\0'));
  WriteAll(dir + "/fake.png", "not an image at all");
  WriteAll(dir + "/notes.txt", "text");
  EXPECT_EQ(user_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=cap.png").body.size(), 4194304u);
  struct Case {
    std::string path, text;
  };
  const std::vector<Case> refused = {
      {"over.png", "over.png: image exceeds 4 MB: invalid"},
      {"notes.txt", "notes.txt: not a supported image type (png, jpeg, gif, webp): invalid"},
      {"fake.png", "fake.png: file content is not a supported image: invalid"},
      {"", "empty image path: invalid"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = user_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=" + c.path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Outcome(r.body), std::make_pair(0, c.text));
  }
  // Escapes: ".." stays inside the workspace, a link out is refused.
  auto up = user_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=../secret.png");
  EXPECT_EQ(up.status, 400) << "../secret.png is read as the workspace's own secret.png";
  auto link = user_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=out.png");
  EXPECT_EQ(link.status, 400) << link.body;
  auto missing = user_->Send("GET", "/api/agents/workspaces/nope/file?path=a.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(admin_->Send("GET", "/api/agents/workspaces/" + ws + "/file?path=a.png").status, 404);
}

TEST_P(FsRoutes, RemoteListingsStartAtTheMachinesHome) {
  const std::string mid = PinnedMachine();
  ASSERT_FALSE(mid.empty());
  const std::string sub = ".fs-list-" + std::to_string(getpid());
  ASSERT_EQ(sshd_->AsLogin("mkdir -p ~/" + sub + "/inner && : > ~/" + sub + "/f.txt && : > ~/" + sub + "/g.md").status,
            0);
  const std::string home = sshd_->AsLogin("printf %s \"$HOME\"").out;
  ASSERT_FALSE(home.empty());
  json dirs = Call(*admin_, "POST", "/fs/remote-list", {{"machineId", mid}, {"path", "~"}, {"filter", "dirs"}});
  ASSERT_EQ(dirs["result"], true) << dirs.dump();
  EXPECT_EQ(dirs["data"]["scopeRoot"], home);
  EXPECT_EQ(dirs["data"]["currentPath"], home);
  bool found = false;
  for (const auto& f : dirs["data"]["files"]) {
    EXPECT_EQ(f["isDir"], true) << f.dump();
    found = found || f["path"] == home + "/" + sub;
  }
  EXPECT_TRUE(found) << dirs.dump();
  json md = Call(*admin_, "POST", "/fs/remote-list",
                 {{"machineId", mid}, {"path", "~/" + sub}, {"filter", "files"}, {"extensions", {".MD"}}});
  ASSERT_EQ(md["data"]["files"].size(), 1u) << md.dump();
  EXPECT_EQ(md["data"]["files"][0]["path"], home + "/" + sub + "/g.md");
  json missing = Call(*admin_, "POST", "/fs/remote-list", {{"machineId", mid}, {"path", "/no/such/dir"}});
  EXPECT_EQ(missing["result"], false);
  EXPECT_EQ(missing["data"].get<std::string>().rfind("failed to list /no/such/dir: ", 0), 0u) << missing.dump();
  EXPECT_EQ(Outcome(Call(*user_, "POST", "/fs/remote-list", {{"machineId", mid}}).dump()),
            std::make_pair(1018, std::string("Machine not found.")));
  sshd_->AsLogin("rm -rf ~/" + sub);
}

TEST_P(FsRoutes, ContextRoutesShowTheChainInsideTheBrowseScope) {
  const std::string repo = base_ + "/repo";
  WriteAll(repo + "/AGENTS.md", "top");
  WriteAll(repo + "/svc/api/AGENTS.md", std::string(262145, 'x'));
  WriteAll(base_ + "/outside.md", "pinned outside");
  json p = Call(*user_, "POST", "/projects", {{"name", "p"}, {"roots", {repo}}, {"pinnedContext", {base_ + "/outside.md"}}});
  ASSERT_EQ(p["result"], true) << p.dump();
  json w = Call(*user_, "POST", "/projects/" + p["data"]["ID"].get<std::string>() + "/workspaces",
                {{"name", "api"}, {"path", repo + "/svc/api"}});
  const std::string ws = w["data"]["ID"];
  json all = Call(*user_, "GET", "/context-preview?workspaceID=" + ws);
  EXPECT_EQ(all["data"]["files"], json({base_ + "/outside.md", repo + "/AGENTS.md", repo + "/svc/api/AGENTS.md"}));
  json files = Call(*user_, "GET", "/context-files?workspaceID=" + ws);
  ASSERT_EQ(files["data"].size(), 3u) << files.dump();
  EXPECT_EQ(files["data"][1], json({{"path", repo + "/AGENTS.md"}, {"content", "top"}}));
  EXPECT_EQ(files["data"][2]["truncated"], true);
  EXPECT_EQ(files["data"][2]["content"].get<std::string>().size(), 262144u);

  // With the base moved, the member's folder is one that does not exist
  // yet: nothing passes, in every mode.
  Setting("fsBrowse.baseDir", repo);
  for (const char* mode : {"full", "base", "user"}) {
    SCOPED_TRACE(mode);
    Setting("fsBrowse.mode", mode);
    EXPECT_TRUE(Call(*user_, "GET", "/context-preview?workspaceID=" + ws)["data"]["files"].is_null());
    EXPECT_EQ(Call(*user_, "GET", "/context-files?workspaceID=" + ws)["data"], json::array());
  }
  EXPECT_EQ(Outcome(Call(*admin_, "GET", "/context-preview?workspaceID=" + ws).dump()),
            std::make_pair(1018, std::string("Workspace not found.")));
}

INSTANTIATE_TEST_SUITE_P(Engines, FsRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
