// The stream connection manager against the npm "ws" library as the
// upstream (tests/pluginmgr/ws_peer.js): the order of state changes, the
// peer's close frame and pings, transport pings and read deadlines,
// application heartbeats, failed dials, handshake headers, the message
// cap, the traffic dump and dialling through an HTTP CONNECT proxy with
// TLS checks kept.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_peer.hpp"

namespace {

using namespace std::chrono_literals;
using pluginmgr::ws::Manager;
using pluginmgr::ws::MessageHandler;
using nlohmann::json;
namespace pstats = pluginmgr::pstats;

// Records what a connection's handler hears. Waits are bounded so a broken
// build fails instead of hanging; no test relies on time passing in them.
struct Recorder : MessageHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;  // "state" or "state: error"
  std::vector<std::string> messages;
  std::vector<bool> binary;

  void OnMessage(const std::string&, std::string_view message, bool is_binary) override {
    {
      std::lock_guard lock(mu);
      messages.emplace_back(message);
      binary.push_back(is_binary);
    }
    cv.notify_all();
  }
  void OnStateChange(const std::string&, const std::string& state, const std::string& error) override {
    {
      std::lock_guard lock(mu);
      states.push_back(error.empty() ? state : state + ": " + error);
    }
    cv.notify_all();
  }
  bool WaitMessages(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  bool WaitState(const std::string& prefix) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      for (const auto& s : states) {
        if (s.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    return states;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
};

class WsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ok()) GTEST_SKIP() << peer_.why();
  }
  testsupport::WsPeer peer_;
};

TEST_F(WsManagerTest, PeerCloseFrameEndsWithReadErrorThenDisconnected) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  const auto open_before = pstats::LoadWSConnections();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/bye"), {}, h));
  ASSERT_TRUE(h->WaitState("disconnected"));
  EXPECT_EQ(h->States(), (std::vector<std::string>{"connecting", "connected", "error: read error: close 1000: bye",
                                                   "disconnected"}));
  // Gone from the manager: the ID is free and the gauge is back.
  EXPECT_EQ(m.Close("c1").Text(), "connection c1 not found");
  EXPECT_EQ(m.Send("c1", "x", false).Text(), "connection c1 not found");
  EXPECT_EQ(pstats::LoadWSConnections(), open_before);
}

TEST_F(WsManagerTest, CloseGivesOnlyDisconnectedAndTheGaugeFollows) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  const auto open_before = pstats::LoadWSConnections();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/echo"), {}, h));
  EXPECT_EQ(pstats::LoadWSConnections(), open_before + 1);
  auto again = m.Connect("c1", peer_.Url("/echo"), {}, std::make_shared<Recorder>());
  EXPECT_EQ(again.Text(), "connection c1 already exists");
  // The first connection is untouched by the refused one.
  ASSERT_FALSE(m.Send("c1", "still here", false));
  ASSERT_TRUE(h->WaitMessages(1));
  EXPECT_EQ(h->Messages()[0], "still here");

  ASSERT_FALSE(m.Close("c1"));
  EXPECT_EQ(h->States(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(m.Close("c1").Text(), "connection c1 not found");
  EXPECT_EQ(pstats::LoadWSConnections(), open_before);
}

TEST_F(WsManagerTest, PeerPingsAreAnsweredWithPongs) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/ping"), {}, h));
  ASSERT_TRUE(h->WaitMessages(1));
  EXPECT_EQ(h->Messages()[0], "pong:hi");
}

TEST_F(WsManagerTest, TransportPingsComeAtTheSetInterval) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  // Set before the connection exists: kept until Connect.
  ASSERT_FALSE(m.SetTransportPing("c1", 100ms));
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/watch"), {}, h));
  ASSERT_TRUE(h->WaitMessages(4));
  // The peer reports when each ping arrived, in ms since the connection
  // opened.
  std::vector<int> at;
  for (const auto& msg : h->Messages()) at.push_back(std::stoi(msg.substr(5)));
  // A timer never fires early, so each gap is at least about one interval;
  // a loaded machine may only make gaps longer, so the upper bound is loose:
  // it shows that pings repeat (no interval set means none at all).
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i] - at[i - 1], 50);
  }
  EXPECT_LE(at[3] - at[0], 30000);
  EXPECT_GE(at[0], 50);  // the first one after one interval, not at once
}

