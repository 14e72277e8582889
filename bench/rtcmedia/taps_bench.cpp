// What a live broadcast's taps cost the conference host: one publisher's
// video forwarded to 20 subscribers on loopback, in alternating rounds
// without taps and with two broadcast taps attached to the layer (each a
// loopback UDP socket that a reader drains, as ffmpeg's RTP input would).
// The figure is the CPU time of the host's I/O thread per received packet
// in each round, paced alike (1,200-byte packets at 2.5 Mbit/s), and per
// packet sent out (subscribers, and taps when attached).
//
//   build/bench/rtcmedia/rtcmedia_taps_bench [seconds per round, 1.2] [subscribers, 20]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "rtcmedia/host.hpp"
#include "rtcmedia/media_client.hpp"

namespace {

using namespace rtcmedia;
using rtcmedia::testing::MediaClient;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTaps = 2;
constexpr int kRounds = 5;  // of each kind, alternating
constexpr std::size_t kPacket = 1200;
constexpr double kBitsPerSecond = 2.5e6;

const std::string kPwd = "clientpassword-0123456789";

std::string Offer(const MediaClient& c, const std::string& ufrag, const std::string& media) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:" + kPwd + "\r\na=fingerprint:" + c.Fingerprint() + "\r\na=setup:actpass\r\n" + media;
}
const std::string kPublishing =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=msid:s cam\r\n"
    "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
const std::string kReceiving =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";

std::string Attr(const std::string& sdp, const std::string& name) {
  std::smatch m;
  return std::regex_search(sdp, m, std::regex("a=" + name + ":([^\r\n]*)")) ? std::string(m[1]) : "";
}

Bytes Packet(std::uint16_t seq) {
  Bytes b{0x90, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0x51, 0x51,
          0xBE, 0xDE, 0, 1, 0x10, '0', 0, 0};
  b.resize(kPacket, 0x42);
  return b;
}

std::string Signal(ConferenceServer& s, const std::string& who, MediaClient& c, const std::string& ufrag,
                   const std::string& media) {
  std::string answer;
  s.HandleSignal("bench", who, {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", Offer(c, ufrag, media)}}}},
                 [&](const nlohmann::json& j) {
                   if (j.value("type", "") == "answer") answer = j["sdp"]["sdp"];
                 });
  return answer;
}

bool Connect(MediaClient& c, const std::string& answer) {
  return c.Check(Attr(answer, "ice-ufrag"), Attr(answer, "ice-pwd")) && c.Handshake();
}

// A loopback UDP socket standing in for ffmpeg's RTP input; a thread reads
// and counts what arrives.
struct TapSink {
  int fd = -1;
  int port = 0;
  std::atomic<long> received{0};
  std::thread reader;
  explicit TapSink(std::atomic<bool>& done) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader = std::thread([this, &done] {
      char buf[2048];
      while (!done.load()) {
        if (::recv(fd, buf, sizeof buf, 0) > 0) received.fetch_add(1);
      }
    });
  }
  ~TapSink() {
    reader.join();
    ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Every round must end within the subscribers' 30 s of consent (they
  // send no checks after the first): ten rounds of 1.2 s fit.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int kSubscribers = argc > 2 ? std::atoi(argv[2]) : 20;
  if (kSubscribers < 1) return 7;
  auto host = ConferenceHost::Start({.port = 0, .candidate_ips = {"127.0.0.1"}, .bind_address = "127.0.0.1"},
                                    clk::Default());
  if (!host.ok()) {
    std::fprintf(stderr, "start: %s\n", host.error().Text().c_str());
    return 1;
  }
  ConferenceServer& sfu = (*host)->server();
  MediaClient pub((*host)->port());
  if (!Connect(pub, Signal(sfu, "pub", pub, "upub", kPublishing))) return 2;
  std::vector<std::unique_ptr<MediaClient>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<MediaClient>((*host)->port()));
    if (!Connect(*subs.back(), Signal(sfu, "sub" + std::to_string(i), *subs.back(), "us" + std::to_string(i), kReceiving))) {
      return 3;
    }
  }
  for (int i = 0; i < 100 && sfu.TrackInfos("bench").empty(); ++i) {
    pub.SendRtp(Packet(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto tracks = sfu.TrackInfos("bench");
  if (tracks.empty()) return 4;
  for (int i = 0; i < kSubscribers; ++i) {
    Signal(sfu, "sub" + std::to_string(i), *subs[i], "us" + std::to_string(i), kReceiving);
  }

  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  subs[0]->SetTimeout(std::chrono::milliseconds(100));
  std::thread counter([&] {
    while (!done.load()) {
      if (subs[0]->Receive()) received.fetch_add(1);
    }
  });
  std::vector<std::unique_ptr<TapSink>> sinks;
  std::vector<std::shared_ptr<Tap>> taps;
  for (int i = 0; i < kTaps; ++i) {
    sinks.push_back(std::make_unique<TapSink>(done));
    auto t = Tap::Open(stunturn::Endpoint::V4(0x7f000001, static_cast<std::uint16_t>(sinks.back()->port)));
    if (!t.ok()) return 5;
    taps.push_back(*t);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const double pps = kBitsPerSecond / (kPacket * 8);
  const long packets = static_cast<long>(pps * seconds);
  const auto gap = std::chrono::duration<double>(1.0 / pps);
  std::uint16_t seq = 1;
  // One paced round; the host's I/O thread CPU per received packet.
  auto round = [&]() -> double {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cpu0 = (*host)->media_port().IoCpuTime();
    const auto start = SteadyClock::now();
    for (long i = 0; i < packets; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(gap * (i + 1)));
      pub.SendRtp(Packet(seq++));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cpu1 = (*host)->media_port().IoCpuTime();
    return static_cast<double>((cpu1 - cpu0).count()) / static_cast<double>(packets);
  };

  std::printf("publisher: %ld packets of %zu B per round at %.0f packets/s; %d subscribers; %d taps\n", packets,
              kPacket, pps, kSubscribers, kTaps);
  std::printf("| round | no taps, ns per packet | %d taps, ns per packet | ratio (taps / none) | ratio per packet sent |\n",
              kTaps);
  std::vector<double> ratios, sent_ratios;
  for (int r = 0; r < kRounds; ++r) {
    const double none = round();
    for (auto& t : taps) {
      if (!sfu.AttachTap("bench", tracks[0].key, t)) return 6;
    }
    const long tapped_before = sinks[0]->received.load();
    const double tapped = round();
    std::vector<TapInput> detach;
    for (auto& t : taps) detach.push_back({.info = tracks[0], .conn = t});
    sfu.DetachTapsFor("bench", detach);
    const long tapped_got = sinks[0]->received.load() - tapped_before;
    ratios.push_back(tapped / none);
    const double per_sent = (tapped / (kSubscribers + kTaps)) / (none / kSubscribers);
    sent_ratios.push_back(per_sent);
    std::printf("| %d | %.0f | %.0f | %.2fx | %.2fx |   (tap 0 received %ld of %ld)\n", r + 1, none, tapped,
                tapped / none, per_sent, tapped_got, packets);
  }
  done.store(true);
  counter.join();
  sinks.clear();
  std::sort(ratios.begin(), ratios.end());
  std::sort(sent_ratios.begin(), sent_ratios.end());
  std::printf("median ratio per received packet: %.2fx, per packet sent: %.2fx; subscriber 0 received %ld packets\n",
              ratios[ratios.size() / 2], sent_ratios[sent_ratios.size() / 2], received.load());
  return 0;
}
