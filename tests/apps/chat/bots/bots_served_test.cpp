// Outside bots in the running test edition, on SQLite and PostgreSQL, as a
// server manager and a bot use them: registration and its refusals, the
// bot's hidden key bound to its pubkey, the relay connection and the
// channel key sealed to the bot, a signed webhook, listing, and removal
// with its teardown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "appcore/registry.hpp"
#include "apps/chat/served_fixture.hpp"
#include "apps/chat/bots/webhooks.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "support/loopback_http_server.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/testedition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

class ChatBotsServed : public chattest::ChatServerTest {
 protected:
  ChatBotsServed() : ChatServerTest("chatbots") {}

  void SetUp() override {
    ChatServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app_ = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
    ASSERT_TRUE(app_);
  }

  void TearDown() override {
    app_.reset();
    ChatServerTest::TearDown();
  }

  json Send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = client_->Send(method, path, body);
    return json::parse(r.body, nullptr, false);
  }
  json Post(const std::string& path, const json& body) { return Send("POST", "/api/chat" + path, body.dump()); }
  json Get(const std::string& path) { return Send("GET", "/api/chat" + path); }

  // A signed call of the external API with the key's text and secret.
  json ExtSend(const std::string& method, const std::string& path, const std::string& body, const std::string& key,
               const std::string& secret) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string headers = "X-API-Key: " + key + "\r\nX-Timestamp: " + ts +
                                "\r\nX-Signature: " + global::SignHMAC(secret, ts, method, path, body) + "\r\n";
    auto r = RawClient(server_->Port()).Send(method, path, body, "application/json", headers);
    return json::parse(r.body, nullptr, false);
  }

  std::shared_ptr<chat::ChatApp> app_;
};

struct BotKeys {
  chat::GeneratedIdentity keys;
  std::string ed, x;
  static BotKeys Make() {
    auto g = chat::GenerateIdentityKeys();
    EXPECT_TRUE(g.ok());
    BotKeys b{std::move(*g), "", ""};
    b.ed = chat::Ed25519PubkeyText(b.keys.keys.ed25519_public);
    b.x = chat::X25519PubkeyText(b.keys.keys.x25519_public);
    return b;
  }
};

json NextFrame(web::WsClient& ws, const std::string& type) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m.ok()) return nullptr;
    json f = json::parse(m->data, nullptr, false);
    if (f.value("type", "") == type) return f;
  }
  return nullptr;
}

