// The per-session container backend against a scripted engine on a Unix
// socket: the requests and bodies it sends, the engine's errors, the
// multiplexed stream and its cap, container reuse and replacement, the
// recreate after a container vanished, time-outs and their kill, the orphan
// sweep at start and the release of a session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/agents/exec/container.hpp"
#include "apps/agents/fake_engine.hpp"
#include "files/server_paths.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace exec = agents::exec;
using testsupport::FakeEngine;
using testsupport::Frame;
using json = nlohmann::json;

constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class ContainerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  FakeEngine engine_{dir_ / "engine.sock"};

  void SetUp() override {
    ASSERT_TRUE(engine_.Listening());
    engine_.SetScript([](const std::vector<std::string>& cmd) {
      FakeEngine::Script s;
      const std::string line = cmd.size() == 3 ? cmd[2] : "";
      if (line == "echo hi") s.stream = Frame(1, "hi\n") + Frame(2, "warn\n") + Frame(1, "bye\n"), s.exit_code = 3;
      return s;
    });
  }
  std::unique_ptr<exec::ContainerManager> Manager() {
    return std::make_unique<exec::ContainerManager>(engine_.Path(), "debian:stable-slim", "1000:1000", "");
  }
  exec::Request Req(std::vector<std::string> binds, exec::Mode mode = exec::kWorkspaceWrite, bool network = false,
                    std::string line = "echo hi") {
    return exec::Request{.SessionID = kSession,
                         .Cwd = binds.empty() ? "/" : binds.front(),
                         .Argv = {"bash", "-c", std::move(line)},
                         .Mode = std::move(mode),
                         .Network = network,
                         .Binds = std::move(binds)};
  }
  // "METHOD target" of every request since the last clear.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& r : engine_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<FakeEngine::Seen> Matching(const std::string& method, const std::string& needle) {
    std::vector<FakeEngine::Seen> out;
    for (const auto& r : engine_.Requests())
      if (r.method == method && r.target.find(needle) != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST(EngineClientTest, TheSocketDecidesBaseURLAndAddress) {
  struct Case {
    std::string socket, base, addr;
  };
  for (const Case& c : std::vector<Case>{{"tcp://127.0.0.1:2375", "http://127.0.0.1:2375", "127.0.0.1:2375"},
                                         {"tcp://engine.lan:2376", "http://engine.lan:2376", "engine.lan:2376"},
                                         {"/run/user/1000/podman/podman.sock", "http://docker",
                                          "/run/user/1000/podman/podman.sock"},
                                         {"/var/run/docker.sock", "http://docker", "/var/run/docker.sock"}}) {
    exec::EngineClient cli(c.socket);
    EXPECT_EQ(cli.BaseURL(), c.base) << c.socket;
    EXPECT_EQ(cli.Addr(), c.addr) << c.socket;
  }
}

TEST_F(ContainerTest, EngineErrorsCarryStatusAndMessage) {
  struct Case {
    int status;
    std::string body, text;
    bool stale;
  };
  const std::vector<Case> cases = {
      {404, R"({"message":"No such container: abc"})", "GET /containers/abc/json: No such container: abc", true},
      {409, R"({"message":"container abc is not running"})", "GET /containers/abc/json: container abc is not running",
       true},
      {500, "  engine on fire \n", "GET /containers/abc/json: engine on fire", false},
      {500, "", "GET /containers/abc/json: ", false},
      {400, R"({"message":""})", R"(GET /containers/abc/json: {"message":""})", false},
      {500, std::string(5000, 'x'), "GET /containers/abc/json: " + std::string(4096, 'x'), false},
  };
  exec::EngineClient cli(engine_.Path());
  for (const Case& c : cases) {
    engine_.SetOverride([&](const FakeEngine::Seen&) { return FakeEngine::Reply{c.status, c.body}; });
    json answer = "untouched";
    global::Error err = cli.Do(context::Background(), "GET", "/containers/abc/json", nullptr, &answer);
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(exec::EngineStatusOf(err), c.status);
    EXPECT_EQ(exec::IsStaleContainer(global::Errorf("exec create: %w", err)), c.stale);
    EXPECT_EQ(answer, "untouched");
  }
  engine_.SetOverride([](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
    if (r.target.ends_with("/empty")) return FakeEngine::Reply{204, ""};
    if (r.target.ends_with("/bad")) return FakeEngine::Reply{200, "{not json"};
    return std::nullopt;
  });
  json answer = "untouched";
  EXPECT_FALSE(cli.Do(context::Background(), "POST", "/empty", nullptr, &answer));
  EXPECT_EQ(answer, "untouched");
  EXPECT_TRUE(cli.Do(context::Background(), "GET", "/bad", nullptr, &answer));
  // A request with a body sends it as JSON; all under the version prefix.
  json body = {{"a", 1}};
  engine_.ClearRequests();
  EXPECT_FALSE(cli.Do(context::Background(), "POST", "/empty", &body, nullptr));
  ASSERT_EQ(engine_.Requests().size(), 1u);
  EXPECT_EQ(engine_.Requests()[0].target, "/v1.43/empty");
  EXPECT_EQ(json::parse(engine_.Requests()[0].body), body);
}

TEST(DemuxTest, FramesJoinInOrderWithinTheCap) {
  const std::size_t cap = exec::kOutputCap;
  struct Case {
    std::string name;
    std::string stream;
    std::string output;  // checked when no error
    std::string err;     // "" for none
  };
  const std::string big(cap, 'a');
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"two streams joined", Frame(1, "out ") + Frame(2, "err ") + Frame(1, "out"), "out err out", ""},
      {"zero-length frame", Frame(1, "") + Frame(1, "x"), "x", ""},
      {"cut in a header", Frame(1, "hi") + Frame(1, "lost").substr(0, 5), "hi", ""},
      {"cut in a payload", Frame(1, "hi") + Frame(1, "lost").substr(0, 10), "hi", "unexpected EOF"},
      {"exactly the cap", Frame(1, big.substr(0, cap - 10)) + Frame(2, big.substr(0, 10)), big, ""},
      {"one byte over", Frame(1, big.substr(0, cap - 10)) + Frame(2, big.substr(0, 11)), "",
       "exec output exceeds 4194304 bytes"},
      {"one frame over", Frame(1, big + "a"), "", "exec output exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then in pieces of 1, 3 and 7 bytes: the same outcome.
    for (std::size_t piece : {c.stream.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      if (piece == 1 && c.stream.size() > 100000) continue;
      exec::Demuxer d(cap);
      global::Error err;
      for (std::size_t at = 0; at < c.stream.size() && !err; at += piece) err = d.Feed(std::string_view(c.stream).substr(at, piece));
      const bool full = err.Is(exec::kErrDemuxFull);
      if (!err || full) err = d.Finish();
      if (c.err.empty()) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(d.Output().size(), c.output.size());
        EXPECT_EQ(d.Output() == c.output, true);
        EXPECT_EQ(full, c.output.size() == cap);
      } else {
        EXPECT_EQ(err.Text(), c.err);
      }
    }
  }
  // Nothing is read after the cap was reached.
  exec::Demuxer d(4);
  EXPECT_TRUE(d.Feed(Frame(1, "abcd") + Frame(1, "e")).Is(exec::kErrDemuxFull));
  EXPECT_EQ(d.Output(), "abcd");
}

