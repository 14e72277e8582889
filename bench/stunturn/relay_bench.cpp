// The embedded TURN server against coturn's turnserver in the same run:
// relayed ChannelData packets of 1,200 bytes per second through one
// allocation between two local UDP peers, and STUN binding answers per
// second, both to a client in this process and to turnutils_stunclient
// started in a loop. coturn is started here on its own ports, without a
// database, with the same REST secret.
//
//   build/bench/stunturn/stunturn_relay_bench [seconds per measurement]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "stunturn/credentials.hpp"
#include "stunturn/server.hpp"
#include "stunturn/turn_client.hpp"

namespace {

using namespace stunturn;
using stunturn::testing::Request;
using stunturn::testing::TestSocket;
using stunturn::testing::TurnSession;
using Clock = std::chrono::steady_clock;

const std::string kSecret = "bench-rest-secret-0123456789abcdef";

// Packets the peer received per second while the client sent ChannelData
// as fast as it could for `seconds`; -1 when the relay could not be set up.
double RelayRate(std::uint16_t port, double seconds) {
  TestSocket client;
  TestSocket peer;
  TurnSession s(client, port, MintCredentials(kSecret, "bench", std::chrono::hours(1), clk::Default().Now()));
  auto a = s.Allocate();
  if (testing::ErrorOf(a) != 0) {
    std::fprintf(stderr, "allocate on %d: %d\n", port, testing::ErrorOf(a));
    return -1;
  }
  Message bind = Request(method::kChannelBind);
  bind.AddU32(attr::kChannelNumber, 0x4000u << 16);
  bind.AddAddress(attr::kXorPeerAddress, peer.Local());
  if (int code = testing::ErrorOf(s.Signed(bind)); code != 0) {
    std::fprintf(stderr, "channel bind on %d: %d\n", port, code);
    return -1;
  }
  const std::string packet = EncodeChannelData(0x4000, std::string(1200, 'm'), false);
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::thread counter([&] {
    while (!done.load()) {
      if (peer.Receive(100)) received.fetch_add(1);
    }
  });
  // Warm up, then count from zero.
  for (int i = 0; i < 1000; ++i) client.SendTo(packet, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  received.store(0);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    for (int i = 0; i < 64; ++i) client.SendTo(packet, port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count() - 0.2;
  const long got = received.load();
  done.store(true);
  counter.join();
  return static_cast<double>(got) / elapsed;
}

// Binding round trips per second from one client in this process.
double BindingRate(std::uint16_t port, double seconds) {
  TestSocket client;
  long answers = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (client.Ask(Request(method::kBinding), port)) ++answers;
  }
  return static_cast<double>(answers) / std::chrono::duration<double>(Clock::now() - start).count();
}

// turnutils_stunclient runs per second, each one binding answered.
double StunclientRate(std::uint16_t port, int runs) {
  const std::string cmd = "turnutils_stunclient -p " + std::to_string(port) + " 127.0.0.1 2>&1 | grep -q 'reflexive addr'";
  int ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) ok += std::system(cmd.c_str()) == 0 ? 1 : 0;
  return static_cast<double>(ok) / std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t StartCoturn(int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string listen = "--listening-port=" + std::to_string(port);
    const std::string secret = "--static-auth-secret=" + kSecret;
    ::execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", listen.c_str(),
             "--min-port=42760", "--max-port=42799", "--use-auth-secret", secret.c_str(), "--realm=bench",
             "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--log-file=/dev/null",
             "--no-stdout-log", "--simple-log", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto udp = OpenUdp("127.0.0.1", 0);
  if (!udp.ok()) return 1;
  const auto ours = static_cast<std::uint16_t>(BoundPort(*udp));
  ServerOptions o;
  o.udp_fd = *udp;
  o.auth = [](std::string_view user, std::string_view realm, const Endpoint&) {
    return RestKey(kSecret, user, realm, clk::Default().Now());
  };
  o.relay = std::make_shared<RangedRelayGenerator>(RangedRelayGenerator::Options{
      .relay_ip = Endpoint::V4(0x7f000001, 0), .address = "127.0.0.1", .min = 42700, .max = 42740});
  o.peers.allow_loopback = true;
  o.limits.requests_per_second = 1'000'000;
  auto server = Server::Start(std::move(o));
  if (!server.ok()) return 1;

  auto probe = OpenUdp("127.0.0.1", 0);
  const auto theirs = static_cast<std::uint16_t>(BoundPort(*probe));
  ::close(*probe);
  const pid_t coturn = StartCoturn(theirs);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double relay_ours = RelayRate(ours, seconds), relay_theirs = RelayRate(theirs, seconds);
  const double bind_ours = BindingRate(ours, seconds), bind_theirs = BindingRate(theirs, seconds);
  const double cli_ours = StunclientRate(ours, 100), cli_theirs = StunclientRate(theirs, 100);
  ::kill(coturn, SIGTERM);
  ::waitpid(coturn, nullptr, 0);
  (*server)->Close();

  std::printf("| measurement | embedded | coturn turnserver | ratio |\n|---|---:|---:|---:|\n");
  auto row = [](const char* name, double a, double b) {
    std::printf("| %s | %.0f | %.0f | %.2fx |\n", name, a, b, b > 0 ? a / b : 0.0);
  };
  row("ChannelData 1,200 B relayed, packets/s", relay_ours, relay_theirs);
  row("binding answers/s, one client in process", bind_ours, bind_theirs);
  row("binding answers/s, turnutils_stunclient in a loop", cli_ours, cli_theirs);
  return relay_ours > 0 && relay_theirs > 0 ? 0 : 2;
}
