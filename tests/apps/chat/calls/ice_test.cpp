// The calls' ICE servers: the public host and its address, the sealed TURN
// secret, the embedded server's start-up and degradation, and the ICE list
// with its minted credentials.

#include "apps/chat/calls/ice.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "apps/chat/chat.hpp"
#include "apps/chat/settings.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"
#include "support/threads_named.hpp"
#include "stunturn/turn_client.hpp"
#include "types/types.hpp"

namespace {

using namespace chat;

// A port whose UDP and TCP numbers (and TCP number + 1) are free now, for
// the one test of configured port numbers; the others take port 0 and read
// the ports the system picked from the runtime.
int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto udp = stunturn::OpenUdp("0.0.0.0", 0);
    if (!udp.ok()) continue;
    const int port = stunturn::BoundPort(*udp);
    auto tcp = stunturn::OpenTcpListener("0.0.0.0", port);
    auto tls = stunturn::OpenTcpListener("0.0.0.0", port + 1);
    ::close(*udp);
    if (tcp.ok()) ::close(*tcp);
    if (tls.ok()) ::close(*tls);
    if (tcp.ok() && tls.ok()) return port;
  }
  return 0;
}

int Mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class CallIceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("call-ice-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
    Chat().EnsureSettings(CallSettings());
    // The core settings the ICE server reads, as their packages declare them.
    std::vector<conf::Setting> core;
    for (auto [key, type, def] : {std::tuple{"letsencrypt.domains", conf::kTypeString, json::Value("")},
                                  std::tuple{"ddns.isActive", conf::kTypeBool, json::Value(false)},
                                  std::tuple{"ddns.hostname", conf::kTypeString, json::Value("")},
                                  std::tuple{"tls.enabled", conf::kTypeBool, json::Value(false)},
                                  std::tuple{"tls.certFile", conf::kTypeString, json::Value("")},
                                  std::tuple{"tls.keyFile", conf::kTypeString, json::Value("")}}) {
      conf::Setting d = conf::Define(key, type, def);
      d.Label = key;
      core.push_back(std::move(d));
    }
    Core().EnsureSettings(core);
    ASSERT_FALSE(Chat().Set(0, kStunServers, std::string("stun:a.example:3478, ,stun:b.example:19302")));
    ASSERT_FALSE(Chat().Set(0, kTurnRelayPortMin, 42500));
    ASSERT_FALSE(Chat().Set(0, kTurnRelayPortMax, 42540));
  }
  void TearDown() override {
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }

  conf::Config& Chat() { return conf::Instance(kAppID); }
  conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  std::filesystem::path SecretFile() const { return dir_.Path() / std::filesystem::path("brimel_chat") / kTurnSecretFile; }

  CallIceServer::Inputs Inputs() {
    return {.chat = &Chat(), .core = &Core(), .ddns_domain = "dyn.example", .secret_file = SecretFile(),
            .sealer = sealer_, .allow_loopback_peers = true, .system_ports = system_ports_};
  }

  // Whether the listeners take ports the system picks (several in one
  // test) or the port settings.
  bool system_ports_ = true;

  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  enc::EncryptorPtr sealer_ = conftest::SystemKey("turn-secret-test");
};

std::string Listening(const CallIceRuntime& rt) {
  const std::string at = rt.listen_host + ":" + std::to_string(rt.udp_port);
  if (!rt.turn_running) return "Calls: STUN listening on udp " + at + " (port ";
  return "Calls: TURN listening on udp " + at + ", tcp " + std::to_string(rt.tcp_port) + ", tls " +
         std::to_string(rt.tls_port) + ", relay ports 42500-42540, public host " + rt.public_host +
         " (port chat.calls.turnPort, relay ports chat.calls.turnRelayPortMin and chat.calls.turnRelayPortMax, "
         "address chat.calls.listenAddress, off with chat.calls.turnEnabled)";
}

