// A whole broadcast through the real ffmpeg: a session writes its SDP file
// for two RTP streams (synthetic H.264 and Opus, each sent by an ffmpeg to
// the port the session picked), the leg transcodes them and pushes FLV to a
// local RTMP sink (ffmpeg listening), and ffprobe finds H.264 and AAC in
// what the sink wrote. Stopping ends the transcode and removes the SDP
// file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/chat/broadcast/session.hpp"
#include "childproc/childproc.hpp"
#include "clk/clock.hpp"
#include "support/wait_until.hpp"

namespace chat::broadcast {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFFprobe = "/usr/bin/ffprobe";

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The size of `file`, 0 while it does not exist (file_size answers -1, the
// largest size there is, on an error).
std::uintmax_t SizeOf(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

// Whether a TCP socket listens on `port`, read from the kernel's tables: the
// sink takes one connection only, so a probe must never connect to it.
bool Listens(int port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      if (local.ends_with(suffix) && state == "0A") return true;  // 0A: LISTEN
    }
  }
  return false;
}

std::shared_ptr<childproc::Process> Spawn(std::vector<std::string> args, int stderr_fd = -1) {
  auto p = childproc::Process::Start(
      {.program = kFFmpeg, .args = std::move(args), .env = {"PATH=/usr/bin:/bin"}, .stderr_fd = stderr_fd});
  EXPECT_TRUE(p.ok()) << p.error().Text();
  if (!p.ok()) return nullptr;
  return std::shared_ptr<childproc::Process>(std::move(*p));
}

// The call's "conference server": each attached track is an ffmpeg sending
// synthetic media as RTP to the tap's port.
class SyntheticEnv final : public SessionEnv {
 public:
  explicit SyntheticEnv(std::string target) : target_(std::move(target)) {}
  std::optional<CallView> Call(const std::string&) const override {
    return CallView{.id = "c1", .server_id = "srv", .started_by = "host"};
  }
  std::vector<MediaInput> Tracks(const std::string&) const override {
    return {{.key = "a", .publisher = "host", .mime_type = "audio/opus", .payload_type = 111, .clock_rate = 48000},
            {.key = "v",
             .publisher = "host",
             .mime_type = "video/H264",
             .payload_type = 96,
             .clock_rate = 90000,
             .fmtp_line = "packetization-mode=1"}};
  }
  global::Result<std::shared_ptr<void>> Attach(const std::string&, const MediaInput& t, int port) override {
    const std::string to = "rtp://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args =
        t.mime_type == "audio/opus"
            ? std::vector<std::string>{"-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000", "-c:a", "libopus", "-payload_type",
                                       "111", "-f", "rtp", to}
            : std::vector<std::string>{"-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                       "testsrc=size=320x240:rate=30", "-c:v", "libx264", "-preset", "ultrafast",
                                       "-tune", "zerolatency", "-g", "30", "-bsf:v", "dump_extra=freq=keyframe",
                                       "-payload_type", "96", "-f", "rtp", to};
    auto p = Spawn(args);
    if (!p) return global::Error::New("source did not start");
    return std::shared_ptr<void>(p);
  }
  void Detach(const std::string&, const std::vector<Tapped>& taps) override {
    for (const auto& t : taps) std::static_pointer_cast<childproc::Process>(t.handle)->Kill();
  }
  void OnPublish(const std::string&, std::function<void()>) override {}
  global::Result<std::vector<std::string>> Arguments(const std::string&, std::uint64_t, const Destination&, const Plan& plan,
                                                     std::vector<std::string>& secrets) override {
    secrets = {"KEY"};
    return BuildFFmpegArgs(plan, target_);
  }
  void Push(std::uint64_t, const CallView&, const std::vector<RunStatus>& st) override {
    std::lock_guard lock(mu);
    for (const auto& s : st) states.push_back(s.state);
  }
  bool Post(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool Saw(const std::string& state) const {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  mutable std::mutex mu;
  std::vector<std::string> states;

 private:
  std::string target_;
};

std::string Probe(const std::filesystem::path& file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  auto p = childproc::Process::Start({.program = kFFprobe,
                                      .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                               file.string()},
                                      .env = {"PATH=/usr/bin:/bin"},
                                      .stdout_fd = fds[1]});
  ::close(fds[1]);
  std::string out;
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (p.ok()) (void)(*p)->Wait();
  return out;
}

TEST(BroadcastRealRun, SyntheticCallReachesAnRtmpSinkAsH264AndAac) {
  if (::access(kFFmpeg, X_OK) != 0 || ::access(kFFprobe, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("bcast-real-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto flv = dir / "out.flv";
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  const std::string target = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/KEY";
  auto sink = Spawn({"-loglevel", "error", "-listen", "1", "-i", target, "-c", "copy", "-f", "flv", flv.string()});
  ASSERT_TRUE(sink);
  // ffmpeg takes a while to start on a loaded machine; a transcode that
  // found no listener would use up its attempts.
  ASSERT_TRUE(WaitUntil([&] { return Listens(port); }, 60s)) << "the sink does not listen on " << port;

  SyntheticEnv env(target);
  FFmpegRunner runner(kFFmpeg, dir.string());
  std::string sdp;
  {
    Manager mgr(env, clk::Real(), runner, (dir / "broadcast").string());
    auto st = mgr.Start(*env.Call("c1"), 7, {{1, "sink", "x"}});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    sdp = mgr.SdpPath("c1");
    EXPECT_TRUE(std::filesystem::exists(sdp));
    // Live after 3 s of running, and the sink receives data.
    EXPECT_TRUE(WaitUntil([&] { return env.Saw("live"); }, 60s));
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(flv) > 20000; }, 60s)) << SizeOf(flv) << " bytes at the sink";
    EXPECT_TRUE(mgr.Stop("c1", {}));
    EXPECT_TRUE(env.Saw("idle"));
    EXPECT_FALSE(std::filesystem::exists(sdp));
  }
  // The publisher went away: the sink finishes its file and ends.
  EXPECT_TRUE(WaitUntil([&] { return !sink->Running(); }, 30s));
  sink->Kill();
  auto codecs = Probe(flv);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace chat::broadcast
