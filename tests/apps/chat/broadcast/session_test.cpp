// Broadcast sessions against a fake call and conference server and a
// stand-in ffmpeg on a fake clock: the SDP file and its taps, what a stop
// removes, destination swaps, the restart after the quiet time and a
// failed rebuild.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <regex>
#include <sstream>

#include "apps/chat/broadcast/session.hpp"
#include "clk/clock.hpp"
#include "support/wait_until.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

class FakeEnv final : public SessionEnv {
 public:
  mutable std::mutex mu;
  CallView call{.id = "c1", .server_id = "srv", .channel_id = "general", .title = "Show", .started_by = "host"};
  bool call_gone = false;
  std::vector<MediaInput> tracks;
  std::set<std::string> attached;  // track keys with a tap
  int track_reads = 0;
  std::map<std::string, std::function<void()>> hooks;
  std::vector<std::pair<std::uint64_t, std::vector<RunStatus>>> pushes;
  std::vector<Plan> plans;

  std::optional<CallView> Call(const std::string&) const override {
    std::lock_guard lock(mu);
    if (call_gone) return std::nullopt;
    return call;
  }
  std::vector<MediaInput> Tracks(const std::string&) const override {
    std::lock_guard lock(mu);
    ++const_cast<FakeEnv*>(this)->track_reads;
    return tracks;
  }
  global::Result<std::shared_ptr<void>> Attach(const std::string&, const MediaInput& t, int port) override {
    std::lock_guard lock(mu);
    if (port % 2 != 0) return global::Error::New("odd port");
    attached.insert(t.key);
    return std::shared_ptr<void>(std::make_shared<int>(port));
  }
  void Detach(const std::string&, const std::vector<Tapped>& taps) override {
    std::lock_guard lock(mu);
    for (const auto& t : taps) attached.erase(t.input.key);
  }
  void OnPublish(const std::string& id, std::function<void()> fn) override {
    std::lock_guard lock(mu);
    if (fn) {
      hooks[id] = std::move(fn);
    } else {
      hooks.erase(id);
    }
  }
  global::Result<std::vector<std::string>> Arguments(const std::string&, std::uint64_t, const Destination& d, const Plan& plan,
                                                     std::vector<std::string>& secrets) override {
    std::lock_guard lock(mu);
    plans.push_back(plan);
    secrets = {"KEY" + std::to_string(d.id)};
    return std::vector<std::string>{"-i", plan.sdp_path, "rtmp://h/live/KEY" + std::to_string(d.id)};
  }
  void RequestKeyframes(const std::string&, const std::vector<MediaInput>& video) override {
    std::lock_guard lock(mu);
    for (const auto& v : video) keyframes.push_back(v.key);
  }
  std::vector<std::string> keyframes;
  void Push(std::uint64_t owner, const CallView&, const std::vector<RunStatus>& st) override {
    std::lock_guard lock(mu);
    pushes.push_back({owner, st});
  }
  // Inline unless `defer` is set; then queued until RunPosted. Refused,
  // as by a full pool, while `refuse` is set.
  bool Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu);
      if (refuse) return false;
      if (defer) {
        posted.push_back(std::move(fn));
        return true;
      }
    }
    fn();
    return true;
  }
  void RunPosted() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu);
      jobs.swap(posted);
    }
    for (auto& j : jobs) j();
  }
  bool defer = false;
  bool refuse = false;
  std::vector<std::function<void()>> posted;

  // The last pushed state of a destination.
  std::string StateOf(std::uint64_t dest) const {
    std::lock_guard lock(mu);
    for (auto it = pushes.rbegin(); it != pushes.rend(); ++it) {
      for (const auto& s : it->second) {
        if (s.destination_id == dest) return s.state + (s.detail.empty() ? "" : ":" + s.detail);
      }
    }
    return "";
  }
  void Publish(const std::string& id) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (hooks.contains(id)) fn = hooks[id];
    }
    if (fn) fn();
  }
};

