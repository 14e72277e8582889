// Outside bots' webhooks: which targets pass, what one delivery does with
// redirects, refused hops and a peer that never answers, a receiver written
// with python3's standard library checking the signature, which bots a
// message reaches (on both databases), and the secret's part in a change of
// master secret.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "apps/chat/bots/webhooks.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "db/db_fixture.hpp"
#include "enc/enc.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace chat;
using namespace chat::bots;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

ChatMessage Message(std::string sender, std::string body = R"({"text":"gm"})") {
  ChatMessage m{.ID = 41,
                .ServerID = "srv",
                .ChannelID = "ch",
                .SenderPubkey = std::move(sender),
                .Seq = 7,
                .Kind = "text",
                .Body = std::move(body)};
  m.SentAt = global::Time::FromUnix(1767323045, 120000000);
  m.HostSeq = 12;
  return m;
}

ChatMember Bot(std::string url) {
  return ChatMember{.ServerID = "srv", .Pubkey = "ed25519_bot", .IsBot = true, .Handle = "b", .WebhookURL = url};
}

TEST(BotWebhookTargets, OnlyHttpToPublicAddressesPasses) {
  global::Installed<httpclient::AddressPolicyState> policy = httpclient::InstallAddressPolicy();
  struct Case {
    const char* url;
    std::string_view denied;
    bool admit_loopback = false;
  };
  const Case cases[] = {
      {"https://1.1.1.1/hook", ""},
      {"http://[2606:4700::1111]:8080/hook", ""},
      {"http://127.0.0.1:9/hook", kWebhookNotPublic},
      {"http://127.0.0.1:65000", kWebhookNotPublic},
      {"http://10.1.2.3/hook", kWebhookNotPublic},
      {"http://[::1]/hook", kWebhookNotPublic},
      {"http://[::ffff:10.1.2.3]/", kWebhookNotPublic},
      {"http://0.0.0.0/", kWebhookNotPublic},
      {"http://0.1.2.3/", kWebhookNotPublic},
      {"http://100.64.1.1/", kWebhookNotPublic},
      {"http://169.254.169.254/latest", kWebhookNotPublic},
      {"http://172.16.0.1/", kWebhookNotPublic},
      {"http://192.168.1.1/", kWebhookNotPublic},
      {"http://[fd00::1]/", kWebhookNotPublic},
      {"http://[fe80::1]/", kWebhookNotPublic},
      {"http://224.0.0.5/", kWebhookNotPublic},
      {"http://239.1.2.3/", kWebhookNotPublic},
      {"http://[ff05::1]/", kWebhookNotPublic},
      {"http://240.0.0.1/", kWebhookNotPublic},
      {"http://hook.localhost:8080/x", kWebhookNotPublic},
      {"http://user@10.1.2.3/", kWebhookNotPublic},
      {"ftp://1.1.1.1/hook", kWebhookInvalidURL},
      {"1.1.1.1/hook", kWebhookInvalidURL},
      {"http:///hook", kWebhookInvalidURL},
      {"http://[::1/hook", kWebhookInvalidURL},
      {"", kWebhookInvalidURL},
      {"http://no-such-host.invalid/hook", kWebhookUnresolvable},
      // The tests' override opens loopback and nothing else.
      {"http://127.0.0.1:9/hook", "", true},
      {"http://hook.localhost:8080/x", "", true},
      {"http://10.1.2.3/hook", kWebhookNotPublic, true},
      {"http://0.0.0.0/", kWebhookNotPublic, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebhookTargetDenied(c.url, c.admit_loopback), c.denied);
  }
  // The administrator's allow list opens a name the way it does for every
  // outbound client.
  policy = httpclient::InstallAddressPolicy(std::vector<std::string>{"hook.localhost"});
  EXPECT_EQ(WebhookTargetDenied("http://hook.localhost:8080/x"), "");
  EXPECT_EQ(WebhookTargetDenied("http://127.0.0.1:8080/x"), kWebhookNotPublic);
}

TEST(BotWebhookPayload, FieldsInOrderWithTheBodyAsJSON) {
  ChatMessage m = Message("ed25519_alice", R"({"text":"gm","mentions":["x"]})");
  EXPECT_EQ(BotWebhookPayload("srv", "ch", m).value(),
            R"({"serverId":"srv","channelId":"ch","messageId":41,"hostSeq":12,"seq":7,"kind":"text",)"
            R"("senderPubkey":"ed25519_alice","sentAt":"2026-01-02T03:04:05.12Z","body":{"mentions":["x"],"text":"gm"}})");
  m.HostSeq.reset();
  EXPECT_EQ(BotWebhookPayload("srv", "ch", m).value().find("hostSeq"), std::string::npos);
  for (const char* bad : {"", "not json", "{\"a\":"}) {
    m.Body = bad;
    EXPECT_FALSE(BotWebhookPayload("srv", "ch", m).ok()) << bad;
  }
}

