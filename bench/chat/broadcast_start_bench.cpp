// The time from a broadcast's start to the first audio or video FLV tag at
// a local RTMP sink, against ffmpeg started by hand on an equivalent SDP
// file with the same arguments and the same sink, median of five each. Both
// forms start the same two synthetic RTP sources (H.264 and Opus ffmpegs)
// at their start, so the sources' own start-up counts alike. The sink is an
// ffmpeg listening for RTMP and copying to FLV on its standard output,
// which the program parses for the first tag.
//
//   build/bench/chat/bench_chat_broadcast_start [trials, 5]

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/broadcast/leg.hpp"
#include "apps/chat/broadcast/media.hpp"
#include "apps/chat/broadcast/session.hpp"
#include "childproc/childproc.hpp"
#include "clk/clock.hpp"

namespace {

using namespace chat::broadcast;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

int FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool UdpFree(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An even UDP port whose next port is free too (RTP and RTCP).
int EvenPortPair() {
  for (int i = 0; i < 100; ++i) {
    int p = FreePort(SOCK_DGRAM) & ~1;
    if (p > 1024 && UdpFree(p) && UdpFree(p + 1)) return p;
  }
  return 0;
}

// Whether something listens on the loopback TCP port (from /proc, so the
// sink's single accepted connection is not used up by the check).
bool Listening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

std::unique_ptr<childproc::Process> Spawn(std::vector<std::string> args, int stdout_fd = -1) {
  auto p = childproc::Process::Start(
      {.program = kFFmpeg, .args = std::move(args), .env = {"PATH=/usr/bin:/bin"}, .stdout_fd = stdout_fd});
  if (!p.ok()) {
    std::fprintf(stderr, "spawn: %s\n", p.error().Text().c_str());
    return nullptr;
  }
  return std::move(*p);
}

std::vector<std::string> SourceArgs(const MediaInput& t, int port) {
  const std::string to = "rtp://127.0.0.1:" + std::to_string(port);
  if (t.mime_type == "audio/opus") {
    return {"-loglevel", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a",
            "libopus", "-payload_type", "111", "-f", "rtp", to};
  }
  return {"-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-c:v", "libx264",
          "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-bsf:v", "dump_extra=freq=keyframe",
          "-payload_type", "96", "-f", "rtp", to};
}

const std::vector<MediaInput> kTracks = {
    {.key = "a", .publisher = "host", .mime_type = "audio/opus", .payload_type = 111, .clock_rate = 48000},
    {.key = "v", .publisher = "host", .mime_type = "video/H264", .payload_type = 96, .clock_rate = 90000,
     .fmtp_line = "packetization-mode=1"}};

// The RTMP sink: started listening; `Wait` answers when the first audio
// or video tag has arrived on its output.
class Sink {
 public:
  Sink() {
    port_ = FreePort(SOCK_STREAM);
    target_ = "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/KEY";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    proc_ = Spawn({"-loglevel", "error", "-listen", "1", "-i", target_, "-c", "copy", "-f", "flv", "pipe:1"}, fds[1]);
    ::close(fds[1]);
    out_ = fds[0];
    const auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (!Listening(port_) && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Sink() {
    if (proc_) proc_->Kill();
    if (out_ >= 0) ::close(out_);
  }
  const std::string& target() const { return target_; }
  // The moment the first audio or video tag was complete; none within 60 s.
  std::optional<SteadyClock::time_point> WaitFirstTag() {
    std::string buf;
    std::size_t at = 13;  // FLV header and the first previous-tag size
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char b[65536];
      auto n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, static_cast<std::size_t>(n));
      while (buf.size() >= at + 11) {
        const auto u = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
        const int type = u(at) & 0x1f;
        const std::size_t size = (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
        if (buf.size() < at + 11 + size) break;
        if (type == 8 || type == 9) return SteadyClock::now();
        at += 11 + size + 4;
      }
    }
    return std::nullopt;
  }

 private:
  int port_ = 0;
  int out_ = -1;
  std::string target_;
  std::unique_ptr<childproc::Process> proc_;
};

class SyntheticEnv final : public SessionEnv {
 public:
  explicit SyntheticEnv(std::string target) : target_(std::move(target)) {}
  std::optional<CallView> Call(const std::string&) const override {
    return CallView{.id = "c1", .server_id = "srv", .started_by = "host"};
  }
  std::vector<MediaInput> Tracks(const std::string&) const override { return kTracks; }
  global::Result<std::shared_ptr<void>> Attach(const std::string&, const MediaInput& t, int port) override {
    auto p = Spawn(SourceArgs(t, port));
    if (!p) return global::Error::New("source did not start");
    return std::shared_ptr<void>(std::shared_ptr<childproc::Process>(std::move(p)));
  }
  void Detach(const std::string&, const std::vector<Tapped>& taps) override {
    for (const auto& t : taps) std::static_pointer_cast<childproc::Process>(t.handle)->Kill();
  }
  void OnPublish(const std::string&, std::function<void()>) override {}
  global::Result<std::vector<std::string>> Arguments(const std::string&, std::uint64_t, const Destination&,
                                                     const Plan& plan, std::vector<std::string>& secrets) override {
    secrets = {"KEY"};
    return BuildFFmpegArgs(plan, target_);
  }
  void Push(std::uint64_t, const CallView&, const std::vector<RunStatus>&) override {}
  bool Post(std::function<void()> fn) override {
    fn();
    return true;
  }

 private:
  std::string target_;
};

std::optional<double> SessionTrial(const fs::path& dir) {
  Sink sink;
  SyntheticEnv env(sink.target());
  FFmpegRunner runner(kFFmpeg, dir.string());
  Manager mgr(env, clk::Real(), runner, (dir / "broadcast").string());
  const auto t0 = SteadyClock::now();
  auto st = mgr.Start(*env.Call("c1"), 7, {{1, "sink", "x"}});
  if (!st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return std::nullopt;
  }
  auto t1 = sink.WaitFirstTag();
  mgr.Stop("c1", {});
  if (!t1) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*t1 - t0).count();
}

std::optional<double> HandTrial(const fs::path& dir) {
  Sink sink;
  std::vector<MediaInput> inputs = kTracks;
  for (auto& in : inputs) in.port = EvenPortPair();
  const fs::path sdp = dir / "hand.sdp";
  {
    std::ofstream f(sdp);
    f << SDPText(inputs);
  }
  PlanInput pi{.publisher = "host", .inputs = inputs, .sdp_path = sdp.string()};
  auto args = BuildFFmpegArgs(PlanFor(pi), sink.target());
  if (!args.ok()) return std::nullopt;
  const auto t0 = SteadyClock::now();
  std::vector<std::unique_ptr<childproc::Process>> sources;
  for (const auto& in : inputs) sources.push_back(Spawn(SourceArgs(in, in.port)));
  auto ff = childproc::Process::Start({.program = kFFmpeg,
                                       .args = *args,
                                       .env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string()}});
  if (!ff.ok()) return std::nullopt;
  auto t1 = sink.WaitFirstTag();
  (*ff)->Kill();
  for (auto& s : sources) {
    if (s) s->Kill();
  }
  if (!t1) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*t1 - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::access(kFFmpeg, X_OK) != 0) {
    std::fprintf(stderr, "ffmpeg is not installed\n");
    return 1;
  }
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("bcast-start-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> session, hand;
  std::printf("| trial | broadcast start, ms | ffmpeg by hand, ms |\n");
  for (int i = 0; i < trials; ++i) {
    auto s = SessionTrial(dir);
    auto h = HandTrial(dir);
    if (!s || !h) {
      std::fprintf(stderr, "trial %d: no first tag\n", i + 1);
      return 2;
    }
    session.push_back(*s);
    hand.push_back(*h);
    std::printf("| %d | %.0f | %.0f |\n", i + 1, *s, *h);
  }
  const double ms = Median(session), mh = Median(hand);
  std::printf("median: broadcast start %.0f ms, by hand %.0f ms, ratio %.2fx\n", ms, mh, ms / mh);
  fs::remove_all(dir);
  return 0;
}