// ffmpeg that runs until it is killed; counts starts per target.
class HoldingRunner final : public ProcessRunner {
 public:
  explicit HoldingRunner(const clk::Clock& c) : clock_(c) {}
  global::Result<std::unique_ptr<RunningProcess>> Start(const std::vector<std::string>& args,
                                                        std::shared_ptr<TailBuffer>) override {
    std::lock_guard lock(mu_);
    ++starts_[args.back()];
    ++running_;
    return std::unique_ptr<RunningProcess>(std::make_unique<Proc>(clock_, running_));
  }
  int Starts(const std::string& target) const {
    std::lock_guard lock(mu_);
    auto it = starts_.find(target);
    return it == starts_.end() ? 0 : it->second;
  }
  int Running() const { return running_.load(); }

 private:
  class Proc final : public RunningProcess {
   public:
    Proc(const clk::Clock& c, std::atomic<int>& running) : clock_(c), running_(running) {}
    bool Wait() override {
      clock_.SleepUntil(clk::TimePoint::max(), stop_.get_token());
      --running_;
      return false;
    }
    void Kill() override { stop_.request_stop(); }

   private:
    const clk::Clock& clock_;
    std::atomic<int>& running_;
    std::stop_source stop_;
  };
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, int> starts_;
  std::atomic<int> running_{0};
};

MediaInput Track(std::string key, std::string pub, std::string mime, std::uint8_t pt, bool screen = false) {
  const std::uint32_t rate = mime.rfind("audio/", 0) == 0 ? 48000u : 90000u;
  return {.key = std::move(key), .publisher = std::move(pub), .mime_type = std::move(mime), .payload_type = pt,
          .clock_rate = rate, .is_screen = screen};
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("bcast-sessions-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
           "broadcast";
    std::filesystem::remove_all(dir_.parent_path());
    env_.tracks = {Track("a-host", "host", "audio/opus", 111), Track("v-host", "host", "video/VP8", 96)};
    mgr_ = std::make_unique<Manager>(env_, clock_, runner_, dir_.string());
  }
  void TearDown() override {
    mgr_.reset();
    std::filesystem::remove_all(dir_.parent_path());
  }
  std::vector<std::filesystem::path> SdpFiles() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_, ec)) out.push_back(e.path());
    return out;
  }
  bool AllReconnecting(std::initializer_list<std::uint64_t> ids) {
    return WaitUntil([&] {
      for (auto id : ids) {
        if (env_.StateOf(id) != "reconnecting") return false;
      }
      return runner_.Running() == static_cast<int>(ids.size());
    });
  }

  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  FakeEnv env_;
  HoldingRunner runner_{clock_};
  std::filesystem::path dir_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(Sessions, StartWritesAPrivateSdpAndStopRemovesEverything) {
  auto st = mgr_->Start(env_.call, 7, {{1, "X one", "x"}, {2, "X two", "x"}});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(st->size(), 2u);
  // The start's answer and its push come before anything a leg sets.
  for (const auto& s : *st) EXPECT_EQ(s.state, "starting");
  {
    std::lock_guard lock(env_.mu);
    ASSERT_FALSE(env_.pushes.empty());
    EXPECT_EQ(env_.pushes[0].first, 7u);
    EXPECT_EQ(env_.pushes[0].second, *st);
  }
  ASSERT_TRUE(AllReconnecting({1, 2}));

  auto files = SdpFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), mgr_->SdpPath("c1"));
  // The name tells nothing: random hex and the session's generation.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9a-f]{24}-[0-9]+\\.sdp")))
      << files[0].filename();
  struct stat fst {}, dst{};
  ASSERT_EQ(::stat(files[0].c_str(), &fst), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600);
  EXPECT_EQ(dst.st_mode & 0777, 0700);
  std::stringstream text;
  text << std::ifstream(files[0]).rdbuf();
  EXPECT_NE(text.str().find("a=rtpmap:111 opus/48000/2\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("a=rtpmap:96 VP8/90000\n"), std::string::npos);
  // Each stream on an even port.
  std::istringstream lines(text.str());
  int media = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("m=", 0) != 0) continue;
    ++media;
    int port = std::stoi(l.substr(l.find(' ') + 1));
    EXPECT_EQ(port % 2, 0) << l;
  }
  EXPECT_EQ(media, 2);
  {
    std::lock_guard lock(env_.mu);
    EXPECT_EQ(env_.attached, (std::set<std::string>{"a-host", "v-host"}));
    EXPECT_TRUE(env_.hooks.contains("c1"));  // a meeting follows new media
    ASSERT_FALSE(env_.plans.empty());
    EXPECT_EQ(env_.plans.back().video, 1);
    EXPECT_EQ(env_.plans.back().audio, std::vector<int>{0});
  }

  // A partial stop keeps the session; stopping the rest ends it.
  EXPECT_TRUE(mgr_->Stop("c1", {1}));
  EXPECT_TRUE(mgr_->Has("c1"));
  EXPECT_EQ(env_.StateOf(1), "idle");
  EXPECT_EQ(mgr_->Statuses("c1").size(), 1u);
  EXPECT_TRUE(mgr_->Stop("c1", {}));
  EXPECT_FALSE(mgr_->Has("c1"));
  EXPECT_EQ(env_.StateOf(2), "idle");
  EXPECT_TRUE(SdpFiles().empty());
  EXPECT_EQ(runner_.Running(), 0);
  std::lock_guard lock(env_.mu);
  EXPECT_TRUE(env_.attached.empty());
  EXPECT_FALSE(env_.hooks.contains("c1"));
}