// A listener that takes connections into its backlog and never reads or
// answers: a webhook target slower than any deadline.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Delivery with the override off: the peer is opened to the client by the
// administrator's allow list under its name alone, so every hop to another
// spelling of this machine is judged on its own.
TEST(BotWebhookDelivery, RedirectsRefusedHopsAndADeadline) {
  global::Installed<httpclient::AddressPolicyState> policy =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"hook.localhost"});
  LoopbackHTTPServer other([](const Request&) { return Reply{.status = 204, .reason = "No Content"}; });
  LoopbackHTTPServer peer([&](const Request& r) {
    auto to = [](std::string where) {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", std::move(where)}}};
    };
    if (r.target == "/r1") return to("/r2");
    if (r.target == "/r2") return to("/r3");
    if (r.target == "/r3") return to("/r4");
    if (r.target == "/one") return to("/ok");
    if (r.target == "/to-loopback") return to(other.URL() + "/ok");
    if (r.target == "/to-private") return to("http://10.1.2.3/ok");
    return Reply{.status = 204, .reason = "No Content"};
  });
  const std::string base = "http://hook.localhost:" + std::to_string(peer.Port());
  BotWebhooks hooks(AppWebhookEnv());
  const ChatMessage m = Message("ed25519_alice");
  const std::string secret(64, 'f');

  struct Case {
    const char* name;
    std::string url;
    int status;
    std::vector<std::string> targets;  // what the peer saw
    const global::Error* err = nullptr;
    std::string_view skipped;
  };
  const Case cases[] = {
      {"direct", base + "/ok", 204, {"/ok"}},
      {"one redirect", base + "/one", 204, {"/one", "/ok"}},
      {"three redirects", base + "/r1", 302, {"/r1", "/r2", "/r3"}},
      {"redirect to loopback", base + "/to-loopback", 0, {"/to-loopback"}, &kErrWebhookRedirectBlocked},
      {"redirect to private", base + "/to-private", 0, {"/to-private"}, &kErrWebhookRedirectBlocked},
      {"loopback literal", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/ok", 0, {}, nullptr,
       kWebhookNotPublic},
      {"ipv6 loopback", "http://[::1]:" + std::to_string(peer.Port()) + "/ok", 0, {}, nullptr, kWebhookNotPublic},
      {"private", "http://10.1.2.3/ok", 0, {}, nullptr, kWebhookNotPublic},
      {"not http", "ftp://hook.localhost/ok", 0, {}, nullptr, kWebhookInvalidURL},
      {"unresolvable", "http://no-such-host.invalid/ok", 0, {}, nullptr, kWebhookUnresolvable},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookOutcome out = hooks.Deliver("srv", "ch", m, Bot(c.url), secret);
    EXPECT_EQ(out.skipped, c.skipped);
    EXPECT_EQ(out.status, c.status);
    if (c.err != nullptr) {
      ASSERT_TRUE(out.err);
      EXPECT_TRUE(out.err.Is(*c.err)) << out.err.Text();
      EXPECT_NE(out.err.Text().find("webhook redirect to non-public target blocked"), std::string::npos);
    } else {
      EXPECT_FALSE(out.err) << out.err.Text();
    }
    std::vector<Request> got = peer.Requests();
    ASSERT_EQ(got.size(), seen + c.targets.size());
    for (std::size_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(got[seen + i].target, c.targets[i]);
    seen = got.size();
  }
  EXPECT_EQ(other.Accepted(), 0);

  // The first post carries the payload and its signature.
  const Request first = peer.Requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, BotWebhookPayload("srv", "ch", m).value());
  EXPECT_EQ(first.Header("X-Chat-Signature"), crypto::HmacSha256Hex(secret, first.body));
  hooks.Deliver("srv", "ch", m, Bot(base + "/unsigned"), "");
  EXPECT_EQ(peer.Requests().back().Header("X-Chat-Signature"), "");

  // A target that takes longer than the deadline fails the delivery with a
  // time-out, once.
  SilentListener slow;
  policy = httpclient::InstallAddressPolicy(std::vector<std::string>{"slow.localhost"});
  const auto start = std::chrono::steady_clock::now();
  WebhookOutcome late =
      hooks.Deliver("srv", "ch", m, Bot("http://slow.localhost:" + std::to_string(slow.Port()) + "/hook"), secret);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err.Is(global::errs::kTimeout)) << late.err.Text();
  EXPECT_EQ(late.status, 0);
  EXPECT_GE(took, kWebhookTimeout - std::chrono::milliseconds(50));
  EXPECT_LT(took, kWebhookTimeout + std::chrono::seconds(3));
}