TEST_P(ChatBotsServed, ABotRegistersConnectsFetchesItsChannelKeyGetsSignedWebhooksAndIsRemoved) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string server = Post("/servers", {{"name", "Bots"}})["data"]["id"];
  json channels = Get("/servers/" + server + "/channels");
  ASSERT_FALSE(channels["data"].empty()) << channels.dump();
  const std::string channel = channels["data"][0]["id"];
  const std::string base = "/servers/" + server + "/bots";
  const BotKeys plain = BotKeys::Make(), hooked = BotKeys::Make();

  // Refusals, each before anything is stored.
  struct Refusal {
    const char* name;
    json body;
    std::string sentence;
  };
  const Refusal refusals[] = {
      {"ed key", {{"handle", "b"}, {"identityPubkey", "ed25519_zz"}, {"x25519Pubkey", plain.x}},
       "Invalid Ed25519 public key format"},
      {"x key", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.ed}},
       "Invalid X25519 public key format"},
      {"loopback", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x},
                    {"webhookUrl", "http://127.0.0.1:8080/hook"}}, std::string(chat::bots::kWebhookNotPublic)},
      {"private", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x},
                   {"webhookUrl", "http://10.1.2.3/hook"}}, std::string(chat::bots::kWebhookNotPublic)},
      {"ipv6 loopback", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x},
                         {"webhookUrl", "http://[::1]/hook"}}, std::string(chat::bots::kWebhookNotPublic)},
      {"ftp", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x},
               {"webhookUrl", "ftp://1.1.1.1/hook"}}, std::string(chat::bots::kWebhookInvalidURL)},
      {"unresolvable", {{"handle", "b"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x},
                        {"webhookUrl", "http://no-such-host.invalid/hook"}}, std::string(chat::bots::kWebhookUnresolvable)},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    json got = Post(base + "/register", r.body);
    EXPECT_EQ(got["result"], false);
    EXPECT_EQ(got["code"], 1009);
    EXPECT_EQ(got["data"], r.sentence) << got.dump();
  }
  json too_long = Post(base + "/register", {{"handle", std::string(33, 'h')}, {"identityPubkey", plain.ed},
                                            {"x25519Pubkey", plain.x}});
  EXPECT_EQ(too_long["code"], 1009);
  EXPECT_TRUE(too_long["data"].is_array()) << too_long.dump();
  EXPECT_EQ(Get(base)["data"].size(), 1u) << "only the system bot";

  // A bot without a webhook: no secret anywhere; its key hidden and bound.
  json made = Post(base + "/register", {{"handle", "plain"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}});
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_FALSE(made["data"].contains("webhookSecret"));
  EXPECT_EQ(made["data"]["pubkey"], plain.ed);
  EXPECT_EQ(made["data"]["handle"], "plain");
  auto key = externalapi::GetManager()->Keys().GetAPIKey(made["data"]["apiKey"].get<std::string>());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key->Name, "chat-bot-plain");
  EXPECT_EQ(key->Description, "Auto-generated for chat bot registration");
  EXPECT_TRUE(key->Hidden);
  EXPECT_EQ(key->Subject, plain.ed);
  EXPECT_EQ(key->UserID, uid_);
  EXPECT_EQ(key->Scopes, (std::vector<std::string>{"chat.relay.connect", "chat.media.read", "chat.media.upload"}));
  const std::string plain_key = made["data"]["apiKey"], plain_secret = made["data"]["apiSecret"];
  json again = Post(base + "/register", {{"handle", "plain2"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}});
  EXPECT_EQ(again, (json{{"result", false}, {"data", nullptr}, {"code", 1017}}));

  // A bot with a webhook to a receiver on this machine (the tests' override).
  app_->Webhooks()->SetAdmitLoopback(true);
  testsupport::LoopbackHTTPServer receiver(
      [](const testsupport::Request&) { return testsupport::Reply{.status = 204, .reason = "No Content"}; });
  json with_hook = Post(base + "/register", {{"handle", "hooked"}, {"identityPubkey", hooked.ed},
                                             {"x25519Pubkey", hooked.x}, {"webhookUrl", receiver.URL() + "/hook"}});
  ASSERT_EQ(with_hook["result"], true) << with_hook.dump();
  const std::string webhook_secret = with_hook["data"]["webhookSecret"];
  EXPECT_EQ(webhook_secret.size(), 64u);
  EXPECT_TRUE(crypto::HexDecode(webhook_secret).has_value());

  // The bot connects like a member instance and fetches the channel key,
  // sealed to its X25519 key.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  web::WsClientOptions wo;
  wo.headers = {{"X-API-Key", plain_key}, {"X-Timestamp", ts},
                {"X-Signature", global::SignHMAC(plain_secret, ts, "GET", "/extapi/chat/v1/relay", "")}};
  wo.connect_timeout = std::chrono::seconds(5);
  auto ws = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(server_->Port()) + "/extapi/chat/v1/relay",
                                   std::move(wo));
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  ASSERT_TRUE((*ws)->Send(json{{"type", "register"}, {"pubkey", plain.ed}, {"servers", {server}}}.dump()));
  json registered = NextFrame(**ws, "registered");
  EXPECT_EQ(registered["servers"], json::array({server})) << registered.dump();

  const std::string key_path = "/extapi/chat/v1/channels/" + channel + "/key";
  json wrapped = ExtSend("POST", key_path, json{{"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}}.dump(),
                         plain_key, plain_secret);
  ASSERT_EQ(wrapped["result"], true) << wrapped.dump();
  EXPECT_EQ(wrapped["data"]["keyVersion"], 1);
  auto box = codec::Base64Decode(wrapped["data"]["channelKeyWrapped"].get<std::string>(), codec::kStdEncoding);
  ASSERT_TRUE(box.ok());
  auto opened = chat::OpenSealedBox(*box, plain.keys.keys.x25519_private);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  json local = Get("/servers/" + server + "/channels/" + channel + "/key");
  ASSERT_EQ(local["result"], true) << local.dump();
  EXPECT_EQ(crypto::HexEncode(*opened), local["data"]["channelKey"]);
  struct KeyRefusal {
    json body;
    const char* sentence;
  };
  const KeyRefusal key_refusals[] = {
      {{{"identityPubkey", hooked.ed}, {"x25519Pubkey", plain.x}}, "identityPubkey does not match the API key subject."},
      {{{"identityPubkey", plain.ed}, {"x25519Pubkey", hooked.x}},
       "x25519Pubkey does not match the member's registered key."},
  };
  for (const KeyRefusal& k : key_refusals) {
    json got = ExtSend("POST", key_path, k.body.dump(), plain_key, plain_secret);
    EXPECT_EQ(got["result"], false);
    EXPECT_EQ(got["data"], k.sentence) << got.dump();
  }
  json nowhere = ExtSend("POST", "/extapi/chat/v1/channels/nope/key",
                         json{{"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}}.dump(), plain_key, plain_secret);
  EXPECT_EQ(nowhere["code"], 1018);

  // A channel message reaches the hooked bot's webhook, signed.
  chat::ChatMessage m{.ID = 5, .ServerID = server, .ChannelID = channel, .SenderPubkey = plain.ed, .Seq = 1,
                      .Kind = "text", .Body = R"({"text":"gm"})", .SentAt = global::Time::Now()};
  app_->FireBotWebhooks(server, channel, plain.ed, m);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return receiver.Requests().size() == 1; }));
  const testsupport::Request post = receiver.Requests()[0];
  EXPECT_EQ(post.Header("X-Chat-Signature"), crypto::HmacSha256Hex(webhook_secret, post.body));
  EXPECT_EQ(json::parse(post.body)["senderPubkey"], plain.ed);

  // A message the plain bot routes as a member peer reaches the hooked bot
  // once, with the host's stored copy; so does a row of the system bot.
  auto routed = chat::SignAndEncrypt("message", R"({"text":"from the relay"})", plain.ed, 1,
                                     plain.keys.keys.ed25519_private, *opened);
  ASSERT_TRUE(routed.ok()) << routed.error().Text();
  ASSERT_TRUE((*ws)->Send(json{{"type", "route"}, {"serverId", server}, {"channelId", channel}, {"kind", "message"},
                               {"payload", *routed}, {"keyVersion", 1}, {"clientSeq", 1},
                               {"id", chat::EnvelopeID(*routed, 1, "2026-01-01T00:00:00Z")}}
                              .dump()));
  EXPECT_FALSE(NextFrame(**ws, "seq_ack").is_null());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return receiver.Requests().size() == 2; }));
  json relayed = json::parse(receiver.Requests()[1].body);
  EXPECT_EQ(relayed["senderPubkey"], plain.ed);
  EXPECT_EQ(relayed["kind"], "message");
  EXPECT_EQ(relayed["body"], (json{{"text", "from the relay"}}));
  EXPECT_TRUE(relayed.contains("hostSeq"));
  auto stored = app_->Store().First<chat::ChatMessage>("channel_id = ? AND sender_pubkey = ?", {channel, plain.ed});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(relayed["messageId"], stored->ID);
  auto sys = app_->SendSystemMessage(server, channel, "", "", "maintenance at noon", false, 0, "");
  ASSERT_TRUE(sys.ok()) << sys.error().Text();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return receiver.Requests().size() == 3; }));
  json system_row = json::parse(receiver.Requests()[2].body);
  EXPECT_EQ(system_row["kind"], "system");
  EXPECT_EQ(system_row["messageId"], sys->ID);
  EXPECT_EQ(system_row["body"]["text"], "maintenance at noon");
  EXPECT_EQ(receiver.Requests()[2].Header("X-Chat-Signature"),
            crypto::HmacSha256Hex(webhook_secret, receiver.Requests()[2].body));
  // The stored secret is sealed, not the text handed out.
  db::DB store = app_->Store();
  auto hooked_row = store.First<chat::ChatMember>("server_id = ? AND pubkey = ?", {server, hooked.ed});
  ASSERT_TRUE(hooked_row.ok());
  EXPECT_NE(hooked_row->WebhookSecret, webhook_secret);
  auto opened_secret = enc::ForUser(uid_)->Decrypt(hooked_row->WebhookSecret);
  ASSERT_TRUE(opened_secret.ok()) << opened_secret.error().Text();
  EXPECT_EQ(*opened_secret, webhook_secret);
  auto plain_row = store.First<chat::ChatMember>("server_id = ? AND pubkey = ?", {server, plain.ed});
  ASSERT_TRUE(plain_row.ok());
  EXPECT_TRUE(plain_row->IsBot);
  EXPECT_TRUE(plain_row->WebhookURL.empty() && plain_row->WebhookSecret.empty());

  // The list: the system bot first, marked; no secret in any form.
  json list = Get(base);
  ASSERT_EQ(list["data"].size(), 3u) << list.dump();
  EXPECT_EQ(list["data"][0]["isSystem"], true);
  EXPECT_EQ(list["data"][1]["pubkey"], plain.ed);
  EXPECT_EQ(list["data"][1]["isSystem"], false);
  EXPECT_FALSE(list["data"][1].contains("webhookUrl"));
  EXPECT_EQ(list["data"][2]["webhookUrl"], receiver.URL() + "/hook");
  EXPECT_EQ(list.dump().find(webhook_secret), std::string::npos);
  const std::string system_bot = list["data"][0]["pubkey"];

  // Removal: the system bot never; the bot's session ends as a kick, its
  // key stops working, its channel keys are renewed without it, and its
  // pubkey may register again.
  json refused = Post(base + "/remove", {{"pubkey", system_bot}});
  EXPECT_EQ(refused, (json{{"result", false}, {"data", "The built-in system bot cannot be removed."}, {"code", 0}}));
  ASSERT_EQ(Post(base + "/remove", {{"pubkey", plain.ed}})["result"], true);
  json removed = NextFrame(**ws, "membership_removed");
  EXPECT_EQ(removed, (json{{"type", "membership_removed"}, {"serverId", server}, {"reason", "kicked"}}));
  EXPECT_NE(ExtSend("POST", key_path, json{{"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}}.dump(), plain_key,
                    plain_secret)["result"],
            true);
  EXPECT_FALSE(externalapi::GetManager()->Keys().GetAPIKey(plain_key).ok());
  auto ch = store.First<chat::ChatChannel>("id = ?", {channel});
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch->KeyVersion, 2);
  EXPECT_EQ(Post(base + "/remove", {{"pubkey", plain.ed}})["code"], 1018);
  EXPECT_EQ(Post(base + "/register", {{"handle", "plain"}, {"identityPubkey", plain.ed}, {"x25519Pubkey", plain.x}})
                ["result"],
            true);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatBotsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