TEST_F(ContainerTest, FirstCommandCreatesStartsAndRunsAnExec) {
  auto mgr = Manager();
  EXPECT_EQ(mgr->Name(), "container");
  EXPECT_EQ(mgr->NetworkMode(), "none");
  EXPECT_FALSE(mgr->Available(context::Background()));
  engine_.ClearRequests();
  auto r = mgr->Run(context::Background(), Req({"/work/ws", "/work/lib"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "hi\nwarn\nbye\n");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Enforcement, "full");

  const auto seen = engine_.Requests();
  ASSERT_EQ(seen.size(), 5u) << testing::PrintToString(Lines());
  // Create: name, body, label.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_TRUE(std::regex_match(seen[0].target, std::regex("/v1\\.43/containers/create\\?name=brimel-agents-0123456789ab-[0-9a-f]{8}")))
      << seen[0].target;
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({
      "Image": "debian:stable-slim", "User": "1000:1000", "Cmd": ["sleep", "infinity"],
      "HostConfig": {"Binds": ["/work/ws:/work/ws", "/work/lib:/work/lib"], "ReadonlyRootfs": true,
                     "NetworkMode": "none", "AutoRemove": false, "SecurityOpt": ["no-new-privileges"]},
      "Labels": {"brimel.agents.session": "0123456789abcdef0123456789abcdef"}})"));
  const std::string id = mgr->SessionContainer(kSession);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1.43/containers/" + id + "/start");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /v1.43/containers/" + id + "/exec");
  EXPECT_EQ(json::parse(seen[2].body), json::parse(R"({
      "Cmd": ["bash", "-c", "echo hi"], "AttachStdout": true, "AttachStderr": true, "WorkingDir": "/work/ws",
      "User": "1000:1000", "Env": ["TERM=dumb", "NO_COLOR=1", "LC_ALL=C"]})"));
  ASSERT_TRUE(std::regex_match(seen[3].target, std::regex("/v1\\.43/exec/e[0-9]+/start")));
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, R"({"Detach":false,"Tty":false})");
  const std::string exec_id = seen[3].target.substr(12, 64);
  EXPECT_EQ(seen[4].method + " " + seen[4].target, "GET /v1.43/exec/" + exec_id + "/json");

  // Release: inspect, then remove with force and volumes; a second release
  // has nothing to do.
  engine_.ClearRequests();
  EXPECT_FALSE(mgr->ReleaseSession(context::Background(), kSession));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"GET /v1.43/containers/" + id + "/json",
                                                "DELETE /v1.43/containers/" + id + "?force=1&v=1"}));
  EXPECT_TRUE(engine_.Containers().empty());
  EXPECT_EQ(mgr->SessionContainer(kSession), "");
  engine_.ClearRequests();
  EXPECT_FALSE(mgr->ReleaseSession(context::Background(), kSession));
  EXPECT_TRUE(engine_.Requests().empty());
}

