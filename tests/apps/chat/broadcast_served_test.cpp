// The broadcast routes in the running test edition, on SQLite and
// PostgreSQL, as the web client uses them: refusals for anonymous callers
// and other users, destinations with the stream key shown only as its hint,
// capabilities from the background ffmpeg probe, a broadcast of a hosted
// call run by a scripted ffmpeg found on PATH until it is stopped, and the
// YouTube connect flow through the routes against a Python stand-in of the
// provider.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/broadcast/youtube_standin.hpp"
#include "apps/chat/broadcast_settings.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/settings.hpp"
#include "childproc/childproc.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "letsencrypt/keys.hpp"
#include "rtcmedia/conference.hpp"
#include "support/running_server.hpp"
#include "support/served_edition.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "KEY-4f7a9c21";  // never in an answer or a push
const std::string kBullets = "\u2022\u2022\u2022\u2022";

// Answers -version as ffmpeg does; otherwise notes its arguments and its
// process id in HOME (the chat app's data directory) and runs until killed.
constexpr const char* kScriptedFFmpeg = R"(#!/bin/sh
if [ "$1" = "-version" ]; then
  echo "ffmpeg version 9.9-scripted Copyright (c) the test"
  exit 0
fi
for a in "$@"; do printf '%s\n' "$a"; done > "$HOME/ffmpeg-args-$$.tmp"
mv "$HOME/ffmpeg-args-$$.tmp" "$HOME/ffmpeg-args-$$"
exec sleep 600
)";

class BroadcastServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    fs::create_directories(tools_ / "bin");
    {
      std::ofstream f(tools_ / "bin" / "ffmpeg");
      f << kScriptedFFmpeg;
    }
    fs::permissions(tools_ / "bin" / "ffmpeg", fs::perms::owner_all);
    // The setting names a bare "ffmpeg": the script is found on PATH.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((tools_ / "bin").string() + ":" + old_path_).c_str(), 1);

    standin_.emplace(CHAT_TEST_DIR "/broadcast/youtube_standin.py", "rtmp://127.0.0.1:19350/live2/");
    ASSERT_TRUE(standin_->ok()) << "the stand-in did not start";

    // Conference mode and broadcasting are read at set-up. For a browser
    // page, a public name that is no address makes the conference server
    // announce the machine's own addresses, which the page reaches.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool browser = test.find("Browser") != std::string::npos;
    change_program_ = [browser](server::Program program) {
      program.app_preparers.push_back([browser](apps::App& app) {
        if (app.ID() != chat::kAppID) return;
        if (browser) {
          EXPECT_FALSE(
              conf::Instance(conf::kCoreAppID).Set(0, letsencrypt::keys::kDomains, std::string("conference.invalid")));
        }
        conf::Config& cfg = conf::Instance(chat::kAppID);
        cfg.EnsureSettings(chat::CallSettings());
        cfg.EnsureSettings(chat::BroadcastSettings());
        EXPECT_FALSE(cfg.Set(0, chat::kSfuEnabled, true));
        EXPECT_FALSE(cfg.Set(0, chat::kBroadcastEnabled, true));
      });
      return program;
    };
    // A small pool (four workers): a request that waits while holding one
    // shows at once.
    StartEdition("chatbcast", [](cmd::Context& c) { c.serve.cpus = 1; });
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*ann_, "brimel_chat"));
    bob_ = &SignUp("bob@example.com", "bobjones");
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", {"brimel_chat"}));
    ASSERT_NO_FATAL_FAILURE(EnableApp(*bob_, "brimel_chat"));
    // The sinks of these tests listen on loopback, which the address
    // policy refuses unless the administrator opens it.
    AllowLoopback(true);
    app_ = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
    ASSERT_TRUE(app_);
    home_ = files::AppDataDir(chat::kAppID);
  }

  void TearDown() override {
    app_.reset();
    ServedEditionTest::TearDown();
    standin_.reset();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  static json Send(RawClient& who, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& headers = "") {
    auto r = who.Send(method, path, body, "application/json", headers);
    return json::parse(r.body, nullptr, false);
  }
  static json Post(RawClient& who, const std::string& path, const json& body) {
    return Send(who, "POST", "/api/chat" + path, body.dump());
  }
  static json Get(RawClient& who, const std::string& path, const std::string& headers = "") {
    return Send(who, "GET", "/api/chat" + path, "", headers);
  }
  void SetYoutube(const std::string& secret) {
    conf::Config& cfg = conf::Instance(chat::kAppID);
    ASSERT_FALSE(cfg.Set(0, chat::kYoutubeClientID, std::string("cid")));
    ASSERT_FALSE(cfg.Set(0, chat::kYoutubeClientSecret, secret));
    ASSERT_FALSE(cfg.Set(0, chat::kYoutubeAuthBaseURL, standin_->base()));
    ASSERT_FALSE(cfg.Set(0, chat::kYoutubeTokenBaseURL, standin_->base()));
    ASSERT_FALSE(cfg.Set(0, chat::kYoutubeApiBaseURL, standin_->base()));
  }
  void AllowLoopback(bool allow) {
    json entries = allow ? json::array({"127.0.0.0/8"}) : json::array();
    json set = json::array({{{"key", "outbound.allowedHosts"}, {"value", entries}, {"type", "strings"}, {"appId", "app"}}});
    ASSERT_EQ(Send(*ann_, "POST", "/api/settings", set.dump())["result"], true);
  }
  // The callback address (path and query) the provider sends `who`'s
  // browser back to after approving a fresh connect.
  std::string ApprovedCallback(RawClient& who) {
    json r = Get(who, "/broadcast/youtube/auth-url");
    EXPECT_EQ(r["result"], true) << r.dump();
    const std::string url = r["data"].value("url", "");
    if (url.rfind(standin_->base(), 0) != 0) return {};
    auto back = RawClient(static_cast<std::uint16_t>(std::stoi(standin_->base().substr(17))))
                    .Send("GET", url.substr(standin_->base().size()));
    EXPECT_EQ(back.status, 302) << back.body;
    const std::string to = back.headers["location"];
    const auto at = to.find("/api/chat/broadcast/youtube/callback?");
    return at == std::string::npos ? std::string() : to.substr(at);
  }
  // The capabilities once the background probe has answered.
  json ProbedCapabilities() {
    json caps;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          caps = Get(*ann_, "/broadcast/capabilities");
          return caps["data"].value("ffmpegAvailable", false);
        },
        30s))
        << caps.dump();
    return caps;
  }
  // The argument lists the scripted ffmpeg wrote, one per started process.
  std::vector<std::vector<std::string>> FFmpegRuns() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("ffmpeg-args-", 0) != 0 || name.ends_with(".tmp")) continue;
      std::ifstream f(e.path());
      std::vector<std::string> args;
      for (std::string line; std::getline(f, line);) args.push_back(line);
      out.push_back(std::move(args));
    }
    return out;
  }
  // The argument lists once the first scripted ffmpeg has written its own:
  // "live" comes from a timer started with the process, which on a loaded
  // machine may fire before the script has got that far.
  std::vector<std::vector<std::string>> FFmpegRunsOnceWritten() const {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !FFmpegRuns().empty(); }, 30s)) << "no ffmpeg wrote its arguments";
    return FFmpegRuns();
  }
  static std::vector<pid_t> FFmpegPids(const fs::path& home) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("ffmpeg-args-", 0) == 0 && !name.ends_with(".tmp")) out.push_back(std::stoi(name.substr(12)));
    }
    return out;
  }

  std::optional<chat::broadcast::standin::YoutubeStandInProcess> standin_;
  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::shared_ptr<chat::ChatApp> app_;
  fs::path home_;
  std::string old_path_;
  // The scripted ffmpeg and the files of a sink, beside the edition's own
  // directory.
  testsupport::TempDir scratch_;
  const fs::path tools_{scratch_.Path()};
};

void ExpectRefused(const json& r, int code) {
  EXPECT_EQ(r.value("result", true), false) << r.dump();
  EXPECT_EQ(r.value("code", 0), code) << r.dump();
}

// The "call_broadcast_status" push of the call in which every run of
// `dest` is in `state`; none within the wait.
std::optional<json> NextStatus(web::WsClient& sock, std::uint64_t dest, const std::string& state,
                               std::vector<std::string>* seen) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::string data = testsupport::NextPush(sock, "chat-call-event", 2s);
    if (data.empty()) continue;
    if (seen) seen->push_back(data);
    json f = json::parse(data, nullptr, false);
    if (f.value("type", "") != "call_broadcast_status") continue;
    for (const auto& s : f["statuses"]) {
      if (s.value("destinationId", std::uint64_t{0}) == dest && s.value("state", "") == state) return f;
    }
  }
  return std::nullopt;
}

