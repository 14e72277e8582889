// coturn's client utilities as outside peers of the server.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>
#include <string>

#include "stunturn/credentials.hpp"
#include "stunturn/server.hpp"

namespace stunturn {
namespace {

bool Installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `cmd` with a deadline; its exit status and what it printed.
int RunTool(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen(("timeout 30 " + cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (std::fgets(buf, sizeof(buf), p)) out += buf;
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CoturnClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("turnutils_uclient") || !Installed("turnutils_stunclient")) {
      GTEST_SKIP() << "coturn's client utilities are not installed (scripts/install-deps.sh installs them)";
    }
    // UDP and TCP on one port number: the kernel's free UDP port may be
    // taken for TCP by another program, so a few are tried.
    global::Result<int> udp = global::Error::New("no port tried");
    global::Result<int> tcp = global::Error::New("no port tried");
    for (int attempt = 0; attempt < 20; ++attempt) {
      udp = OpenUdp("127.0.0.1", 0);
      ASSERT_TRUE(udp.ok()) << udp.error().Text();
      port_ = BoundPort(*udp);
      tcp = OpenTcpListener("127.0.0.1", port_);
      if (tcp.ok()) break;
      ::close(*udp);
    }
    ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
    // A self-made certificate for the TLS listener on the next port.
    dir_ = ::testing::TempDir() + "stunturn-tls-" + std::to_string(::getpid());
    std::string out;
    ASSERT_EQ(RunTool("sh -c 'mkdir -p " + dir_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                          dir_ + "/key.pem -out " + dir_ + "/cert.pem'",
                      out),
              0)
        << out;
    auto tls = LoadTlsContext(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    auto tls_fd = OpenTcpListener("127.0.0.1", 0);
    ASSERT_TRUE(tls_fd.ok());
    tls_port_ = BoundPort(*tls_fd);
    ServerOptions o;
    o.udp_fd = *udp;
    o.tcp_fd = *tcp;
    o.tls_fd = *tls_fd;
    o.tls = *tls;
    // coturn's client takes a challenge with an empty realm for a refusal.
    o.realm = "turn.test";
    o.auth = [this](std::string_view user, std::string_view realm, const Endpoint&) {
      return RestKey(secret_, user, realm, clk::Default().Now());
    };
    o.relay = std::make_shared<RangedRelayGenerator>(RangedRelayGenerator::Options{
        .relay_ip = Endpoint::V4(0x7f000001, 0), .address = "127.0.0.1", .min = 42400, .max = 42440});
    o.peers.allow_loopback = true;
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Uclient(const std::string& flags, const Credentials& c, int port = 0) {
    return "turnutils_uclient " + flags + " -y -c -n 20 -l 170 -u '" + c.username + "' -w '" + c.credential +
           "' -p " + std::to_string(port ? port : port_) + " 127.0.0.1";
  }

  std::string secret_ = std::string(32, 'q');
  int port_ = 0;
  int tls_port_ = 0;
  std::string dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(CoturnClientTest, StunclientPrintsOurMappedAddress) {
  std::string out;
  ASSERT_EQ(RunTool("turnutils_stunclient -p " + std::to_string(port_) + " 127.0.0.1", out), 0) << out;
  // The client reads its own address back from our XOR-MAPPED-ADDRESS.
  const std::string want = "UDP reflexive addr: 127.0.0.1:";
  const std::size_t at = out.find(want);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atoi(out.c_str() + at + want.size()), 0) << out;
}

TEST_F(CoturnClientTest, UclientAllocatesAndGetsItsEchoOverUdpAndTcp) {
  const Credentials c = MintCredentials(secret_, "pk", std::chrono::hours(8), clk::Default().Now());
  for (const std::string flags : {"", "-t"}) {
    SCOPED_TRACE(flags);
    std::string out;
    EXPECT_EQ(RunTool(Uclient(flags, c), out), 0) << out;
    EXPECT_NE(out.find("Total lost packets 0"), std::string::npos) << out;
  }
  EXPECT_GT(server_->Stats().relayed_to_peers, 0u);
}

TEST_F(CoturnClientTest, UclientRelaysOverTls) {
  const Credentials c = MintCredentials(secret_, "pk", std::chrono::hours(8), clk::Default().Now());
  std::string out;
  EXPECT_EQ(RunTool(Uclient("-t -S", c, tls_port_), out), 0) << out;
  EXPECT_NE(out.find("Total lost packets 0"), std::string::npos) << out;
  // TLS below 1.2 is refused.
  EXPECT_NE(RunTool("sh -c 'openssl s_client -tls1_1 -connect 127.0.0.1:" + std::to_string(tls_port_) + " </dev/null'", out), 0)
      << out;
  EXPECT_EQ(RunTool("sh -c 'openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(tls_port_) + " </dev/null'", out), 0)
      << out;
}

TEST_F(CoturnClientTest, UclientIsRefusedWithExpiredOrWrongCredentials) {
  const clk::TimePoint now = clk::Default().Now();
  const Credentials expired = MintCredentials(secret_, "pk", std::chrono::seconds(-60), now);
  const Credentials wrong{MintCredentials(secret_, "pk", std::chrono::hours(1), now).username, "d3JvbmcK"};
  for (const Credentials& c : {expired, wrong}) {
    SCOPED_TRACE(c.username);
    const std::uint64_t refused = server_->Stats().refused_credentials;
    std::string out;
    EXPECT_NE(RunTool(Uclient("", c), out), 0) << out;
    EXPECT_NE(out.find("Cannot complete Allocation"), std::string::npos) << out;
    // The client's signed requests were answered 401.
    EXPECT_GT(server_->Stats().refused_credentials, refused);
  }
  EXPECT_EQ(server_->Stats().allocations, 0u);
}

}  // namespace
}  // namespace stunturn