TEST_F(WsManagerTest, SilencePastTwiceThePingIntervalEndsTheConnection) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  // /mute answers no pings, so only data moves the deadline.
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/mute"), {}, h));
  ASSERT_FALSE(m.SetTransportPing("c1", 100ms));
  // Timed from before the send: the echo arrives after it and moves the
  // deadline to 200 ms past its arrival, while a waiter woken late by a
  // loaded machine would start a clock after the echo too late.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_FALSE(m.Send("c1", "hello", false));
  ASSERT_TRUE(h->WaitMessages(1));
  ASSERT_TRUE(h->WaitState("disconnected"));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, 200ms);  // the deadline was 200 ms after the echo
  EXPECT_LT(waited, 5s);     // and not the 60-second default
  EXPECT_EQ(h->States(), (std::vector<std::string>{"connecting", "connected", "error: read error: i/o timeout",
                                                   "disconnected"}));
}

TEST_F(WsManagerTest, ApplicationHeartbeatSendsTheOneFieldObject) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  ASSERT_FALSE(m.SetAppHeartbeat(
      "c1", {.MatchJSONField = "op", .PingValue = "ping", .PongValue = "pong", .ClientPingInterval = 100ms}));
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/echo"), {}, h));
  ASSERT_TRUE(h->WaitMessages(2));
  EXPECT_EQ(h->Messages()[0], R"({"op":"ping"})");
  EXPECT_EQ(h->Messages()[1], R"({"op":"ping"})");
}

TEST_F(WsManagerTest, FailedDialGivesConnectingAndErrorAndFreesTheID) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  const testsupport::RefusingLoopbackPort refusing;
  const int closed_port = refusing.Port();
  auto err = m.Connect("c1", "ws://127.0.0.1:" + std::to_string(closed_port) + "/", {}, h);
  ASSERT_TRUE(err);
  EXPECT_EQ(h->States(), (std::vector<std::string>{"connecting", "error: failed to connect: " + err.Text()}));
  auto h2 = std::make_shared<Recorder>();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/echo"), {}, h2));
  EXPECT_EQ(h2->States(), (std::vector<std::string>{"connecting", "connected"}));
  // The first handler hears nothing more.
  ASSERT_FALSE(m.Close("c1"));
  EXPECT_EQ(h->States().size(), 2u);
}

TEST_F(WsManagerTest, SendWhileDiallingIsNotEstablished) {
  Manager m({.handshake_timeout = 300ms});
  testsupport::LoopbackListener silent;  // accepts nothing: the handshake hangs
  auto h = std::make_shared<Recorder>();
  global::Error dial;
  std::thread t([&] { dial = m.Connect("c1", "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/", {}, h); });
  ASSERT_TRUE(h->WaitState("connecting"));
  EXPECT_EQ(m.Send("c1", "x", false).Text(), "connection c1 not established");
  EXPECT_EQ(m.SendControlPing("c1", "", 1s).Text(), "connection c1 not established");
  t.join();
  EXPECT_TRUE(dial);
  EXPECT_EQ(h->States().back().substr(0, 26), "error: failed to connect: ");
}

TEST_F(WsManagerTest, HandshakeHeadersAreCanonicalAndEmptyNamesSkipped) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/headers"), {{"x-api-key", "k1"}, {"", "nameless"}, {"ACCEPT-language", "de"}},
                         h));
  ASSERT_TRUE(h->WaitMessages(1));
  const json raw = json::parse(h->Messages()[0]);
  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) got[raw[i]] = raw[i + 1];
  EXPECT_EQ(got["X-Api-Key"], "k1");
  EXPECT_EQ(got["Accept-Language"], "de");
  for (const auto& [k, v] : got) EXPECT_NE(v, "nameless") << k;
}