// A receiver a bot author would write with python3's standard library
// accepts our signature and refuses a post signed with another secret.
TEST(BotWebhookDelivery, APythonReceiverVerifiesTheSignature) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  global::Installed<httpclient::AddressPolicyState> policy = httpclient::InstallAddressPolicy();
  const fs::path port_file = fs::temp_directory_path() / ("webhook-port-" + std::to_string(::getpid()));
  fs::remove(port_file);
  const std::string secret = crypto::HexEncode(std::string(32, '\x42'));
  testsupport::ProcessResult result;
  std::thread receiver([&] {
    result = testsupport::RunProcess(
        {kPython, (fs::path(CHAT_TEST_DIR) / "webhook_receiver.py").string(), port_file.string(), secret, "2"});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(port_file); }));
  std::string port;
  std::ifstream(port_file) >> port;
  fs::remove(port_file);

  BotWebhooks hooks(AppWebhookEnv());
  const ChatMember bot = Bot("http://127.0.0.1:" + port + "/hook");
  const ChatMessage m = Message("ed25519_alice", R"({"text":"über"})");
  // Without the override the receiver is not reachable at all.
  EXPECT_EQ(hooks.Deliver("srv", "ch", m, bot, secret).skipped, kWebhookNotPublic);
  hooks.SetAdmitLoopback(true);
  WebhookOutcome good = hooks.Deliver("srv", "ch", m, bot, secret);
  WebhookOutcome forged = hooks.Deliver("srv", "ch", m, bot, std::string(64, '0'));
  receiver.join();
  EXPECT_FALSE(good.err) << good.err.Text();
  EXPECT_EQ(good.status, 204);
  EXPECT_EQ(forged.status, 401);
  const std::string sha = crypto::Sha256Hex(BotWebhookPayload("srv", "ch", m).value());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "valid text " + sha + "\ninvalid");
}

class ChatBots : public dbtest::DialectTest {
 protected:
  static constexpr std::uint64_t kOwner = 7;

  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    old_secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = old_secret_}));
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    auto owner = CreateIdentityForUser(h_, kOwner, "owner");
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    ChatServer s{.ID = "srv", .Name = "srv", .OwnerPubkey = owner->PublicKey};
    ASSERT_FALSE(h_.Insert(s));
    ChatRole everyone{.ID = EveryoneRoleID("srv"), .ServerID = "srv", .Name = "@everyone",
                      .Permissions = perm::kEveryoneDefault, .IsEveryone = true};
    ChatRole blind{.ID = "role_blind", .ServerID = "srv", .Name = "blind", .Position = 2};
    ASSERT_FALSE(h_.Insert(everyone));
    ASSERT_FALSE(h_.Insert(blind));
    ChatChannel ch{.ID = "ch", .ServerID = "srv", .Name = "general"};
    ASSERT_FALSE(h_.Insert(ch));
    ChatPermissionOverride deny{.ServerID = "srv", .ChannelID = "ch", .RoleID = "role_blind",
                                .DenyBits = perm::kViewChannel};
    ASSERT_FALSE(h_.Insert(deny));
  }

  ChatMember AddBot(const std::string& pubkey, const std::string& url, const std::string& secret = "",
                    const std::vector<std::string>& roles = {}) {
    ChatMember m{.ServerID = "srv", .Pubkey = pubkey, .IsBot = true, .Handle = pubkey, .AddedAt = global::Time::Now(),
                 .WebhookURL = url};
    if (!secret.empty()) m.WebhookSecret = enc::ForUser(kOwner)->Encrypt(secret).value();
    EXPECT_FALSE(h_.Insert(m));
    for (const std::string& r : roles) {
      ChatMemberRole link{.MemberID = m.ID, .RoleID = r, .ServerID = "srv"};
      EXPECT_FALSE(h_.Insert(link));
    }
    return m;
  }

  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<httpclient::AddressPolicyState> policy_ = httpclient::InstallAddressPolicy();
  std::string old_secret_;
};