TEST_P(BroadcastServed, AnonymousCallersAndOtherUsersGetNothing) {
  RawClient anon(server_->Port());
  anon.RefreshCrumb();
  // The session routes refuse a caller without a session before anything
  // runs, and nothing is stored.
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/api/chat/broadcast/capabilities", ""},
      {"GET", "/api/chat/broadcast/destinations", ""},
      {"POST", "/api/chat/broadcast/destinations/create",
       json{{"name", "X"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live"}, {"streamKey", kKey}}.dump()},
      {"POST", "/api/chat/broadcast/destinations/delete", R"({"id":1})"},
      {"GET", "/api/chat/broadcast/youtube/auth-url", ""},
      {"GET", "/api/chat/broadcast/youtube/callback?state=00&code=good", ""},
      {"POST", "/api/chat/broadcast/youtube/disconnect", R"({"id":1})"},
      {"POST", "/api/chat/servers/s/call/c/broadcast/start", R"({"destinationIds":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = anon.Send(c.method, c.path, c.body);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status << " " << r.body;
  }
  EXPECT_TRUE(Get(*ann_, "/broadcast/destinations")["data"].empty());

  // Ann's destination: the key only as its hint, in every answer.
  json made = Post(*ann_, "/broadcast/destinations/create",
                   {{"id", 0}, {"name", "X"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live"}, {"streamKey", kKey}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t id = made["data"]["id"];
  EXPECT_EQ(made["data"]["keyHint"], kBullets + kKey.substr(kKey.size() - 4));
  EXPECT_EQ(made["data"]["youtubeConnected"], false);
  json renamed = Post(*ann_, "/broadcast/destinations/update",
                      {{"id", id}, {"name", "Renamed"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live"}, {"streamKey", ""}});
  ASSERT_EQ(renamed["result"], true) << renamed.dump();
  EXPECT_EQ(renamed["data"]["keyHint"], made["data"]["keyHint"]);  // an empty key keeps the old one
  json listed = Get(*ann_, "/broadcast/destinations");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["name"], "Renamed");
  json bad = Post(*ann_, "/broadcast/destinations/create",
                  {{"name", "Q"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live?k=1"}, {"streamKey", kKey}});
  ExpectRefused(bad, 1009);
  EXPECT_EQ(bad.value("data", ""), "invalid RTMP ingest URL: query and fragment are not allowed") << bad.dump();
  for (const json& answer : {made, renamed, listed, bad}) {
    EXPECT_EQ(answer.dump().find(kKey), std::string::npos) << answer.dump();
  }

  // Bob sees none of it and cannot change it; his update and disconnect
  // find no such row, his delete matches nothing.
  EXPECT_TRUE(Get(*bob_, "/broadcast/destinations")["data"].empty());
  json taken = Post(*bob_, "/broadcast/destinations/update",
                    {{"id", id}, {"name", "Mine"}, {"rtmpUrl", "rtmp://evil.example/live"}, {"streamKey", "bobkey"}});
  ExpectRefused(taken, 1009);
  EXPECT_EQ(taken.value("data", ""), "destination not found");
  EXPECT_EQ(Post(*bob_, "/broadcast/destinations/delete", {{"id", id}})["result"], true);
  ExpectRefused(Post(*bob_, "/broadcast/youtube/disconnect", {{"id", id}}), 1018);
  json still = Get(*ann_, "/broadcast/destinations");
  ASSERT_EQ(still["data"].size(), 1u);
  EXPECT_EQ(still["data"][0]["name"], "Renamed");
  EXPECT_EQ(still["data"][0]["rtmpUrl"], "rtmp://127.0.0.1:19350/live");

  ExpectRefused(Post(*ann_, "/broadcast/destinations/delete", {{"id", 0}}), 1009);
  EXPECT_EQ(Post(*ann_, "/broadcast/destinations/delete", {{"id", id}})["result"], true);
  EXPECT_TRUE(Get(*ann_, "/broadcast/destinations")["data"].empty());
}

TEST_P(BroadcastServed, ACallIsBroadcastThroughFFmpegOnPathUntilStopped) {
  // The probe found the scripted ffmpeg on PATH in the background.
  json caps = ProbedCapabilities();
  EXPECT_EQ(caps["data"]["enabled"], true);
  EXPECT_EQ(caps["data"]["sfuEnabled"], true);
  EXPECT_NE(caps["data"].value("ffmpegVersion", "").find("9.9-scripted"), std::string::npos) << caps.dump();

  ASSERT_EQ(Post(*ann_, "/identity", {{"handle", "ann"}})["result"], true);
  ASSERT_EQ(Post(*bob_, "/identity", {{"handle", "bob"}})["result"], true);
  const std::string ann_key = Get(*ann_, "/identity")["data"]["publicKey"];
  ASSERT_FALSE(ann_key.empty());
  const std::string server = Post(*ann_, "/servers", {{"name", "Shows"}})["data"]["id"];
  json channels = Get(*ann_, "/servers/" + server + "/channels");
  ASSERT_FALSE(channels["data"].empty()) << channels.dump();
  const std::string channel = channels["data"][0]["id"];
  json made = Post(*ann_, "/broadcast/destinations/create",
                   {{"name", "Sink"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live/"}, {"streamKey", kKey}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t dest = made["data"]["id"];
  json bobs = Post(*bob_, "/broadcast/destinations/create",
                   {{"name", "Bob"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/bob"}, {"streamKey", "bobkey"}});
  ASSERT_EQ(bobs["result"], true);
  const std::uint64_t bob_dest = bobs["data"]["id"];

  auto sock = testsupport::BrowserSocket(server_->Port(), *ann_);
  ASSERT_TRUE(sock);
  const std::string base = "/servers/" + server + "/call/bc-1/broadcast";
  json started = Post(*ann_, "/servers/" + server + "/channels/" + channel + "/call/start",
                      {{"callId", "bc-1"}, {"audio", true}});
  ASSERT_EQ(started["result"], true) << started.dump();
  // Ann's microphone as the conference server learns it from her peer.
  rtcmedia::ConferenceServer* sfu = app_->Conference();
  ASSERT_NE(sfu, nullptr);
  ASSERT_FALSE(sfu->EnsurePeer("bc-1", ann_key, [](const nlohmann::json&) {}));
  auto track = sfu->PublishTrack("bc-1", ann_key,
                                 {.track_id = "mic", .stream_id = "cam", .ssrc = 4242, .payload_type = 111,
                                  .codec = {.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2}});
  ASSERT_TRUE(track);

  // Only the server's owner broadcasts, and only to destinations of her own.
  ExpectRefused(Post(*bob_, base + "/start", {{"destinationIds", {bob_dest}}}), 1009);
  json foreign = Post(*ann_, base + "/start", {{"destinationIds", {bob_dest}}});
  ExpectRefused(foreign, 1009);
  EXPECT_EQ(foreign.value("data", ""), "broadcast_unknown_destination") << foreign.dump();
  EXPECT_TRUE(FFmpegRuns().empty());

  json go = Post(*ann_, base + "/start", {{"destinationIds", {dest}}});
  ASSERT_EQ(go["result"], true) << go.dump();
  ASSERT_EQ(go["data"].size(), 1u);
  EXPECT_EQ(go["data"][0]["destinationId"], dest);
  EXPECT_EQ(go["data"][0]["platform"], "x");
  std::vector<std::string> pushes;
  auto live = NextStatus(*sock, dest, "live", &pushes);
  ASSERT_TRUE(live) << "no live push";

  // One ffmpeg: the SDP input and the assembled target, the key only here.
  auto runs = FFmpegRunsOnceWritten();
  ASSERT_EQ(runs.size(), 1u);
  const auto& args = runs[0];
  ASSERT_GE(args.size(), 12u);
  EXPECT_EQ(args.back(), "rtmp://127.0.0.1:19350/live/" + kKey);
  auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  ASSERT_NE(input + 1, args.end());
  const fs::path sdp = *(input + 1);
  EXPECT_EQ(*(input - 1), "sdp");
  EXPECT_NE(std::find(args.begin(), args.end(), "[a0]"), args.end());  // the microphone is mixed in
  struct stat st {};
  ASSERT_EQ(::stat(sdp.c_str(), &st), 0) << sdp;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream sdp_file(sdp);
  std::stringstream sdp_text;
  sdp_text << sdp_file.rdbuf();
  EXPECT_NE(sdp_text.str().find("opus/48000/2"), std::string::npos) << sdp_text.str();

  ASSERT_EQ(Post(*ann_, base + "/stop", {{"destinationIds", json::array()}})["result"], true);
  // Stopping ends ffmpeg (its process group) and removes the SDP file.
  const auto pids = FFmpegPids(home_);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pids[0], 0) != 0; }, 30s)) << "ffmpeg still runs";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(sdp); }, 30s)) << sdp;
  ExpectRefused(Post(*ann_, base + "/stop", {{"destinationIds", json::array()}}), 1009);
  (void)NextStatus(*sock, dest, "idle", &pushes);
  for (const auto& p : pushes) EXPECT_EQ(p.find(kKey), std::string::npos) << p;
  EXPECT_FALSE(pushes.empty());
}

TEST_P(BroadcastServed, AnIngestOnAnInternalAddressIsRefusedAtEachAttempt) {
  ProbedCapabilities();
  AllowLoopback(false);
  ASSERT_EQ(Post(*ann_, "/identity", {{"handle", "ann"}})["result"], true);
  const std::string ann_key = Get(*ann_, "/identity")["data"]["publicKey"];
  const std::string server = Post(*ann_, "/servers", {{"name", "Shows"}})["data"]["id"];
  const std::string channel = Get(*ann_, "/servers/" + server + "/channels")["data"][0]["id"];
  // Saving is allowed: the address is checked when it is pushed to.
  json made = Post(*ann_, "/broadcast/destinations/create",
                   {{"name", "Inside"}, {"rtmpUrl", "rtmp://127.0.0.1:19350/live"}, {"streamKey", kKey}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t dest = made["data"]["id"];
  ASSERT_EQ(Post(*ann_, "/servers/" + server + "/channels/" + channel + "/call/start",
                 {{"callId", "in-1"}, {"audio", true}})["result"],
            true);
  rtcmedia::ConferenceServer* sfu = app_->Conference();
  ASSERT_NE(sfu, nullptr);
  ASSERT_FALSE(sfu->EnsurePeer("in-1", ann_key, [](const nlohmann::json&) {}));
  ASSERT_TRUE(sfu->PublishTrack("in-1", ann_key,
                                {.track_id = "mic", .stream_id = "cam", .ssrc = 7, .payload_type = 111,
                                 .codec = {.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2}}));
  auto sock = testsupport::BrowserSocket(server_->Port(), *ann_);
  ASSERT_TRUE(sock);
  ASSERT_EQ(Post(*ann_, "/servers/" + server + "/call/in-1/broadcast/start", {{"destinationIds", {dest}}})["result"],
            true);
  // Three refused attempts end the run; ffmpeg never started.
  std::vector<std::string> pushes;
  auto failed = NextStatus(*sock, dest, "error", &pushes);
  ASSERT_TRUE(failed) << "no error push";
  const json& st = (*failed)["statuses"][0];
  EXPECT_EQ(st.value("detail", ""), "ingest refused: address not allowed: 127.0.0.1") << failed->dump();
  EXPECT_TRUE(FFmpegRuns().empty());
  for (const auto& p : pushes) EXPECT_EQ(p.find(kKey), std::string::npos) << p;
  EXPECT_EQ(Post(*ann_, "/servers/" + server + "/call/in-1/broadcast/stop", {{"destinationIds", json::array()}})["result"],
            true);
}

TEST_P(BroadcastServed, YoutubeIsConnectedThroughTheRoutesAndBroadcastTo) {
  // Without a client secret the instance cannot connect.
  SetYoutube("");
  json unready = Get(*ann_, "/broadcast/youtube/auth-url");
  ExpectRefused(unready, 1009);
  EXPECT_EQ(unready.value("data", ""), "YouTube OAuth is not configured on this instance");
  SetYoutube("sec");
  EXPECT_EQ(Get(*ann_, "/broadcast/capabilities")["data"]["youtubeOauthReady"], true);

  // The consent URL: the stand-in's endpoint with the callback on this
  // server; X-Forwarded-Proto from the loopback proxy picks the scheme.
  const std::string callback = "127.0.0.1:" + std::to_string(server_->Port()) + "/api/chat/broadcast/youtube/callback";
  auto consent = [&](const std::string& headers) -> std::string {
    json r = Get(*ann_, "/broadcast/youtube/auth-url", headers);
    EXPECT_EQ(r["result"], true) << r.dump();
    return r["data"].value("url", "");
  };
  const std::string plain = consent("X-Forwarded-Proto: http\r\n");
  EXPECT_EQ(plain.rfind(standin_->base() + "/o/oauth2/v2/auth?access_type=offline&client_id=cid&", 0), 0u) << plain;
  EXPECT_NE(plain.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << plain;
  const std::string tls = consent("X-Forwarded-Proto: spdy\r\n");
  EXPECT_NE(tls.find("redirect_uri=https%3A%2F%2F127.0.0.1%3A"), std::string::npos) << tls;

  // The provider approves and sends the browser back with the code.
  auto approve = [&](const std::string& url) -> std::string {
    auto r = RawClient(static_cast<std::uint16_t>(std::stoi(standin_->base().substr(17))))
                 .Send("GET", url.substr(standin_->base().size()));
    EXPECT_EQ(r.status, 302) << r.body;
    const std::string to = r.headers["location"];
    const auto at = to.find("/api/chat/broadcast/youtube/callback?");
    EXPECT_NE(at, std::string::npos) << to;
    return at == std::string::npos ? std::string() : to.substr(at);
  };
  const std::string back = approve(plain);
  ASSERT_FALSE(back.empty());
  EXPECT_NE(back.find("code=good"), std::string::npos);

  // Another user cannot finish Ann's connect; the state is then used up.
  auto stolen = bob_->Send("GET", back);
  EXPECT_EQ(stolen.status, 400);
  EXPECT_NE(stolen.body.find("Invalid connect session"), std::string::npos) << stolen.body;
  EXPECT_EQ(ann_->Send("GET", back).status, 400);

  // A callback without code uses its state up too.
  const std::string state_only = approve(consent(""));
  const std::string no_code = state_only.substr(0, state_only.find("code=")) +
                              state_only.substr(state_only.find("state="));
  EXPECT_EQ(ann_->Send("GET", no_code).status, 400);
  EXPECT_EQ(ann_->Send("GET", state_only).status, 400);

  // The real round: the page names the channel; the row holds no token.
  const std::string ok_back = approve(consent(""));
  auto page = ann_->Send("GET", ok_back);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"source\":\"terminal-youtube\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("My Channel"), std::string::npos) << page.body;
  EXPECT_EQ(ann_->Send("GET", ok_back).status, 400);  // used once
  json listed = Get(*ann_, "/broadcast/destinations");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["platform"], "youtube");
  EXPECT_EQ(listed["data"][0]["name"], "My Channel");
  EXPECT_EQ(listed["data"][0]["youtubeConnected"], true);
  EXPECT_EQ(listed["data"][0]["keyHint"], "");
  EXPECT_EQ(listed.dump().find("rt1"), std::string::npos);
  const std::uint64_t yt = listed["data"][0]["id"];
  // The code reached the token endpoint with the callback address.
  bool exchanged = false;
  for (const auto& c : standin_->Calls()) {
    const std::string body = c.value("body", "");
    if (c["path"] == "/token" && body.find("grant_type=authorization_code") != std::string::npos) {
      exchanged = body.find("redirect_uri=https%3A%2F%2F127.0.0.1%3A") != std::string::npos;
    }
  }
  EXPECT_TRUE(exchanged);

  // A broadcast to the channel gets its ingest from the stand-in.
  ProbedCapabilities();
  ASSERT_EQ(Post(*ann_, "/identity", {{"handle", "ann"}})["result"], true);
  const std::string ann_key = Get(*ann_, "/identity")["data"]["publicKey"];
  const std::string server = Post(*ann_, "/servers", {{"name", "Shows"}})["data"]["id"];
  const std::string channel = Get(*ann_, "/servers/" + server + "/channels")["data"][0]["id"];
  ASSERT_EQ(Post(*ann_, "/servers/" + server + "/channels/" + channel + "/call/start",
                 {{"callId", "yt-1"}, {"audio", true}, {"title", "Weekly"}})["result"],
            true);
  rtcmedia::ConferenceServer* sfu = app_->Conference();
  ASSERT_NE(sfu, nullptr);
  ASSERT_FALSE(sfu->EnsurePeer("yt-1", ann_key, [](const nlohmann::json&) {}));
  ASSERT_TRUE(sfu->PublishTrack("yt-1", ann_key,
                                {.track_id = "mic", .stream_id = "cam", .ssrc = 99, .payload_type = 111,
                                 .codec = {.mime_type = "audio/opus", .clock_rate = 48000, .channels = 2}}));
  auto sock = testsupport::BrowserSocket(server_->Port(), *ann_);
  ASSERT_TRUE(sock);
  const std::string base = "/servers/" + server + "/call/yt-1/broadcast";
  ASSERT_EQ(Post(*ann_, base + "/start", {{"destinationIds", {yt}}})["result"], true);
  ASSERT_TRUE(NextStatus(*sock, yt, "live", nullptr));
  auto runs = FFmpegRunsOnceWritten();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(), "rtmp://127.0.0.1:19350/live2/KEY-s1");
  ASSERT_EQ(Post(*ann_, base + "/stop", {{"destinationIds", json::array()}})["result"], true);

  // Disconnecting removes the channel; a second time finds nothing.
  ExpectRefused(Post(*ann_, "/broadcast/youtube/disconnect", {{"id", 0}}), 1009);
  EXPECT_EQ(Post(*ann_, "/broadcast/youtube/disconnect", {{"id", yt}})["result"], true);
  ExpectRefused(Post(*ann_, "/broadcast/youtube/disconnect", {{"id", yt}}), 1018);
  EXPECT_TRUE(Get(*ann_, "/broadcast/destinations")["data"].empty());
}

TEST_P(BroadcastServed, CodeExchangesThatHangHoldNoWorker) {
  SetYoutube("sec");
  RawClient carol(server_->Port());
  carol.SignUpAndIn("carol@example.com", "carolw", "Secret-pass-1");
  Send(carol, "POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");

  // Two connects for each of three users: six callbacks, more than the
  // server's four workers.
  struct Connect {
    RawClient who;
    std::string path;
    testsupport::RawResponse answer;
  };
  std::vector<Connect> connects;
  for (RawClient* who : {&*ann_, &*bob_, &carol}) {
    for (int i = 0; i < 2; ++i) {
      const std::string path = ApprovedCallback(*who);
      ASSERT_FALSE(path.empty());
      connects.push_back({*who, path, {}});
    }
  }
  const std::string third = ApprovedCallback(*ann_);
  ASSERT_FALSE(third.empty());

  standin_->CloseGate();
  std::vector<std::thread> browsers;
  for (auto& c : connects) {
    browsers.emplace_back([&c] { c.answer = c.who.Send("GET", c.path); });
  }
  // The pool of outside calls runs four exchanges at a time; the other
  // two callbacks wait in its queue. All six requests are parked.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return standin_->Waiting() == 4; }, 30s)) << standin_->Waiting();
  // Meanwhile the server answers the same users' other requests.
  json listed = Get(*ann_, "/broadcast/destinations");
  EXPECT_EQ(listed.value("result", false), true) << listed.dump();
  EXPECT_TRUE(Get(carol, "/broadcast/capabilities")["data"].value("youtubeOauthReady", false));
  // A third connect of a user with two under way is refused at once; its
  // state is used up.
  auto refused = ann_->Send("GET", third);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find("\"ok\":false"), std::string::npos) << refused.body;
  EXPECT_EQ(standin_->Waiting(), 4);

  standin_->OpenGate();
  for (auto& b : browsers) b.join();
  for (const auto& c : connects) {
    EXPECT_EQ(c.answer.status, 200) << c.answer.body;
    EXPECT_NE(c.answer.body.find("\"ok\":true"), std::string::npos) << c.answer.body;
    EXPECT_NE(c.answer.body.find("My Channel"), std::string::npos) << c.answer.body;
  }
  // Connecting twice leaves each user one YouTube row.
  for (RawClient* who : {&*ann_, &*bob_, &carol}) {
    json rows = Get(*who, "/broadcast/destinations");
    ASSERT_EQ(rows["data"].size(), 1u) << rows.dump();
    EXPECT_EQ(rows["data"][0]["platform"], "youtube");
  }
  // Every exchange reached the provider once; the refused one never did.
  int exchanges = 0;
  for (const auto& c : standin_->Calls()) {
    if (c["path"] == "/token" && c.value("body", "").find("grant_type=authorization_code") != std::string::npos) {
      ++exchanges;
    }
  }
  EXPECT_EQ(exchanges, 6);
  EXPECT_EQ(ann_->Send("GET", third).status, 400);
}

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFFprobe = "/usr/bin/ffprobe";

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// What is missing for the browser run; empty when all is there.
std::string BrowserRunMissing() {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) return "chromium";
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) return "python3-websockets";
  if (::access(kFFmpeg, X_OK) != 0 || ::access(kFFprobe, X_OK) != 0) return "ffmpeg";
  return {};
}

// The codec names ffprobe finds in `file`, one a line.
std::string Codecs(const fs::path& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  auto p = childproc::Process::Start({.program = kFFprobe,
                                      .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                               file.string()},
                                      .env = {"PATH=/usr/bin:/bin"},
                                      .stdout_fd = fds[1]});
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (p.ok()) (void)(*p)->Wait();
  return out;
}

// As a new user would: the owner's Chromium page (fake camera and
// microphone) in a hosted call, a broadcast of it through the real ffmpeg to
// an "x" destination on a local RTMP sink (ffmpeg listening), what the sink
// wrote probed for H.264 and AAC, and the stop that ends the sink's input
// and removes the SDP file.
TEST_P(BroadcastServed, AnOwnersBrowserCallIsBroadcastToAnRtmpSink) {
  if (auto missing = BrowserRunMissing(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh installs it)";
  }
  if (GetParam() == db::Dialect::kPostgres) GTEST_SKIP() << "the browser run does not depend on the database; SQLite only";
  // The real ffmpeg instead of the script on PATH.
  conf::Config& cfg = conf::Instance(chat::kAppID);
  ASSERT_FALSE(cfg.Set(0, chat::kFfmpegPath, std::string(kFFmpeg)));
  json caps;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        caps = Get(*ann_, "/broadcast/capabilities");
        return caps["data"].value("ffmpegVersion", "").find("scripted") == std::string::npos &&
               caps["data"].value("ffmpegAvailable", false);
      },
      30s))
      << caps.dump();

  ASSERT_EQ(Post(*ann_, "/identity", {{"handle", "ann"}})["result"], true);
  const std::string server = Post(*ann_, "/servers", {{"name", "Stage"}})["data"]["id"];
  const std::string channel = Get(*ann_, "/servers/" + server + "/channels")["data"][0]["id"];
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  const std::string ingest = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
  json made = Post(*ann_, "/broadcast/destinations/create", {{"name", "Sink"}, {"rtmpUrl", ingest}, {"streamKey", "KEY"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t dest = made["data"]["id"];

  const fs::path flv = tools_ / "out.flv";
  int sink_log = ::open((tools_ / "sink.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto sink = childproc::Process::Start({.program = kFFmpeg,
                                         .args = {"-loglevel", "error", "-listen", "1", "-i", ingest + "/KEY", "-c",
                                                  "copy", "-f", "flv", flv.string()},
                                         .env = {"PATH=/usr/bin:/bin"},
                                         .stderr_fd = sink_log});
  if (sink_log >= 0) ::close(sink_log);
  ASSERT_TRUE(sink.ok()) << sink.error().Text();

  json started = Post(*ann_, "/servers/" + server + "/channels/" + channel + "/call/start",
                      {{"callId", "live-1"}, {"mode", "hosted"}, {"audio", true}, {"video", true}});
  ASSERT_EQ(started["result"], true) << started.dump();
  ASSERT_EQ(started["data"]["mode"], "hosted") << started.dump();

  const fs::path sdp_dir = fs::path(home_) / "broadcast";
  const json args{{"server", server},
                  {"call", "live-1"},
                  {"page", {{"url", "http://127.0.0.1:" + std::to_string(server_->Port())}, {"cookie", ann_->CookieHeader()}}},
                  {"destinationIds", {dest}},
                  {"flv", flv.string()},
                  {"minBytes", 200000},
                  {"sdpDir", sdp_dir.string()}};
  std::string output;
  const std::string cmd = std::string("timeout 400 /usr/bin/python3 ") + CHAT_TEST_DIR + "/broadcast_page.py '" +
                          args.dump() + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto nl = output.rfind('\n');
  json out = json::parse(nl == std::string::npos ? output : output.substr(nl + 1), nullptr, false);
  auto sink_text = [&] {
    std::ifstream f(tools_ / "sink.log");
    std::stringstream t;
    t << f.rdbuf();
    return t.str();
  };
  ASSERT_TRUE(out.is_object()) << output;
  ASSERT_FALSE(out.contains("error")) << output << "\nsink: " << sink_text();

  // The start answered "starting"; the owner's socket then saw "starting"
  // first, "live" later and "idle" after the stop.
  ASSERT_EQ(out["start"]["result"], true) << output;
  ASSERT_EQ(out["start"]["data"].size(), 1u) << output;
  EXPECT_EQ(out["start"]["data"][0]["state"], "starting") << output;
  const auto seen = out["states"].get<std::vector<std::string>>();
  ASSERT_FALSE(seen.empty()) << output;
  EXPECT_EQ(seen.front(), "starting") << output;
  const auto live = std::find(seen.begin(), seen.end(), "live");
  ASSERT_NE(live, seen.end()) << output;
  EXPECT_NE(std::find(live, seen.end(), "idle"), seen.end()) << output;
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "error"), seen.end()) << output;
  // One SDP file while live, none once stopped.
  ASSERT_EQ(out["sdp"].size(), 1u) << output;
  EXPECT_EQ(out["stop"]["result"], true) << output;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::error_code ec;
        return fs::is_empty(sdp_dir, ec);
      },
      30s))
      << "SDP file left in " << sdp_dir;

  // The broadcast's end ends the sink's input: it finishes its file.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !(*sink)->Running(); }, 60s)) << sink_text();
  (*sink)->Kill();
  const std::string codecs = Codecs(flv);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << sink_text();
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs << sink_text();
  std::printf("broadcast from a browser page: %s\n", out.dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BroadcastServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