TEST(CallListenHost, IsTheSettingsAddressElseTheInterfaceOfTheServersOwn) {
  struct Case {
    const char* setting;
    const char* server;
    const char* want;
  };
  const Case cases[] = {
      {"", "192.0.2.7:443", "192.0.2.7"},
      {"", ":8080", "0.0.0.0"},
      {"", "0.0.0.0:8080", "0.0.0.0"},
      {"", "[::]:8080", "0.0.0.0"},
      // Browsers offer no loopback candidate: a loopback server's calls
      // would reach nothing on loopback alone.
      {"", "127.0.0.1:8080", "0.0.0.0"},
      {"", "127.0.0.2:8080", "0.0.0.0"},
      {"", "[::1]:8080", "0.0.0.0"},
      {"", "localhost:8080", "0.0.0.0"},
      {"", "no-such-host.invalid:8080", "0.0.0.0"},
      {"10.1.2.3", "127.0.0.1:8080", "10.1.2.3"},
      {" 10.1.2.3 ", ":8080", "10.1.2.3"},
      {"127.0.0.1", "192.0.2.7:443", "127.0.0.1"},
      {"not-an-address", "192.0.2.7:443", "192.0.2.7"},
      {"2001:db8::1", "192.0.2.7:443", "192.0.2.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallListenHost(c.setting, c.server), c.want) << c.setting << " / " << c.server;
}

TEST_F(CallIceTest, PublicHostComesFromTheCertificateDomainsThenDynamicDns) {
  struct Case {
    const char* name;
    std::string domains;
    bool ddns;
    std::string hostname;
    std::string want;
  };
  const Case cases[] = {
      {"first certificate domain, trimmed", " calls.example , other.example", true, "me", "calls.example"},
      {"dynamic DNS name", " ", true, "me", "me.dyn.example"},
      {"dynamic DNS off", "", false, "me", ""},
      {"dynamic DNS without a name", "", true, " ", ""},
      {"nothing", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", c.domains));
    ASSERT_FALSE(Core().SetBool(0, "ddns.isActive", c.ddns));
    ASSERT_FALSE(Core().SetString(0, "ddns.hostname", c.hostname));
    EXPECT_EQ(CallPublicHost(Core(), "dyn.example"), c.want);
  }
}

TEST_F(CallIceTest, PublicIPIsTheLiteralOrTheFirstIPv4OfTheName) {
  EXPECT_EQ(ResolvePublicIP("203.0.113.9")->V4Address(), 0xcb007109u);
  auto v6 = ResolvePublicIP("2001:db8::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->v6);
  auto local = ResolvePublicIP("localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->v6);
  EXPECT_EQ(local->V4Address(), 0x7f000001u);
  EXPECT_FALSE(ResolvePublicIP("no-such-host.invalid").has_value());
  EXPECT_FALSE(ResolvePublicIP("").has_value());
}

TEST_F(CallIceTest, TheSecretIsSealedKeptAndReplacedWhenItNoLongerOpens) {
  auto first = LoadOrCreateTurnSecret(SecretFile(), *sealer_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(Mode(SecretFile()), 0600);
  EXPECT_EQ(Mode(SecretFile().parent_path()), 0700);
  std::ifstream in(SecretFile());
  std::string sealed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sealed.find(*first), std::string::npos);  // never in the clear
  EXPECT_EQ(*sealer_->Decrypt(sealed), *first);

  auto again = LoadOrCreateTurnSecret(SecretFile(), *sealer_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // Sealed under another system key: replaced.
  auto other = LoadOrCreateTurnSecret(SecretFile(), *conftest::SystemKey("another-instance"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  // Broken and empty files: replaced too.
  for (const std::string& junk : {std::string("not sealed at all"), std::string(), *sealer_->Encrypt("")}) {
    std::ofstream(SecretFile(), std::ios::trunc) << junk;
    auto fresh = LoadOrCreateTurnSecret(SecretFile(), *sealer_);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->size(), 32u);
    EXPECT_EQ(*LoadOrCreateTurnSecret(SecretFile(), *sealer_), *fresh);
  }
}

TEST_F(CallIceTest, RotationReSealsTheSecretUnderTheNewKey) {
  auto secret = LoadOrCreateTurnSecret(SecretFile(), *sealer_);
  ASSERT_TRUE(secret.ok());
  const enc::EncryptorPtr next = conftest::SystemKey("next-master");
  ASSERT_FALSE(RotateTurnSecret(SecretFile(), *sealer_, *next));
  EXPECT_EQ(*LoadOrCreateTurnSecret(SecretFile(), *next), *secret);
  EXPECT_EQ(Mode(SecretFile()), 0600);
  // A missing file is no error.
  std::filesystem::remove(SecretFile());
  EXPECT_FALSE(RotateTurnSecret(SecretFile(), *sealer_, *next));
  EXPECT_FALSE(std::filesystem::exists(SecretFile()));
}

TEST_F(CallIceTest, StartUpDegradesWithALogLineForEachMissingPiece) {
  struct Case {
    const char* name;
    bool turn, stun;
    std::string domains;
    bool take_udp;
    bool runtime, turn_running;
    logging::Level level;
    std::string line;  // empty: the listening line of the runtime, when one runs
  };
  const Case cases[] = {
      {"both switches off", false, false, "127.0.0.1", false, false, false, logging::Level::kInfo,
       "Calls: no STUN/TURN listener (chat.calls.turnEnabled and chat.calls.stunEnabled are off)"},
      {"no public host", true, false, "", false, true, false, logging::Level::kWarn,
       "Calls: TURN enabled but no public hostname configured (ddns/letsencrypt unset) — serving STUN only"},
      {"host does not resolve", true, false, "no-such-host.invalid", false, true, false, logging::Level::kWarn,
       "Calls: TURN enabled but \"no-such-host.invalid\" does not resolve to an IP — serving STUN only"},
      {"UDP port taken", true, false, "127.0.0.1", true, false, false, logging::Level::kWarn,
       "another instance or service already holds UDP 0.0.0.0:"},
      {"STUN only by choice", false, true, "127.0.0.1", false, true, false, logging::Level::kInfo, ""},
      {"TURN", true, false, "127.0.0.1", false, true, true, logging::Level::kInfo, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Chat().Set(0, kTurnEnabled, c.turn));
    ASSERT_FALSE(Chat().Set(0, kStunEnabled, c.stun));
    ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", c.domains));
    // Another socket holds the port the settings name; port 0 otherwise.
    int held = -1;
    int port = 0;
    if (c.take_udp) {
      auto taken = stunturn::OpenUdp("0.0.0.0", 0);
      ASSERT_TRUE(taken.ok());
      held = *taken;
      port = stunturn::BoundPort(held);
      ASSERT_FALSE(Chat().Set(0, kTurnPort, port));
      ASSERT_FALSE(Chat().Set(0, kStunPort, port));
    }
    system_ports_ = !c.take_udp;
    logging::Capture logs;
    {
      CallIceServer ice;
      ice.Start(Inputs());
      EXPECT_EQ(ice.Runtime() != nullptr, c.runtime);
      EXPECT_EQ(ice.Runtime() && ice.Runtime()->turn_running, c.turn_running);
      if (!c.line.empty()) {
        EXPECT_TRUE(logs.Contains(c.level, c.line + (c.take_udp ? std::to_string(port) : ""))) << logs.Text();
      }
      if (ice.Runtime()) {
        EXPECT_NE(ice.Runtime()->udp_port, 0);
        EXPECT_TRUE(logs.Contains(logging::Level::kInfo, Listening(*ice.Runtime()))) << logs.Text();
      } else {
        EXPECT_EQ(logs.Text().find("listening on udp"), std::string::npos);
        // No server threads were started.
        EXPECT_EQ(testsupport::ThreadsNamedOnceEnded("stun-"), 0);
      }
      // The ICE list: the two STUN URLs, plus the TURN entry only while it runs.
      const json::Value list = ice.IceServersFor("pk");
      ASSERT_EQ(list.size(), c.turn_running ? 3u : 2u) << list.dump();
      EXPECT_EQ(list[0]["urls"], "stun:a.example:3478");
      EXPECT_EQ(list[1]["urls"], "stun:b.example:19302");
    }
    if (held >= 0) ::close(held);
  }
}

// Port 0: the system picks the UDP, TCP and TLS ports, each its own, and the
// ICE list names the ones bound, so two instances on one machine never meet.
TEST_F(CallIceTest, PortZeroServesEachListenerOnAPortOfItsOwn) {
  ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", "127.0.0.1"));
  CallIceServer first, second;
  first.Start(Inputs());
  second.Start(Inputs());
  for (const CallIceServer* ice : {&first, &second}) {
    ASSERT_NE(ice->Runtime(), nullptr);
    ASSERT_TRUE(ice->Runtime()->turn_running);
    EXPECT_NE(ice->Runtime()->udp_port, 0);
    EXPECT_NE(ice->Runtime()->tcp_port, 0);
  }
  EXPECT_NE(first.Runtime()->udp_port, second.Runtime()->udp_port);
  EXPECT_NE(first.Runtime()->tcp_port, second.Runtime()->tcp_port);
  const CallIceRuntime& rt = *first.Runtime();
  const json::Value turn = first.IceServersFor("pk")[2];
  EXPECT_EQ(turn["urls"], json::Value::array({"turn:127.0.0.1:" + std::to_string(rt.udp_port) + "?transport=udp",
                                               "turn:127.0.0.1:" + std::to_string(rt.tcp_port) + "?transport=tcp"}));
  // Both ports answer a binding request.
  stunturn::testing::TestSocket udp;
  EXPECT_EQ(stunturn::testing::ErrorOf(udp.Ask(stunturn::testing::Request(stunturn::method::kBinding),
                                               static_cast<std::uint16_t>(rt.udp_port), {}, 30000)),
            0);
  stunturn::testing::TestSocket tcp(rt.tcp_port);
  EXPECT_EQ(stunturn::testing::ErrorOf(tcp.Ask(stunturn::testing::Request(stunturn::method::kBinding), 0, {}, 30000)),
            0);
}

TEST_F(CallIceTest, TheTurnEntryCarriesFreshCredentialsTheServerAccepts) {
  ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", "127.0.0.1"));
  // A broken secret file does not stop the relay: it is replaced.
  std::filesystem::create_directories(SecretFile().parent_path());
  std::ofstream(SecretFile()) << "broken";
  CallIceServer ice;
  ice.Start(Inputs());
  ASSERT_NE(ice.Runtime(), nullptr);
  ASSERT_TRUE(ice.Runtime()->turn_running);
  const int port = ice.Runtime()->udp_port;
  EXPECT_EQ(ice.Runtime()->tls_port, 0);
  const json::Value list = ice.IceServersFor("ed25519_alice");
  ASSERT_EQ(list.size(), 3u);
  const json::Value& turn = list[2];
  EXPECT_EQ(turn["urls"], json::Value::array({"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp",
                                               "turn:127.0.0.1:" + std::to_string(ice.Runtime()->tcp_port) +
                                                   "?transport=tcp"}));
  const std::string user = turn["username"];
  const std::string credential = turn["credential"];
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clk::Default().Now().time_since_epoch()).count();
  const std::string expiry = user.substr(0, user.find(':'));
  EXPECT_NEAR(std::stoll(expiry), now + 8 * 3600, 2);
  EXPECT_EQ(user.substr(user.find(':') + 1), "ed25519_alice");
  // The secret behind the credential is the sealed file's new one.
  std::ifstream in(SecretFile());
  const std::string sealed((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(sealer_->Decrypt(sealed).ok()) << sealed;
  const std::string secret = *sealer_->Decrypt(sealed);
  EXPECT_EQ(credential, stunturn::RestPassword(secret, user));
  EXPECT_EQ(ice.AuthKey(user, ice.Realm()), stunturn::LongTermKey(user, "127.0.0.1", credential));
  // Each list mints anew; an expired or foreign name is refused.
  EXPECT_NE(ice.IceServersFor("ed25519_bob")[2]["username"], turn["username"]);
  EXPECT_FALSE(ice.AuthKey(std::to_string(now - 1) + ":pk", ice.Realm()).has_value());
  EXPECT_FALSE(ice.AuthKey("pk", ice.Realm()).has_value());

  // coturn's client relays with these credentials, when it is installed.
  if (std::system("command -v turnutils_uclient >/dev/null 2>&1") == 0) {
    const std::string cmd = "timeout 30 turnutils_uclient -y -c -n 10 -l 170 -u '" + user + "' -w '" + credential +
                            "' -p " + std::to_string(port) + " 127.0.0.1 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_NE(out.find("Total lost packets 0"), std::string::npos) << out;
  }
  ice.Close();
  ice.Close();
  EXPECT_EQ(testsupport::ThreadsNamedOnceEnded("stun-"), 0) << "the server's threads have ended";
}

TEST_F(CallIceTest, WithTlsOnTheEntryListsThreeUrlsAndTheNextPort) {
  ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", "127.0.0.1"));
  const std::string cert = (std::filesystem::path(dir_.Path()) / "cert.pem").string();
  const std::string key = (std::filesystem::path(dir_.Path()) / "key.pem").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                         "/CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_FALSE(Core().SetBool(0, "tls.enabled", true));
  ASSERT_FALSE(Core().SetString(0, "tls.certFile", cert));
  ASSERT_FALSE(Core().SetString(0, "tls.keyFile", key));
  // Configured port numbers: TLS takes the next one.
  const int port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_FALSE(Chat().Set(0, kTurnPort, port));
  system_ports_ = false;
  {
    CallIceServer ice;
    ice.Start(Inputs());
    ASSERT_NE(ice.Runtime(), nullptr);
    EXPECT_EQ(ice.Runtime()->tls_port, port + 1);
    const json::Value turn = ice.IceServersFor("pk")[2];
    ASSERT_EQ(turn["urls"].size(), 3u);
    EXPECT_EQ(turn["urls"][2], "turns:127.0.0.1:" + std::to_string(port + 1) + "?transport=tcp");
  }
  // A certificate that does not load: no TLS listener, the rest runs.
  ASSERT_FALSE(Core().SetString(0, "tls.certFile", (std::filesystem::path(dir_.Path()) / "missing.pem").string()));
  logging::Capture logs;
  CallIceServer ice;
  ice.Start(Inputs());
  ASSERT_NE(ice.Runtime(), nullptr);
  EXPECT_EQ(ice.Runtime()->tls_port, 0);
  EXPECT_TRUE(ice.Runtime()->turn_running);
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "Calls: TURN/TLS cert load failed: ")) << logs.Text();
}

}  // namespace

namespace {

TEST_F(CallIceTest, TwoBrowsersConnectOnlyThroughTheRelayWithTheIceList) {
  if (std::system("command -v chromium >/dev/null 2>&1 && /usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_SKIP() << "chromium or python3-websockets is not installed (scripts/install-deps.sh installs both)";
  }
  ASSERT_FALSE(Core().SetString(0, "letsencrypt.domains", "127.0.0.1"));
  // A blank list (an empty one reads as the default).
  ASSERT_FALSE(Chat().Set(0, kStunServers, std::string(" ")));
  CallIceServer ice;
  ice.Start(Inputs());
  ASSERT_NE(ice.Runtime(), nullptr);
  ASSERT_TRUE(ice.Runtime()->turn_running);
  // Two browsers on a loaded machine can miss their connectivity checks'
  // timers; a pair that did not connect is started again, up to three times,
  // each time with credentials of a user of its own, so that the relays an
  // earlier attempt left count against no later one's share.
  std::string out;
  json::Value got;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const json::Value list = ice.IceServersFor("ed25519_alice" + std::to_string(attempt));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    std::string arg;
    for (char ch : list.dump()) arg += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    const std::string cmd =
        std::string("timeout 180 /usr/bin/python3 ") + CHAT_TEST_DIR + "/webrtc_relay.py '" + arg + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    char buf[4096];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    ASSERT_EQ(::pclose(p), 0) << out;
    got = json::Value::parse(out, nullptr, false);
    ASSERT_TRUE(got.is_object()) << out;
    if (got["a"]["state"] == "connected" && got["b"]["state"] == "connected") break;
  }
  for (const char* side : {"a", "b"}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(got[side]["state"], "connected") << out;
    EXPECT_EQ(got[side]["local"], "relay") << out;
    // Each side has relay candidates only, so the other's checks come from
    // its relay address; one that arrives before that candidate was handed
    // over is known as peer-reflexive.
    EXPECT_TRUE(got[side]["remote"] == "relay" || got[side]["remote"] == "prflx") << out;
    for (const json::Value& t : got[side]["localTypes"]) EXPECT_EQ(t, "relay") << out;
  }
  EXPECT_EQ(got["a"]["got"], "pong") << out;
  EXPECT_EQ(got["b"]["got"], "ping") << out;
}

}  // namespace