TEST_F(Sessions, ALiveLegAsksTheTappedCamerasForAKeyframe) {
  env_.tracks.push_back(Track("v-guest", "guest", "video/VP8", 96));
  ASSERT_TRUE(mgr_->Start(env_.call, 7, {{1, "one", "x"}}).ok());
  ASSERT_TRUE(AllReconnecting({1}));
  {
    std::lock_guard lock(env_.mu);
    EXPECT_TRUE(env_.keyframes.empty());  // ffmpeg may not read its ports yet
  }
  clock_.Advance(kLiveAfter);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(env_.mu);
    return env_.keyframes.size() >= 2;
  }));
  EXPECT_EQ(env_.StateOf(1), "live");
  std::lock_guard lock(env_.mu);
  EXPECT_EQ(env_.keyframes, (std::vector<std::string>{"v-host", "v-guest"}));
}

TEST_F(Sessions, NoMediaLeavesNothingBehind) {
  env_.tracks.clear();
  auto st = mgr_->Start(env_.call, 7, {{1, "X", "x"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "no published media available yet");
  EXPECT_FALSE(mgr_->Has("c1"));
  EXPECT_TRUE(SdpFiles().empty());
  EXPECT_FALSE(mgr_->Stop("c1", {}));
  std::lock_guard lock(env_.mu);
  EXPECT_TRUE(env_.hooks.empty());
}

TEST_F(Sessions, SwappingDestinationsTouchesOnlyTheChangedOnes) {
  ASSERT_TRUE(mgr_->Start(env_.call, 7, {{1, "one", "x"}, {2, "two", "x"}}).ok());
  ASSERT_TRUE(AllReconnecting({1, 2}));
  auto st = mgr_->Start(env_.call, 7, {{2, "two", "x"}, {3, "three", "x"}});
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(AllReconnecting({2, 3}));
  EXPECT_EQ(env_.StateOf(1), "idle");
  EXPECT_EQ(runner_.Starts("rtmp://h/live/KEY2"), 1);  // never restarted
  EXPECT_EQ(runner_.Starts("rtmp://h/live/KEY3"), 1);
  std::set<std::uint64_t> ids;
  for (const auto& s : mgr_->Statuses("c1")) ids.insert(s.destination_id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{2, 3}));
  EXPECT_EQ(SdpFiles().size(), 1u);  // the same taps
}

TEST_F(Sessions, RestartsAfterTheQuietTimeOnce) {
  ASSERT_TRUE(mgr_->Start(env_.call, 7, {{1, "one", "x"}}).ok());
  ASSERT_TRUE(AllReconnecting({1}));
  const auto first_sdp = mgr_->SdpPath("c1");
  const int reads = env_.track_reads;

  // Two publishes 1 s apart: one rebuild, 1.2 s after the second.
  env_.Publish("c1");
  clock_.Advance(1s);
  {
    std::lock_guard lock(env_.mu);
    env_.tracks.push_back(Track("v-guest", "guest", "video/VP8", 96));
  }
  env_.Publish("c1");
  clock_.Advance(1100ms);
  EXPECT_EQ(env_.track_reads, reads);
  EXPECT_EQ(mgr_->SdpPath("c1"), first_sdp);
  clock_.Advance(100ms);
  EXPECT_EQ(env_.track_reads, reads + 1);
  const auto second_sdp = mgr_->SdpPath("c1");
  EXPECT_NE(second_sdp, first_sdp);
  EXPECT_FALSE(std::filesystem::exists(first_sdp));  // the old file is gone
  auto files = SdpFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), second_sdp);
  EXPECT_TRUE(WaitUntil([&] { return runner_.Starts("rtmp://h/live/KEY1") == 2 && runner_.Running() == 1; }));

  // Presenting starts and stops within the quiet time: the rule is what it
  // was, nothing restarts.
  {
    std::lock_guard lock(env_.mu);
    env_.call.presenting = true;
  }
  mgr_->BumpRule("c1");
  clock_.Advance(500ms);
  {
    std::lock_guard lock(env_.mu);
    env_.call.presenting = false;
  }
  mgr_->BumpRule("c1");
  clock_.Advance(5s);
  EXPECT_EQ(env_.track_reads, reads + 1);

  // A focus on the guest changes the rule: one restart, and the plan then
  // shows the guest's camera.
  mgr_->Focus("c1", "guest");
  clock_.Advance(1200ms);
  EXPECT_EQ(env_.track_reads, reads + 2);
  EXPECT_TRUE(WaitUntil([&] { return runner_.Starts("rtmp://h/live/KEY1") == 3; }));
  std::lock_guard lock(env_.mu);
  EXPECT_EQ(env_.plans.back().video, 2);
}

