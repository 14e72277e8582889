// The change routes on the running test edition, as the signed-in user
// calls them: an upload into a task's workspace recorded as a change, the
// list, a content by hash, a diff, revert and roll-back, and the refusals
// (another user's task, a hash no change names, a running task); then the
// undo of a scripted run's shell changes with curl.

#include <filesystem>
#include <fstream>
#include <thread>

#include <set>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "apps/agents/routes_suite.hpp"
#include "db/store.hpp"
#include "local_shell.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;

class ChangeRoutes : public agentstest::RoutesSuite {
 protected:
  // The workspace in the member's own folder below the browse base, the
  // only part of the disk a member's workspaces may name.
  std::string MemberWorkspace() {
    const std::string base = fs::canonical(tmp_.Path()).string();
    Setting("fsBrowse.baseDir", base);
    const std::string dir = base + "/annsmith/ws";
    fs::create_directories(dir);
    return dir;
  }
  testsupport::TempDir tmp_;
};

TEST_P(ChangeRoutes, ListContentDiffRevertAndRestore) {
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  ASSERT_TRUE(app);
  const std::string dir = MemberWorkspace();
  json p = Call(*user_, "POST", "/projects", {{"name", "p"}});
  json w = Call(*user_, "POST", "/projects/" + p["data"]["ID"].get<std::string>() + "/workspaces",
                {{"name", "w"}, {"path", dir}});
  const std::string ws = w["data"].value("ID", "");
  ASSERT_FALSE(ws.empty()) << w.dump();
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"ann@example.org"});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  agents::Session task{.WorkspaceID = ws,
                       .UserID = static_cast<std::uint64_t>(rows->rows[0][0].Int()),
                       .Model = "m",
                       .ConnectionID = 77};
  context::Context ctx;
  ASSERT_FALSE(app->GetStore()->CreateSession(ctx, task));
  agents::Session foreign{.UserID = task.UserID + 1000};
  ASSERT_FALSE(app->GetStore()->CreateSession(ctx, foreign));

  // An upload naming the task is its first change.
  const std::string b = "----changes-boundary";
  auto up = user_->Send("POST", "/api/agents/workspaces/" + ws + "/files?sessionID=" + task.ID,
                        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
                            "one\ntwo\n\r\n--" + b + "--\r\n",
                        "multipart/form-data; boundary=" + b);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string base = "/sessions/" + task.ID + "/changes";
  json list = Call(*user_, "GET", base);
  ASSERT_EQ(list["data"]["changes"].size(), 1u) << list.dump();
  const json change = list["data"]["changes"][0];
  EXPECT_EQ(change["tool"], "upload");
  EXPECT_EQ(change["op"], "created");
  EXPECT_EQ(change["seq"], 0);
  EXPECT_EQ(change["rootPath"], dir);
  const std::string id = std::to_string(change["id"].get<std::int64_t>());
  const std::string hash = change["afterHash"];
  EXPECT_EQ(hash, agents::ChangeHash("one\ntwo\n"));

  json content = Call(*user_, "GET", base + "/content?hash=" + hash);
  EXPECT_EQ(content["data"]["content"], "one\ntwo\n");
  EXPECT_EQ(content["data"]["binary"], false);
  EXPECT_EQ(content["data"]["size"], 8);
  json diff = Call(*user_, "GET", base + "/" + id + "/diff");
  EXPECT_EQ(diff["data"]["unified"], "--- a.txt (before)\n+++ a.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(diff["data"]["hunks"][0]["newLines"], 2);

  // Refusals, each with its code.
  ASSERT_FALSE(app->GetStore()->PutBlob(ctx, agents::ChangeHash("elsewhere"), "elsewhere"));
  struct Refusal {
    std::string method, path, body;
    int code;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"GET", base + "/content?hash=" + agents::ChangeHash("elsewhere"), "", 1018, "content was not captured"},
      {"GET", base + "/content?hash=", "", 1009, "hash is required"},
      {"GET", base + "/abc/diff", "", 1009, "invalid change id"},
      {"POST", base + "/12x/revert", "{}", 1009, "invalid change id"},
      {"GET", base + "/999999/diff", "", 1018, "Change not found."},
      {"POST", base + "/999999/revert", "{}", 1018, "Change not found."},
      {"GET", "/sessions/" + foreign.ID + "/changes", "", 1018, "Session not found."},
      {"GET", "/sessions/" + foreign.ID + "/changes/content?hash=" + hash, "", 1018, "Session not found."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(Outcome(Call(*user_, r.method, r.path, r.body.empty() ? json(nullptr) : json::parse(r.body))),
              std::make_pair(r.code, r.text));
  }
  EXPECT_EQ(user_->Send("POST", "/api/agents" + base + "/restore", "not json").status, 400);

  // While the task runs (a scripted step held open), neither undo touches
  // anything; the runner decides, not the row.
  agents::scripted::Register();
  auto hold = std::make_shared<agents::scripted::Latch>();
  agents::scripted::Define("held", {{.hold = hold}});
  agents::Runner* runner = app->GetRunner();
  ASSERT_NE(runner, nullptr);
  const std::uint64_t owner = task.UserID;
  runner->LoadConnection = [owner](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = owner, .Service = "scripted", .Config = {{"script", "held"}}};
  };
  ASSERT_FALSE(runner->SendMessage(ctx, task.UserID, task.ID, "go", 0, "", ""));
  ASSERT_TRUE(hold->WaitReached());
  EXPECT_EQ(Outcome(Call(*user_, "POST", base + "/" + id + "/revert", {{"force", true}})),
            std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_EQ(Outcome(Call(*user_, "POST", base + "/restore", {{"seq", -1}})),
            std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_TRUE(fs::exists(dir + "/a.txt"));
  ASSERT_TRUE(runner->Interrupt(task.ID));
  for (int i = 0; i < 500 && runner->IsRunning(task.ID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(runner->IsRunning(task.ID));
  ASSERT_FALSE(app->GetStore()->SessionStatus(ctx, task.ID, agents::kStatusIdle));

  // Edited since: conflict; forced: removed. The roll-back then finds nothing left.
  std::ofstream(dir + "/a.txt") << "edited\n";
  json conflict = Call(*user_, "POST", base + "/" + id + "/revert", json::object());
  EXPECT_EQ(conflict["data"]["status"], "conflict");
  EXPECT_EQ(conflict["data"]["currentHash"], agents::ChangeHash("edited\n"));
  EXPECT_EQ(conflict["data"]["expectedHash"], hash);
  json forced = Call(*user_, "POST", base + "/" + id + "/revert", {{"force", true}});
  EXPECT_EQ(forced["data"]["status"], "reverted");
  EXPECT_FALSE(fs::exists(dir + "/a.txt"));
  EXPECT_EQ(Call(*user_, "GET", base)["data"]["changes"][0]["reverted"], true);
  json restore = Call(*user_, "POST", base + "/restore", {{"seq", -1}});
  EXPECT_EQ(restore["data"], json::parse(R"({"restored":[],"noop":[],"conflicts":[],"skipped":[]})"));
}

// A task whose shell turn changed four files, undone with curl as a user
// would: a file over the content cap cannot be reverted, one edited since
// conflicts until forced, and the roll-back restores the others around the
// one that conflicts; while a run goes every undo is refused.
TEST_P(ChangeRoutes, UndoOfAShellTurnWithCurl) {
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  ASSERT_TRUE(app);
  const std::string dir = MemberWorkspace();
  const auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  };
  const auto read = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  put("m.txt", "m0\n");
  put("k.txt", "k0\n");
  put("big.bin", std::string(6 << 20, 'b'));
  json p = Call(*user_, "POST", "/projects", {{"name", "p"}});
  json w = Call(*user_, "POST", "/projects/" + p["data"]["ID"].get<std::string>() + "/workspaces",
                {{"name", "w"}, {"path", dir}});
  const std::string ws = w["data"].value("ID", "");
  ASSERT_FALSE(ws.empty()) << w.dump();
  auto users = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"ann@example.org"});
  ASSERT_TRUE(users.ok() && users->size() == 1);
  const auto owner = static_cast<std::uint64_t>(users->rows[0][0].Int());
  agents::Session task{.WorkspaceID = ws, .UserID = owner, .Model = "m", .ConnectionID = 78};
  context::Context ctx;
  ASSERT_FALSE(app->GetStore()->CreateSession(ctx, task));

  // The app's runner with a shell, playing the test's script.
  auto backend = agentstest::ShellBackend(LANDLOCK_HELPER);
  if (auto ll = std::dynamic_pointer_cast<agents::exec::LandlockManager>(backend)) {
    ASSERT_TRUE(app->SetupLandlockBackend(ll));
  } else {
    app->ToolRegistry().Register(agents::tools::NewShellTool(backend, nullptr, nullptr));
  }
  agents::scripted::Register();
  agents::Runner* runner = app->GetRunner();
  ASSERT_NE(runner, nullptr);
  runner->AllowYolo = [] { return true; };
  runner->LoadConnection = [owner](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = owner, .Service = "scripted", .Config = {{"script", "undo"}}};
  };
  const auto turn = [&](const std::string& id, const std::string& command,
                        std::shared_ptr<agents::scripted::Latch> hold = nullptr) {
    std::vector<agents::scripted::Step> steps = {
        {.calls = {{.id = id, .name = "shell", .arguments = json{{"command", command}}.dump()}}}};
    if (hold) steps.push_back({.hold = hold});
    steps.push_back({.chunks = {"done"}});
    agents::scripted::Define("undo", std::move(steps));
    auto [delivered, err] = runner->SendMessageWithOptions(ctx, owner, task.ID, "go", {.Approvals = "never"});
    ASSERT_FALSE(err) << err.Text();
    if (!hold) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner->IsRunning(task.ID); }));
    }
  };
  turn("base", "true");
  // The point: the last event of the first turn.
  auto log = app->GetStore()->ReadBySession(ctx, task.ID, 0, 0);
  ASSERT_TRUE(log.ok() && !log->empty());
  const std::int64_t point = log->back().Seq;
  turn("edit", "echo m1 > m.txt && echo k1 > k.txt && echo n1 > n.txt && echo x >> big.bin");
  put("k.txt", "k-user\n");

  auto crumb = json::parse(user_->Send("GET", "/crumb").body, nullptr, false);
  const std::string token = crumb["data"].value("crumb", "");
  ASSERT_FALSE(token.empty()) << crumb.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/agents/sessions/" +
                          task.ID + "/changes";
  // curl with the session's cookie and token; the reply parsed.
  const auto curl = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-X", method, "-H", "Cookie: " + user_->CookieHeader(),
                                     "-H", "X-CSRF-Token: " + token};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back(url + path);
    auto r = testsupport::RunProcess(argv);
    json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << method << " " << path << ": " << r.out;
    return out;
  };
  std::map<std::string, std::string> id;
  json list = curl("GET", "");
  for (const auto& c : list["data"]["changes"]) id[c["path"]] = std::to_string(c["id"].get<std::int64_t>());
  ASSERT_EQ(id.size(), 4u) << list.dump();
  const auto sum = [](const std::string& text) { return agents::ChangeHash(text); };

  // The revert table.
  json big = curl("POST", "/" + id["big.bin"] + "/revert", R"({"force":true})");
  EXPECT_EQ(big["data"]["status"], "missingBefore") << big.dump();
  json conflict = curl("POST", "/" + id["k.txt"] + "/revert", "{}");
  EXPECT_EQ(conflict["data"]["status"], "conflict");
  EXPECT_EQ(conflict["data"]["currentHash"], sum("k-user\n"));
  EXPECT_EQ(conflict["data"]["expectedHash"], sum("k1\n"));
  EXPECT_EQ(read("k.txt"), "k-user\n");

  // The roll-back to before the turn: two restored around the conflict.
  json restore = curl("POST", "/restore", json{{"seq", point}}.dump());
  EXPECT_EQ(restore["data"]["restored"], json::parse(R"(["m.txt","n.txt"])")) << restore.dump();
  EXPECT_EQ(restore["data"]["noop"], json::array());
  ASSERT_EQ(restore["data"]["conflicts"].size(), 1u);
  EXPECT_EQ(restore["data"]["conflicts"][0]["path"], "k.txt");
  EXPECT_EQ(restore["data"]["conflicts"][0]["currentHash"], sum("k-user\n"));
  EXPECT_EQ(restore["data"]["skipped"],
            json::parse(R"([{"path":"big.bin","reason":"original content not captured"}])"));
  EXPECT_EQ(read("m.txt"), "m0\n");
  EXPECT_FALSE(fs::exists(dir + "/n.txt"));
  EXPECT_EQ(read("k.txt"), "k-user\n");
  std::set<std::string> flagged;
  const json after = curl("GET", "");
  for (const auto& c : after["data"]["changes"])
    if (c["reverted"] == true) flagged.insert(c["path"]);
  EXPECT_EQ(flagged, (std::set<std::string>{"m.txt", "n.txt"}));

  // Forced, the conflicting file goes back too.
  json forced = curl("POST", "/restore", json{{"seq", point}, {"force", true}}.dump());
  EXPECT_EQ(forced["data"]["restored"], json::parse(R"(["k.txt"])")) << forced.dump();
  EXPECT_EQ(read("k.txt"), "k0\n");

  // Content only by a hash a change of this task names.
  EXPECT_EQ(Outcome(curl("GET", "/content?hash=" + sum("m1\n"))), std::make_pair(-1, std::string()));
  ASSERT_FALSE(app->GetStore()->PutBlob(ctx, sum("not named\n"), "not named\n"));
  EXPECT_EQ(Outcome(curl("GET", "/content?hash=" + sum("not named\n"))),
            std::make_pair(1018, std::string("content was not captured")));

  // While a run goes: refused, nothing written.
  auto hold = std::make_shared<agents::scripted::Latch>();
  turn("held", "echo m2 > m.txt", hold);
  ASSERT_TRUE(hold->WaitReached());
  EXPECT_EQ(Outcome(curl("POST", "/" + id["m.txt"] + "/revert", R"({"force":true})")),
            std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_EQ(Outcome(curl("POST", "/restore", json{{"seq", point}, {"force", true}}.dump())),
            std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_EQ(read("m.txt"), "m2\n");
  ASSERT_TRUE(runner->Interrupt(task.ID));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner->IsRunning(task.ID); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChangeRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
