// One publisher's video forwarded by the conference host to 20
// subscribers on loopback, against a bare loop of the same work in the same
// run (SRTP unprotect once, re-stamp and protect per subscriber, one
// sendmmsg for all of them), paced alike. The publisher sends 1,200-byte
// packets at 2.5 Mbit/s; the figure is the CPU time per forwarded packet
// (the host's I/O thread, the bare loop's own thread).
//
//   build/bench/rtcmedia/rtcmedia_forward_bench [seconds]

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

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

constexpr int kSubscribers = 20;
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

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Connected {
  std::string answer;
};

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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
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
  // The first packet publishes the layer; each subscriber then places it.
  for (int i = 0; i < 100 && sfu.TrackInfos("bench").empty(); ++i) {
    pub.SendRtp(Packet(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (sfu.TrackInfos("bench").empty()) return 4;
  for (int i = 0; i < kSubscribers; ++i) {
    Signal(sfu, "sub" + std::to_string(i), *subs[i], "us" + std::to_string(i), kReceiving);
  }

  // Subscriber 0 counts what arrives.
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  subs[0]->SetTimeout(std::chrono::milliseconds(100));
  std::thread counter([&] {
    while (!done.load()) {
      if (subs[0]->Receive()) received.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  received.store(0);

  const double pps = kBitsPerSecond / (kPacket * 8);
  const long packets = static_cast<long>(pps * seconds);
  const auto gap = std::chrono::duration<double>(1.0 / pps);
  const auto cpu0 = (*host)->media_port().IoCpuTime();
  const auto start = SteadyClock::now();
  for (long i = 0; i < packets; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(gap * (i + 1)));
    pub.SendRtp(Packet(static_cast<std::uint16_t>(i + 1)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cpu1 = (*host)->media_port().IoCpuTime();
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done.store(true);
  counter.join();
  const long got = received.load();
  const double sfu_ns = static_cast<double>((cpu1 - cpu0).count()) / (static_cast<double>(packets) * kSubscribers);

  // The bare loop: the same packets, keyed contexts of its own.
  std::string key(30, '\x11');
  auto pub_out = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, {key}, false).value();
  auto in = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, {key}, true).value();
  std::vector<std::unique_ptr<SrtpContext>> outs;
  for (int i = 0; i < kSubscribers; ++i) {
    outs.push_back(SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, {std::string(30, static_cast<char>(i + 1))}, false).value());
  }
  std::vector<Bytes> wire;
  for (long i = 0; i < packets; ++i) {
    Bytes b = Packet(static_cast<std::uint16_t>(i + 1));
    b.resize(kPacket + kSrtpTrailer + 4);
    auto n = pub_out->ProtectRtp(b.data(), kPacket, b.size());
    b.resize(*n);
    wire.push_back(std::move(b));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<sockaddr_storage> to(kSubscribers);
  std::vector<socklen_t> to_len(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i) to_len[i] = subs[i]->Local().ToSockaddr(to[i]);
  std::vector<std::array<std::uint8_t, 1500 + kSrtpTrailer + 4>> bufs(kSubscribers);
  std::vector<mmsghdr> msgs(kSubscribers);
  std::vector<iovec> iovs(kSubscribers);
  std::array<std::uint8_t, 1500 + kSrtpTrailer + 4> clear{};
  // Paced as the publisher was, so both meet each packet alike (caches,
  // wake-ups).
  const double bare0 = ThreadCpuNs();
  const auto bare_start = SteadyClock::now();
  long k = 0;
  for (const auto& w : wire) {
    std::this_thread::sleep_until(bare_start + std::chrono::duration_cast<SteadyClock::duration>(gap * (++k)));
    std::memcpy(clear.data(), w.data(), w.size());
    auto n = in->UnprotectRtp(clear.data(), w.size());
    if (!n.ok()) return 5;
    for (int i = 0; i < kSubscribers; ++i) {
      std::memcpy(bufs[i].data(), clear.data(), *n);
      StampRtp({bufs[i].data(), *n}, 96, static_cast<std::uint16_t>(bufs[i][3]), 0, 0x1000 + i);
      auto m = outs[i]->ProtectRtp(bufs[i].data(), *n, bufs[i].size());
      iovs[i] = {bufs[i].data(), *m};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = to_len[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd, msgs.data(), kSubscribers, MSG_DONTWAIT);
  }
  const double bare_ns = (ThreadCpuNs() - bare0) / (static_cast<double>(packets) * kSubscribers);

  std::printf("publisher: %ld packets of %zu B at %.0f packets/s (%.1f Mbit/s) over %.1f s; %d subscribers\n", packets,
              kPacket, pps, kBitsPerSecond / 1e6, wall, kSubscribers);
  std::printf("forwarded packets/s: %.0f (subscriber 0 received %ld of %ld)\n",
              static_cast<double>(got) * kSubscribers / wall, got, packets);
  std::printf("CPU per forwarded packet: conference host %.0f ns, bare loop %.0f ns, ratio bare/host %.2fx\n", sfu_ns,
              bare_ns, bare_ns / sfu_ns);
  std::printf("forwarding capacity of one I/O thread: %.0f packets/s (bare loop %.0f)\n", 1e9 / sfu_ns, 1e9 / bare_ns);
  return 0;
}