TEST_F(Sessions, ARebuildWithoutMediaMarksEveryRun) {
  ASSERT_TRUE(mgr_->Start(env_.call, 7, {{1, "one", "x"}, {2, "two", "x"}}).ok());
  ASSERT_TRUE(AllReconnecting({1, 2}));
  {
    std::lock_guard lock(env_.mu);
    env_.tracks.clear();
  }
  env_.Publish("c1");
  clock_.Advance(1200ms);
  EXPECT_EQ(env_.StateOf(1), "error:media unavailable");
  EXPECT_EQ(env_.StateOf(2), "error:media unavailable");
  EXPECT_EQ(runner_.Running(), 0);
  EXPECT_TRUE(SdpFiles().empty());
  EXPECT_TRUE(mgr_->Has("c1"));  // kept for the next try
  {
    std::lock_guard lock(env_.mu);
    env_.tracks = {Track("a-host", "host", "audio/opus", 111)};
  }
  env_.Publish("c1");
  clock_.Advance(1200ms);
  ASSERT_TRUE(AllReconnecting({1, 2}));
  // A call that ended by the time of the restart ends the session.
  {
    std::lock_guard lock(env_.mu);
    env_.call_gone = true;
  }
  env_.Publish("c1");
  clock_.Advance(1200ms);
  EXPECT_FALSE(mgr_->Has("c1"));
  EXPECT_TRUE(SdpFiles().empty());
}

// ffmpeg that takes its time to die: once killed it ends only when the
// test lets it go.
class LingeringRunner final : public ProcessRunner {
 public:
  global::Result<std::unique_ptr<RunningProcess>> Start(const std::vector<std::string>& args,
                                                        std::shared_ptr<TailBuffer>) override {
    std::lock_guard lock(mu_);
    ++running_;
    targets_.push_back(args.back());
    return std::unique_ptr<RunningProcess>(std::make_unique<Proc>(*this));
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }
  int Killed() const {
    std::lock_guard lock(mu_);
    return killed_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  class Proc final : public RunningProcess {
   public:
    explicit Proc(LingeringRunner& r) : r_(r) {}
    bool Wait() override {
      std::unique_lock lock(r_.mu_);
      r_.cv_.wait(lock, [&] { return killed_ && r_.let_go_; });
      --r_.running_;
      return false;
    }
    void Kill() override {
      std::lock_guard lock(r_.mu_);
      if (!killed_) ++r_.killed_;
      killed_ = true;
      r_.cv_.notify_all();
    }

   private:
    LingeringRunner& r_;
    bool killed_ = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  int killed_ = 0;
  int running_ = 0;
  std::vector<std::string> targets_;
};

TEST_F(Sessions, StopsAnswerBeforeTheLegsEndAndTheRestFollowsInTheBackground) {
  LingeringRunner slow;
  auto mgr = std::make_unique<Manager>(env_, clock_, slow, dir_.string());
  {
    std::lock_guard lock(env_.mu);
    env_.defer = true;
  }
  ASSERT_TRUE(mgr->Start(env_.call, 7, {{1, "one", "x"}, {2, "two", "x"}, {3, "three", "x"}}).ok());
  ASSERT_TRUE(WaitUntil([&] { return slow.Running() == 3; }));
  const std::string first_sdp = mgr->SdpPath("c1");

  // A partial stop: the run leaves the session at once, its leg is only
  // asked to end.
  EXPECT_TRUE(mgr->Stop("c1", {1}));
  EXPECT_EQ(mgr->Statuses("c1").size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return slow.Killed() == 1; }));
  EXPECT_NE(env_.StateOf(1), "idle");