TEST_F(WsManagerTest, MessageOverTheCapEndsTheConnection) {
  Manager m;
  auto h = std::make_shared<Recorder>();
  ASSERT_FALSE(m.Connect("c1", peer_.Url("/big"), {}, h));
  ASSERT_TRUE(h->WaitState("disconnected"));
  EXPECT_EQ(h->States(), (std::vector<std::string>{"connecting", "connected", "error: read error: message too big",
                                                   "disconnected"}));
  EXPECT_TRUE(h->Messages().empty());
}

TEST_F(WsManagerTest, DumpRecordsFramesByType) {
  Manager m;
  std::mutex mu;
  std::vector<json> lines;
  m.SetDumper(std::make_shared<pluginmgr::ws::WSDumper>([&](std::string_view line) {
    ASSERT_TRUE(line.ends_with("\n"));
    std::lock_guard lock(mu);
    lines.push_back(json::parse(line));
  }));
  auto h = std::make_shared<Recorder>();
  const std::string url = peer_.Url("/echo");
  ASSERT_FALSE(m.Connect("c1", url, {}, h));
  ASSERT_FALSE(m.Send("c1", "bin0", false));    // answered with binary "a\0b"
  ASSERT_FALSE(m.Send("c1", "binabc", false));  // answered with binary "abc"
  ASSERT_FALSE(m.Send("c1", "ping:", false));   // answered with an empty ping
  ASSERT_FALSE(m.SendControlPing("c1", "", 0s));
  ASSERT_FALSE(m.Send("c1", "emit:done", false));
  ASSERT_TRUE(h->WaitMessages(3));
  {
    std::lock_guard hl(h->mu);
    EXPECT_EQ(h->binary, (std::vector<bool>{true, true, false}));
  }
  ASSERT_FALSE(m.Close("c1"));

  std::lock_guard lock(mu);
  auto find = [&](const std::string& dir, const std::string& type, int nth = 0) -> json {
    for (const auto& l : lines) {
      if (l["direction"] == dir && l["frameType"] == type && nth-- == 0) return l;
    }
    return nullptr;
  };
  const json out_text = find("out", "text");
  ASSERT_TRUE(out_text.is_object());
  EXPECT_EQ(out_text["text"], "bin0");
  EXPECT_EQ(out_text["bytes"], 4);
  EXPECT_EQ(out_text["connectionId"], "c1");
  EXPECT_EQ(out_text["url"], url);
  EXPECT_TRUE(global::ParseRFC3339(out_text["ts"].get<std::string>()).ok()) << out_text["ts"];

  const json zero = find("in", "binary", 0);
  ASSERT_TRUE(zero.is_object());
  EXPECT_EQ(zero["binaryBase64"], "YQBi");
  EXPECT_EQ(zero["bytes"], 3);
  EXPECT_FALSE(zero.contains("text"));
  const json letters = find("in", "binary", 1);
  ASSERT_TRUE(letters.is_object());
  EXPECT_EQ(letters["text"], "abc");
  EXPECT_FALSE(letters.contains("binaryBase64"));

  for (const auto& dir : {"in", "out"}) {
    SCOPED_TRACE(dir);
    const json ping = find(dir, "ping");
    ASSERT_TRUE(ping.is_object());
    EXPECT_EQ(ping["bytes"], 0);
    EXPECT_FALSE(ping.contains("text"));
    EXPECT_FALSE(ping.contains("binaryBase64"));
  }
  EXPECT_TRUE(find("out", "pong").is_object());
  // Keys in their fixed order.
  const std::string raw = pluginmgr::ws::WSDumper::Record("in", "c1", "", 2, std::string("a\0b", 3));
  EXPECT_NE(raw.find(R"("connectionId":"c1","direction":"in","frameType":"binary","bytes":3,"binaryBase64":"YQBi"})"),
            std::string::npos)
      << raw;
  // A key in the query string is masked in the URL and in the connection ID
  // that carries it; the rest of the address stays readable.
  const json keyed = json::parse(pluginmgr::ws::WSDumper::Record(
      "out", "plugin_7_wss://h/ws?listenKey=abc123&symbol=BTC", "wss://h/ws?listenKey=abc123&symbol=BTC", 1, "x"));
  EXPECT_EQ(keyed["url"], "wss://h/ws?listenKey=********&symbol=BTC");
  EXPECT_EQ(keyed["connectionId"], "plugin_7_wss://h/ws?listenKey=********&symbol=BTC");
}

