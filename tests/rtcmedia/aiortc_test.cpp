// The conference host against aiortc (Debian's python3-aiortc), a WebRTC
// stack of its own: full ICE against the host's ICE-lite, its DTLS client
// and SRTP, its SDP. One aiortc peer publishes a video track, a second one
// subscribes and decodes the forwarded frames.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "rtcmedia/host.hpp"
#include "support/wait_until.hpp"

namespace rtcmedia {
namespace {

// A child process spoken to line by line over its standard input and output.
class LinePeer {
 public:
  LinePeer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (!::getenv("RTCMEDIA_PEER_STDERR")) ::dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~LinePeer() {
    if (to_ >= 0) ::close(to_);
    if (from_) ::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::optional<nlohmann::json> ReadJson() {
    if (!from_) return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) return std::nullopt;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  void WriteJson(const nlohmann::json& j) {
    const std::string s = j.dump() + "\n";
    (void)!::write(to_, s.data(), s.size());
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
};

std::string Script() { return std::string(TERMINAL_RTCMEDIA_TEST_DIR) + "/aiortc_peer.py"; }

bool HaveAiortc() {
  return std::filesystem::exists("/usr/lib/python3/dist-packages/aiortc");
}

// Offers the peer's SDP to the host as `member` and hands the answer back.
bool Negotiate(ConferenceServer& sfu, LinePeer& peer, const std::string& member) {
  auto offer = peer.ReadJson();
  if (!offer) return false;
  std::string answer;
  const auto code = sfu.HandleSignal(
      "call", member, {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}}}},
      [&](const nlohmann::json& j) {
        if (j.value("type", "") == "answer") answer = j["sdp"]["sdp"];
      });
  if (!code.empty() || answer.empty()) return false;
  peer.WriteJson({{"sdp", answer}});
  return true;
}

TEST(RtcMediaAiortc, APublishersVideoIsDecodedByASubscriber) {
  if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
  auto host = ConferenceHost::Start({.port = 0, .candidate_ips = LocalAddresses(), .bind_address = "0.0.0.0"},
                                    clk::Default());
  ASSERT_TRUE(host.ok());
  ConferenceServer& sfu = (*host)->server();

  LinePeer pub({"/usr/bin/python3", Script(), "publish", "12"});
  ASSERT_TRUE(Negotiate(sfu, pub, "pub"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !sfu.TrackInfos("call").empty(); }, std::chrono::seconds(15)));
  const auto infos = sfu.TrackInfos("call");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].publisher, "pub");
  EXPECT_EQ(infos[0].mime_type.substr(0, 6), "video/");

  LinePeer sub({"/usr/bin/python3", Script(), "subscribe", "5"});
  ASSERT_TRUE(Negotiate(sfu, sub, "sub"));
  auto result = sub.ReadJson();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["state"], "connected");
  EXPECT_GT((*result)["frames"].get<int>(), 20) << result->dump();
}

}  // namespace
}  // namespace rtcmedia