  // Stopping the rest answers while both ffmpegs still run: the session
  // is gone from the manager, its files and taps wait for the background.
  EXPECT_TRUE(mgr->Stop("c1", {}));
  EXPECT_FALSE(mgr->Has("c1"));
  EXPECT_FALSE(mgr->Stop("c1", {}));  // a second stop finds no session
  ASSERT_TRUE(WaitUntil([&] { return slow.Killed() == 3; }));
  EXPECT_EQ(slow.Running(), 3);
  EXPECT_TRUE(std::filesystem::exists(first_sdp));
  {
    std::lock_guard lock(env_.mu);
    EXPECT_FALSE(env_.hooks.contains("c1"));
    EXPECT_FALSE(env_.posted.empty());
  }

  // A new start meanwhile makes a session of its own, which keeps its
  // publish hook when the old one ends.
  ASSERT_TRUE(mgr->Start(env_.call, 7, {{4, "four", "x"}}).ok());
  const std::string second_sdp = mgr->SdpPath("c1");
  EXPECT_NE(second_sdp, first_sdp);

  slow.LetGo();
  env_.RunPosted();
  EXPECT_FALSE(std::filesystem::exists(first_sdp));
  EXPECT_TRUE(std::filesystem::exists(second_sdp));
  EXPECT_EQ(SdpFiles().size(), 1u);
  for (std::uint64_t d : {1, 2, 3}) {
    EXPECT_TRUE(WaitUntil([&] { return env_.StateOf(d) == "idle"; })) << d << ": " << env_.StateOf(d);
  }
  {
    std::lock_guard lock(env_.mu);
    EXPECT_TRUE(env_.hooks.contains("c1"));
  }
  EXPECT_TRUE(mgr->Has("c1"));
  EXPECT_EQ(mgr->Statuses("c1").size(), 1u);

  // The call's end goes the same way; shutdown then waits for it.
  mgr->StopCall("c1");
  EXPECT_FALSE(mgr->Has("c1"));
  env_.RunPosted();
  mgr.reset();
  EXPECT_TRUE(SdpFiles().empty());
  EXPECT_EQ(slow.Running(), 0);
}

TEST_F(Sessions, AStopThePoolRefusesEndsTheSessionOnAThreadOfTheManagers) {
  ASSERT_TRUE(mgr_->Start(env_.call, 7, {{1, "one", "x"}, {2, "two", "x"}}).ok());
  ASSERT_TRUE(AllReconnecting({1, 2}));
  const std::string sdp = mgr_->SdpPath("c1");
  {
    std::lock_guard lock(env_.mu);
    env_.refuse = true;
  }
  EXPECT_TRUE(mgr_->Stop("c1", {}));
  EXPECT_FALSE(mgr_->Has("c1"));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(env_.mu);
    return env_.attached.empty();
  }));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(sdp); }));
  for (std::uint64_t d : {1, 2}) EXPECT_TRUE(WaitUntil([&] { return env_.StateOf(d) == "idle"; })) << d;
  mgr_.reset();
  EXPECT_EQ(runner_.Running(), 0);
}

TEST(BroadcastPorts, EvenWithTheNextOneFree) {
  for (int i = 0; i < 20; ++i) {
    auto p = PickRtpPort();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(*p % 2, 0);
    EXPECT_GT(*p, 0);
  }
}

}  // namespace
}  // namespace chat::broadcast