// The server's own files never reach a container: a bind that is one is
// left out, and those inside a bind are covered (a directory by an empty
// tmpfs, a file by /dev/null).
TEST_F(ContainerTest, TheServersFilesAreNeitherMountedNorVisibleInsideABind) {
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home + "/.config/brimel");
  std::filesystem::create_directories(home + "/project");
  testsupport::WriteFile(home + "/terminal.db", "SQLite format 3");
  files::ClearServerPaths();
  files::AddServerPath(home + "/.config/brimel");
  files::AddServerDatabase(home + "/terminal.db");
  auto mgr = Manager();
  engine_.ClearRequests();
  auto r = mgr->Run(context::Background(), Req({home + "/project", home, home + "/.config/brimel"}));
  files::ClearServerPaths();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto created = Matching("POST", "/containers/create");
  ASSERT_EQ(created.size(), 1u);
  const json host = json::parse(created[0].body)["HostConfig"];
  EXPECT_EQ(host["Binds"], json({home + "/project:" + home + "/project", home + ":" + home,
                                 "/dev/null:" + home + "/terminal.db:ro"}));
  EXPECT_EQ(host["Tmpfs"], json({{home + "/.config/brimel", "ro,size=4k"}}));
}

TEST_F(ContainerTest, ContainerIsReusedForTheSameSettingsAndReplacedOtherwise) {
  struct Step {
    std::string name;
    exec::Request req;
    bool replaced;
    std::vector<std::string> binds;  // of the container created, when replaced
    bool readonly_root;
    std::string network;
  };
  const std::vector<Step> steps = {
      {"first", Req({"/a", "/b"}), true, {"/a:/a", "/b:/b"}, true, "none"},
      {"same set, other order, repeated", Req({"/b", "/a", "/b"}), false, {}, true, ""},
      {"a root more", Req({"/a", "/b", "/c"}), true, {"/a:/a", "/b:/b", "/c:/c"}, true, "none"},
      {"network on", Req({"/a", "/b", "/c"}, exec::kWorkspaceWrite, true), true, {"/a:/a", "/b:/b", "/c:/c"}, true,
       "bridge"},
      {"read-only", Req({"/a"}, exec::kReadOnly, true), true, {"/a:/a:ro"}, true, "bridge"},
      {"read-only again", Req({"/a"}, exec::kReadOnly, true), false, {}, true, ""},
      {"back to workspace-write", Req({"/a"}, exec::kWorkspaceWrite, true), true, {"/a:/a"}, true, "bridge"},
  };
  auto mgr = Manager();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string before = mgr->SessionContainer(kSession);
    engine_.ClearRequests();
    auto r = mgr->Run(context::Background(), s.req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto creates = Matching("POST", "/containers/create");
    EXPECT_EQ(creates.size(), s.replaced ? 1u : 0u);
    EXPECT_EQ(mgr->SessionContainer(kSession) != before, s.replaced);
    if (!before.empty() && s.replaced) {
      EXPECT_EQ(Matching("DELETE", "/containers/" + before + "?force=1&v=1").size(), 1u);
    } else {
      EXPECT_TRUE(Matching("DELETE", "/containers/").empty());
    }
    if (creates.size() == 1) {
      const json body = json::parse(creates[0].body);
      EXPECT_EQ(body["HostConfig"]["Binds"], json(s.binds));
      EXPECT_EQ(body["HostConfig"]["ReadonlyRootfs"], s.readonly_root);
      EXPECT_EQ(body["HostConfig"]["NetworkMode"], s.network);
    }
  }
  EXPECT_EQ(engine_.Containers().size(), 1u);
}