TEST_P(ChatBots, AMessageReachesTheBotsThatMayViewItAndAWhisperOnlyItsAudience) {
  AddBot("ed25519_sender", "http://1.1.1.1/s");
  AddBot("ed25519_viewer", "http://1.1.1.1/v");
  AddBot("ed25519_target", "http://1.1.1.1/t");
  AddBot("ed25519_blind", "http://1.1.1.1/b", "", {"role_blind"});
  AddBot("ed25519_silent", "");
  ChatMember gone = AddBot("ed25519_gone", "http://1.1.1.1/g");
  gone.RemovedAt = global::Time::Now();
  ASSERT_TRUE(h_.Update(gone).ok());
  ChatMember human{.ServerID = "srv", .Pubkey = "ed25519_human", .Handle = "h", .WebhookURL = "http://1.1.1.1/h"};
  ASSERT_FALSE(h_.Insert(human));

  const BotWebhooks hooks(AppWebhookEnv());
  auto names = [&](const std::string& sender, const std::string& audience, const std::string& channel = "ch") {
    ChatMessage m = Message(sender);
    m.AudiencePubkey = audience;
    auto bots = hooks.Recipients(h_, "srv", channel, sender, m);
    EXPECT_TRUE(bots.ok()) << bots.error().Text();
    std::set<std::string> out;
    if (bots.ok()) {
      for (const ChatMember& b : *bots) out.insert(b.Pubkey);
    }
    return out;
  };
  using Set = std::set<std::string>;
  EXPECT_EQ(names("ed25519_sender", ""), (Set{"ed25519_viewer", "ed25519_target"}));
  EXPECT_EQ(names("ed25519_human", ""), (Set{"ed25519_sender", "ed25519_viewer", "ed25519_target"}));
  // A whisper to a member reaches no bot; one to a bot only that bot.
  EXPECT_EQ(names("ed25519_sender", "ed25519_human"), Set{});
  EXPECT_EQ(names("ed25519_sender", "ed25519_target"), Set{"ed25519_target"});
  EXPECT_EQ(names("ed25519_target", "ed25519_target"), Set{});
  EXPECT_EQ(names("ed25519_sender", "ed25519_blind"), Set{});
}

TEST_P(ChatBots, TheFanOutPostsEachBotWithItsOwnOpenedSecret) {
  LoopbackHTTPServer receiver([](const Request&) { return Reply{.status = 204, .reason = "No Content"}; });
  const std::string secret_a = crypto::HexEncode(std::string(32, '\x11'));
  AddBot("ed25519_a", receiver.URL() + "/a", secret_a);
  AddBot("ed25519_b", receiver.URL() + "/b");
  AddBot("ed25519_c", "http://10.1.2.3/c");  // refused before anything is sent
  BotWebhooks hooks(AppWebhookEnv());
  hooks.SetAdmitLoopback(true);
  const ChatMessage m = Message("ed25519_human");
  hooks.FanOut(h_, "srv", "ch", "ed25519_human", m);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return receiver.Requests().size() >= 2; }));
  hooks.Stop();
  std::map<std::string, Request> by_target;
  for (const Request& r : receiver.Requests()) by_target[r.target] = r;
  ASSERT_EQ(by_target.size(), 2u);
  const std::string body = BotWebhookPayload("srv", "ch", m).value();
  EXPECT_EQ(by_target["/a"].body, body);
  EXPECT_EQ(by_target["/a"].Header("X-Chat-Signature"), crypto::HmacSha256Hex(secret_a, body));
  EXPECT_EQ(by_target["/b"].body, body);
  EXPECT_EQ(by_target["/b"].Header("X-Chat-Signature"), "");
}

TEST_P(ChatBots, AChangeOfMasterSecretResealsWebhookSecrets) {
  const std::string secret = crypto::HexEncode(std::string(32, '\x33'));
  const ChatMember bot = AddBot("ed25519_a", "http://1.1.1.1/a", secret);
  ChatMember lost{.ServerID = "srv", .Pubkey = "ed25519_lost", .IsBot = true, .WebhookURL = "http://1.1.1.1/l",
                  .WebhookSecret = "sealed by no one"};
  ASSERT_FALSE(h_.Insert(lost));
  auto fresh = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(fresh.ok());
  auto rotation = enc::NewRotation(old_secret_, *fresh);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Text();
  auto counts = RotateStore(h_, *rotation);
  ASSERT_TRUE(counts.ok()) << counts.error().Text();
  // The owner's identity bundle and the secret; the lost value stays.
  EXPECT_EQ(counts->resealed, 2);
  EXPECT_EQ(counts->unreadable, 1);
  auto row = h_.First<ChatMember>("id = ?", {bot.ID}).value();
  auto opened = rotation->NewForUser(kOwner)->Decrypt(row.WebhookSecret);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, secret);
  EXPECT_FALSE(rotation->OldForUser(kOwner)->Decrypt(row.WebhookSecret).ok());
  EXPECT_EQ(h_.First<ChatMember>("id = ?", {lost.ID}).value().WebhookSecret, "sealed by no one");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatBots, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