TEST(WsDumperFile, IsCreatedOwnerOnlyAndAppended) {
  testsupport::TempDir dir;
  const auto path = std::filesystem::path(dir.Path()) / "ws-dump.jsonl";
  {
    auto d = pluginmgr::ws::WSDumper::OpenFile(path);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    (*d)->DumpIn("c1", "ws://h/", 1, "one");
  }
  ::chmod(path.c_str(), 0644);
  {
    auto d = pluginmgr::ws::WSDumper::OpenFile(path);
    ASSERT_TRUE(d.ok());
    (*d)->DumpOut("c1", "ws://h/", 1, "two");
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(json::parse(a)["text"], "one");
  EXPECT_EQ(json::parse(b)["text"], "two");
}

// A loopback HTTP proxy that answers CONNECT: it records each request line
// and tunnels to 127.0.0.1 on the requested port, whatever the host.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    // Wakes the blocked accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& t : pipes_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  void Serve() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(*client, boost::asio::buffer(&c, 1), ec)) {
        head += c;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      const auto colon = line.rfind(':');
      const auto space = line.find(' ', colon);
      const int port = std::stoi(line.substr(colon + 1, space - colon - 1));
      auto upstream = std::make_shared<tcp::socket>(ioc_);
      upstream->connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (ec) continue;
      boost::asio::write(*client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      auto pipe = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        char buf[16384];
        boost::system::error_code e;
        for (;;) {
          std::size_t n = from->read_some(boost::asio::buffer(buf), e);
          if (e || !boost::asio::write(*to, boost::asio::buffer(buf, n), e) || e) break;
        }
        to->shutdown(tcp::socket::shutdown_both, e);
      };
      pipes_.emplace_back(pipe, client, upstream);
      pipes_.emplace_back(pipe, upstream, client);
    }
  }
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> pipes_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets environment variables for one test and puts them back.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

TEST(WsManagerProxy, WssDialPassesThroughTheProxyWithHostNameChecks) {
  testsupport::TempDir dir;
  const std::string cert = (std::filesystem::path(dir.Path()) / "cert.pem").string(), key = (std::filesystem::path(dir.Path()) / "key.pem").string();
  auto gen = testsupport::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=stream.example.test",
                                   "-addext", "subjectAltName=DNS:stream.example.test", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.status, 0) << gen.out;
  testsupport::WsPeer peer(cert, key);
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  ASSERT_NE(peer.TlsPort(), 0);

  ConnectProxy proxy;
  ScopedEnv env;
  env.Set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  env.Set("HTTPS_PROXY", std::nullopt);
  env.Set("no_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);

  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  tls->load_verify_file(cert);
  tls->set_verify_mode(boost::asio::ssl::verify_peer);
  Manager m({.tls_context = tls});

  const std::string port = std::to_string(peer.TlsPort());
  auto h = std::make_shared<Recorder>();
  ASSERT_FALSE(m.Connect("c1", "wss://stream.example.test:" + port + "/echo", {}, h));
  ASSERT_FALSE(m.Send("c1", "through the tunnel", false));
  ASSERT_TRUE(h->WaitMessages(1));
  EXPECT_EQ(h->Messages()[0], "through the tunnel");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0], "CONNECT stream.example.test:" + port + " HTTP/1.1");

  // The same certificate under another name: the tunnel opens, TLS refuses.
  auto h2 = std::make_shared<Recorder>();
  auto err = m.Connect("c2", "wss://other.example.test:" + port + "/echo", {}, h2);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("TLS handshake"), std::string::npos) << err.Text();
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // no_proxy names the host: dialled directly, which fails here because
  // the name resolves nowhere.
  env.Set("no_proxy", "example.test");
  auto direct = m.Connect("c3", "wss://stream.example.test:" + port + "/echo", {}, std::make_shared<Recorder>());
  EXPECT_TRUE(direct);
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

}  // namespace