TEST_F(ContainerTest, RefusalsWrapBackendUnavailable) {
  auto mgr = Manager();
  struct Case {
    std::string name;
    exec::Request req;
    std::optional<FakeEngine::Reply> create_reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"full access", Req({"/a"}, exec::kDangerFullAccess), std::nullopt,
       "exec backend unavailable: danger-full-access is not served by the container backend"},
      {"no binds", Req({}), std::nullopt, "exec backend unavailable: no workspace binds to mount"},
      {"create refused", Req({"/a"}), FakeEngine::Reply{404, R"({"message":"No such image: debian:stable-slim"})"},
       "exec backend unavailable: container create: POST /containers/create?name=NAME: No such image: "
       "debian:stable-slim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetOverride([&](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
      if (c.create_reply && r.target.find("/containers/create") != std::string::npos) return c.create_reply;
      return std::nullopt;
    });
    engine_.ClearRequests();
    auto r = mgr->Run(context::Background(), c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(exec::ErrBackendUnavailable));
    std::string text = r.error().Text();
    text = std::regex_replace(text, std::regex("brimel-agents-[0-9a-f]{12}-[0-9a-f]{8}"), "NAME");
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(Matching("POST", "/exec").empty());
  }
  // A start that fails leaves the created container for the next sweep.
  engine_.SetOverride([](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
    if (r.target.ends_with("/start")) return FakeEngine::Reply{500, R"({"message":"cannot start"})"};
    return std::nullopt;
  });
  auto r = mgr->Run(context::Background(), Req({"/a"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(exec::ErrBackendUnavailable));
  EXPECT_TRUE(r.error().Text().starts_with("exec backend unavailable: container start: POST /containers/"));
  EXPECT_TRUE(r.error().Text().ends_with("/start: cannot start"));
  EXPECT_EQ(engine_.Containers().size(), 1u);
  EXPECT_EQ(mgr->SessionContainer(kSession), "");

  // An unreachable engine.
  exec::ContainerManager gone(dir_ / "nothing.sock", "img", "1:1", "bridge");
  EXPECT_EQ(gone.NetworkMode(), "bridge");
  global::Error err = gone.Available(context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(exec::ErrBackendUnavailable));
}

TEST_F(ContainerTest, AVanishedContainerIsRecreatedOnceAndASecondFailureReported) {
  auto mgr = Manager();
  ASSERT_TRUE(mgr->Run(context::Background(), Req({"/a"})).ok());
  const std::string first = mgr->SessionContainer(kSession);
  // Deleted by hand between two commands.
  engine_.Forget(first);
  engine_.ClearRequests();
  auto r = mgr->Run(context::Background(), Req({"/a"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "hi\nwarn\nbye\n");
  const std::string second = mgr->SessionContainer(kSession);
  EXPECT_NE(second, first);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "POST /v1.43/containers/" + first + "/exec",  // 404
                         "GET /v1.43/containers/" + first + "/json",   // 404: nothing to remove
                         Lines()[2], "POST /v1.43/containers/" + second + "/start",
                         "POST /v1.43/containers/" + second + "/exec", Lines()[5], Lines()[6]}));

  // Not running (409) every time: one recreate, then the failure.
  engine_.SetOverride([](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
    if (r.method == "POST" && r.target.ends_with("/exec"))
      return FakeEngine::Reply{409, R"({"message":"container is not running"})"};
    return std::nullopt;
  });
  engine_.ClearRequests();
  r = mgr->Run(context::Background(), Req({"/a"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("exec create: POST /containers/")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("/exec: container is not running"));
  EXPECT_EQ(exec::EngineStatusOf(r.error()), 409);
  EXPECT_FALSE(r.error().Is(exec::ErrBackendUnavailable));
  EXPECT_EQ(Matching("POST", "/exec").size(), 2u);
  EXPECT_EQ(Matching("POST", "/containers/create").size(), 1u);
}

TEST_F(ContainerTest, StreamFailuresAndTheCap) {
  struct Case {
    std::string name;
    std::string stream;
    std::string err;  // "" for success
    std::size_t output;
  };
  const std::size_t cap = exec::kOutputCap;
  const std::vector<Case> cases = {
      {"exactly 4 MiB", Frame(1, std::string(cap / 2, 'a')) + Frame(2, std::string(cap / 2, 'b')), "", cap},
      {"one byte more", Frame(1, std::string(cap / 2, 'a')) + Frame(2, std::string(cap / 2 + 1, 'b')),
       "exec output: exec output exceeds 4194304 bytes", 0},
      {"cut in a header", Frame(1, "ok") + std::string("\x01\0\0", 3), "", 2},
      {"cut in a payload", Frame(1, "ok") + Frame(1, "payload").substr(0, 11), "exec output: unexpected EOF", 0},
  };
  auto mgr = Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.SetScript([&](const std::vector<std::string>&) { return FakeEngine::Script{.stream = c.stream}; });
    engine_.ClearRequests();
    std::string partial = "untouched";
    auto r = mgr->Run(context::Background(), Req({"/a"}), &partial);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Output.size(), c.output);
      EXPECT_EQ(Matching("GET", "/exec/").size(), 1u);  // the exit code
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(partial, "untouched");
      // The exec was looked at for a kill; nothing was sent twice.
      EXPECT_EQ(Matching("GET", "/exec/").size(), 1u);
      EXPECT_EQ(Matching("POST", "/start").size(), 1u);
    }
  }
  // An exec start the engine refuses reports its status and message.
  engine_.SetOverride([](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
    if (r.target.starts_with("/v1.43/exec/") && r.target.ends_with("/start"))
      return FakeEngine::Reply{500, R"({"message":"exec broke"})"};
    return std::nullopt;
  });
  auto r = mgr->Run(context::Background(), Req({"/a"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec start: exec broke");
  EXPECT_EQ(exec::EngineStatusOf(r.error()), 500);
}

TEST_F(ContainerTest, ATimedOutCommandIsKilledInsideItsContainer) {
  engine_.SetScript([](const std::vector<std::string>& cmd) {
    FakeEngine::Script s{.stream = Frame(1, "started\n"), .hang = true};
    s.killable = cmd.size() == 3 && cmd[2] != "unkillable";
    return s;
  });
  auto mgr = Manager();
  auto req = Req({"/a"}, exec::kWorkspaceWrite, false, "sleep 30");
  req.TimeoutSec = 5;
  std::string partial;
  const auto start = std::chrono::steady_clock::now();
  auto r = mgr->Run(context::Background(), req, &partial);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "killed after 5s: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(global::errs::kDeadline));
  EXPECT_EQ(partial, "started\n");
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(8));
  const std::string container = mgr->SessionContainer(kSession);
  ASSERT_FALSE(container.empty());  // the kill worked: the container stays
  const auto execs = Matching("POST", "/containers/" + container + "/exec");
  ASSERT_EQ(execs.size(), 2u);
  // The kill exec names the PID the engine reported for the command.
  const auto starts = Matching("POST", "/start");
  const std::string cmd_exec = starts[1].target.substr(12, 64);
  const auto info = engine_.ExecOf(cmd_exec);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(json::parse(execs[1].body),
            json({{"Cmd", {"kill", "-9", std::to_string(info->pid)}}, {"AttachStdout", false}, {"AttachStderr", false}}));
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2].body, R"({"Detach":true,"Tty":false})");
  EXPECT_FALSE(engine_.ExecOf(cmd_exec)->running);

  // A kill that misses (the engine's PID is not the container's): the
  // container goes and the next command gets a new one.
  req.Argv = {"bash", "-c", "unkillable"};
  req.TimeoutSec = 1;
  r = mgr->Run(context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "killed after 1s: context deadline exceeded");
  EXPECT_EQ(mgr->SessionContainer(kSession), "");
  EXPECT_EQ(Matching("DELETE", "/containers/" + container).size(), 1u);
  req.Argv = {"bash", "-c", "echo hi"};
  engine_.SetScript([](const std::vector<std::string>&) { return FakeEngine::Script{.stream = Frame(1, "hi\n")}; });
  auto again = mgr->Run(context::Background(), req);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE(mgr->SessionContainer(kSession), container);

  // The caller's cancellation without a time-out of its own.
  engine_.SetScript([](const std::vector<std::string>&) { return FakeEngine::Script{.hang = true}; });
  auto [c, cancel] = context::WithCancel(context::Background());
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  req.TimeoutSec = 0;
  r = mgr->Run(c, req);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exec killed: context canceled");
}

TEST_F(ContainerTest, TwoCommandsOfOneSessionMakeOneContainer) {
  auto mgr = Manager();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (mgr->Run(context::Background(), Req({"/a"})).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(Matching("POST", "/containers/create").size(), 1u);
}

TEST_F(ContainerTest, StartSweepsEveryLabelledContainer) {
  engine_.AddContainer("aaaaaaaaaaaaaaaaaaaa");
  engine_.AddContainer("bbbbbbbbbbbbbbbbbbbb");
  engine_.SetOverride([](const FakeEngine::Seen& r) -> std::optional<FakeEngine::Reply> {
    if (r.method == "DELETE" && r.target.find("bbbb") != std::string::npos)
      return FakeEngine::Reply{500, R"({"message":"busy"})"};
    return std::nullopt;
  });
  logging::Capture log;
  auto mgr = Manager();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "GET /v1.43/containers/json?all=1&filters=%7B%22label%22%3A%5B%22brimel.agents.session%22%5D%7D",
                         "DELETE /v1.43/containers/aaaaaaaaaaaaaaaaaaaa?force=1&v=1",
                         "DELETE /v1.43/containers/bbbbbbbbbbbbbbbbbbbb?force=1&v=1"}));
  EXPECT_TRUE(log.Contains(logging::Level::kPrint, "[agents:exec] startup: swept orphaned session container aaaaaaaaaaaa"));
  EXPECT_TRUE(log.Contains(logging::Level::kPrint,
                           "[agents:exec] startup: orphan sweep: remove bbbbbbbbbbbb: DELETE "
                           "/containers/bbbbbbbbbbbbbbbbbbbb?force=1&v=1: busy"));
  EXPECT_EQ(engine_.Containers(), std::vector<std::string>{"bbbbbbbbbbbbbbbbbbbb"});

  // An engine that is not there: one line, no failure.
  logging::Capture none;
  exec::ContainerManager gone(dir_ / "nothing.sock", "img", "1:1", "");
  EXPECT_TRUE(none.Contains(logging::Level::kPrint, "[agents:exec] startup: orphan sweep unavailable: "));
}

TEST(ContainerNameTest, KeepsTwelveCharactersOfTheSession) {
  EXPECT_EQ(exec::ContainerName("0123456789abcdef0123456789abcdef0123", "0a1b2c3d"), "brimel-agents-0123456789ab-0a1b2c3d");
  EXPECT_EQ(exec::ContainerName("abcde", "0a1b2c3d"), "brimel-agents-abcde-0a1b2c3d");
}

}  // namespace
