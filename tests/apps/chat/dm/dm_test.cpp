// Direct messages on one instance of the test edition, on SQLite and
// PostgreSQL: the DM key's forms and the pair identifiers, the privacy
// gate's rules with the rows they read, DM requests with their held
// envelopes, two local users writing each other with no relay, the peers'
// pictures in the conversation and request lists, and friend requests with
// the friendships they make.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/avatars.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/offline.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/served_fixture.hpp"
#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

// A pubkey text of an identity that lives on no instance here.
std::string RemoteKey(char c) { return "ed25519_" + std::string(64, c); }

class ChatDM : public chattest::ChatServerTest {
 public:
  ChatDM() : ChatServerTest("chatdm") {}

  void SetUp() override {
    ChatServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = client_;
    json id = Call(*ann_, "POST", "/api/chat/identity", {{"handle", "ann"}});
    ASSERT_EQ(id["result"], true) << id.dump();
    ann_key_ = id["data"]["publicKey"];
    app_ = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
    ASSERT_TRUE(app_);
    json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Traders"}});
    ASSERT_EQ(made["result"], true) << made.dump();
    server_id_ = made["data"]["id"];
  }
  void TearDown() override {
    app_.reset();
    ChatServerTest::TearDown();
  }

  static json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return json{{"status", r.status}, {"raw", r.body}};
    return j;
  }
  db::DB Store() { return app_->Store(); }
  std::uint64_t UserOf(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && rows->size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }
  // A live member row of `pubkey` on `server` (made when missing).
  void Member(const std::string& server, const std::string& pubkey, std::optional<bool> dm_default,
              std::optional<bool> dm_override = std::nullopt, bool bot = false) {
    auto known = Store().Count<chat::ChatServer>("id = ?", {server});
    if (server != server_id_ && known.ok() && *known == 0) {
      chat::ChatServer s{.ID = server, .Name = server, .HostURL = "", .OwnerPubkey = ann_key_, .ServerKeyEnc = "x"};
      ASSERT_FALSE(Store().Insert(s));
    }
    chat::ChatMember m{.ServerID = server, .Pubkey = pubkey, .IsBot = bot, .Handle = pubkey.substr(8, 4),
                       .AddedAt = global::Time::Now(), .DMDefault = dm_default.value_or(false),
                       .DMOverride = dm_override};
    ASSERT_FALSE(Store().Insert(m));
  }
  chat::DMEnvelope Env(const std::string& from, const std::string& to, const std::string& payload = "p") {
    return chat::DMEnvelope{.RecipientPubkey = to, .SenderPubkey = from, .SenderHandle = "h", .Payload = payload};
  }
  std::int64_t Count(const std::string& table, const std::string& where = "1 = 1", const db::Args& args = {}) {
    auto r = Store().Query("SELECT COUNT(*) FROM " + table + " WHERE " + where, args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  std::string Status(const std::string& from, const std::string& to) {
    auto r = Store().First<chat::ChatDMRequest>("id = ?", {chat::DMRequestID(from, to)});
    return r.ok() ? r->Status : "";
  }
  // The payloads of the request's held envelopes in arrival order.
  std::vector<std::string> Held(const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    auto rows = Store().Find<chat::ChatDMHeldEnvelope>("request_id = ?", {chat::DMRequestID(from, to)},
                                                       {.order = "id ASC"});
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.push_back(json::parse(r.Envelope)["payload"]);
    return out;
  }
  std::vector<std::string> KeptFor(const std::string& to) {
    std::vector<std::string> out;
    auto rows = Store().Find<chat::ChatPendingBlob>("recipient_pubkey = ? AND is_dm = ?", {to, true},
                                                    {.order = "id ASC"});
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.push_back(r.Payload);
    return out;
  }

  // `pubkey`'s friend-request switches on `server`.
  void FriendSwitch(const std::string& server, const std::string& pubkey, bool on,
                    std::optional<bool> override_ = std::nullopt) {
    auto n = Store().Exec("UPDATE chat_members SET friend_req_default = ?, friend_req_override = ? WHERE "
                          "server_id = ? AND pubkey = ?",
                          {on, override_ ? db::Value(*override_) : db::Value(), server, pubkey});
    ASSERT_TRUE(n.ok() && *n == 1) << (n.ok() ? "no row" : n.error().Text());
  }
  // The refusal sentence of a create, or its result word.
  std::string Create(const std::string& from, const std::string& to, const std::string& handle = "") {
    auto r = app_->Friends()->CreateFriendRequestCore(from, to, handle);
    if (r.ok()) return r->Result;
    EXPECT_TRUE(r.error().As<chat::FriendRefusal>()) << r.error().Text();
    return r.error().Text();
  }
  // The servers of the pair's friendship rows, each with the smaller key first.
  std::vector<std::string> Friendships(const std::string& a, const std::string& b) {
    std::vector<std::string> out;
    auto rows = Store().Find<chat::ChatFriendship>("a_pubkey = ? AND b_pubkey = ?", {std::min(a, b), std::max(a, b)},
                                                   {.order = "server_id ASC"});
    EXPECT_TRUE(rows.ok());
    for (const auto& f : *rows) out.push_back(f.ServerID);
    auto reversed = Store().Count<chat::ChatFriendship>("a_pubkey = ? AND b_pubkey = ?", {std::max(a, b), std::min(a, b)});
    EXPECT_TRUE(reversed.ok() && *reversed == 0);
    return out;
  }
  std::int64_t Requests(const std::string& a, const std::string& b) {
    return Count("chat_friend_requests", "(initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND "
                 "recipient_pubkey = ?)", {a, b, b, a});
  }

  RawClient* ann_ = nullptr;
  std::shared_ptr<chat::ChatApp> app_;
  std::string ann_key_, server_id_;
};

TEST_P(ChatDM, TheKeyFormsAndPairIdsHoldTheirShapes) {
  const std::uint64_t ann = UserOf("ann@example.com");
  SignUp("dan@example.com", "danbrown");
  const std::uint64_t dan_id = UserOf("dan@example.com");

  auto key = chat::GenerateDMKey();
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  auto sealed = chat::EncryptDMKeyForUser(ann, *key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find(crypto::HexEncode(*key)), std::string::npos) << "sealed, not the hex in the clear";
  auto opened = chat::DecryptDMKeyForUser(ann, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, *key);
  auto other = chat::DecryptDMKeyForUser(dan_id, *sealed);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Text().starts_with("decrypt DM key: ")) << other.error().Text();
  auto short_key = enc::ForUser(ann)->Encrypt(std::string(62, 'a'));
  ASSERT_TRUE(short_key.ok());
  EXPECT_EQ(chat::DecryptDMKeyForUser(ann, *short_key).error().Text(), "DM key wrong size: 31");

  auto ids = chat::GenerateIdentityKeys();
  ASSERT_TRUE(ids.ok());
  auto wrapped = chat::WrapDMKeyForPeer(*key, ids->keys.x25519_public);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->size(), 124u);
  EXPECT_EQ(wrapped->back(), '=');
  EXPECT_NE((*wrapped)[122], '=');
  auto unwrapped = chat::UnwrapDMKey(*wrapped, ids->keys.x25519_private);
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(*unwrapped, *key);
  auto small = chat::SealedBox(std::string(16, 'k'), ids->keys.x25519_public);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(chat::UnwrapDMKey(codec::Base64Encode(*small), ids->keys.x25519_private).error().Text(),
            "unwrapped DM key wrong size: 16");
  EXPECT_TRUE(chat::UnwrapDMKey("not base64!", ids->keys.x25519_private).error().Text().starts_with(
      "decode wrapped DM key: "));
  EXPECT_FALSE(chat::WrapDMKeyForPeer(*key, "").ok());

  const std::string a = RemoteKey('a'), b = RemoteKey('b');
  const std::string ab = chat::DMRequestID(a, b), ba = chat::DMRequestID(b, a);
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab.size(), 6u + 32u);
  EXPECT_TRUE(ab.starts_with("dmreq_"));
  EXPECT_EQ(chat::DMClosedMarkerID(a, b), chat::DMClosedMarkerID(b, a));
  EXPECT_EQ(chat::DMClosedMarkerID(b, a), "dmclosed_" + ab.substr(6));
  const std::string id = chat::GenerateDMID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(id, chat::GenerateDMID());
}

// One row of the gate table: the rows it starts from, the envelope's two
// ends, and what the gate must leave behind.
struct GateCase {
  const char* name;
  std::function<void(ChatDM&, const std::string& s, const std::string& r)> setup;
  bool delivered;
  const char* request;  // the status of sender -> recipient afterwards, "" for no row
  int held;
};

TEST_P(ChatDM, TheGateAppliesItsRulesInOrder) {
  const std::string s = RemoteKey('1'), r = RemoteKey('2');
  const std::vector<GateCase> cases = {
      {"no shared server", [](ChatDM& t, auto&, auto& r) { t.Member(t.server_id_, r, true); }, false, "", 0},
      {"shared server with DMs on asks first",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, true);
       },
       false, "pending", 1},
      {"the sender's own switch plays no part",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, true);
         t.Member(t.server_id_, r, false);
       },
       false, "", 0},
      {"two shared servers, DMs on in one",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, true, false);
         t.Member("second", s, false);
         t.Member("second", r, false, true);
       },
       false, "pending", 1},
      {"a server only the recipient is in does not count",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, false);
         t.Member("second", r, true);
       },
       false, "", 0},
      {"blocked pair vanishes without a trace",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, true);
         chat::ChatBlock b{.ServerID = t.server_id_, .BlockerPubkey = r, .BlockedPubkey = s};
         ASSERT_FALSE(t.Store().Insert(b));
       },
       false, "", 0},
      {"friends pass",
       [](ChatDM& t, auto& s, auto& r) {
         chat::ChatFriendship f{.ServerID = "contact", .APubkey = std::min(s, r), .BPubkey = std::max(s, r)};
         ASSERT_FALSE(t.Store().Insert(f));
       },
       true, "", 0},
      {"a block wins over a friendship",
       [](ChatDM& t, auto& s, auto& r) {
         chat::ChatFriendship f{.ServerID = "contact", .APubkey = std::min(s, r), .BPubkey = std::max(s, r)};
         ASSERT_FALSE(t.Store().Insert(f));
         chat::ChatBlock b{.ServerID = "", .BlockerPubkey = s, .BlockedPubkey = r};
         ASSERT_FALSE(t.Store().Insert(b));
       },
       false, "", 0},
      {"a bot recipient opens the pair",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, false, std::nullopt, true);
       },
       true, "accepted", 0},
      {"denied sender is refused",
       [](ChatDM& t, auto& s, auto& r) {
         t.Member(t.server_id_, s, false);
         t.Member(t.server_id_, r, true);
         chat::ChatDMRequest q{.ID = chat::DMRequestID(s, r), .InitiatorPubkey = s, .RecipientPubkey = r,
                               .Status = "denied"};
         ASSERT_FALSE(t.Store().Insert(q));
       },
       false, "denied", 0},
      {"denied, then friends: the friendship opens the pair",
       [](ChatDM& t, auto& s, auto& r) {
         chat::ChatDMRequest q{.ID = chat::DMRequestID(s, r), .InitiatorPubkey = s, .RecipientPubkey = r,
                               .Status = "denied"};
         ASSERT_FALSE(t.Store().Insert(q));
         chat::ChatFriendship f{.ServerID = "x", .APubkey = std::min(s, r), .BPubkey = std::max(s, r)};
         ASSERT_FALSE(t.Store().Insert(f));
       },
       true, "denied", 0},
      {"history through a kept copy reopens the pair",
       [](ChatDM& t, auto& s, auto& r) {
         chat::ChatPendingBlob b{.RecipientPubkey = s, .SenderPubkey = r, .Payload = "old",
                                 .SentAt = global::Time::Now(), .ExpiresAt = global::Time::Now().Add(std::chrono::hours(1)),
                                 .IsDM = true, .CreatedAt = global::Time::Now()};
         ASSERT_FALSE(t.Store().Insert(b));
       },
       true, "accepted", 0},
      {"history does not reopen a closed pair",
       [](ChatDM& t, auto& s, auto& r) {
         chat::ChatPendingBlob b{.RecipientPubkey = s, .SenderPubkey = r, .Payload = "old",
                                 .SentAt = global::Time::Now(), .ExpiresAt = global::Time::Now().Add(std::chrono::hours(1)),
                                 .IsDM = true, .CreatedAt = global::Time::Now()};
         ASSERT_FALSE(t.Store().Insert(b));
         chat::dm::ClosePair(t.Store(), s, r);
       },
       false, "", 0},
  };
  for (const GateCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    for (const std::string& del :
         {"DELETE FROM chat_members WHERE pubkey IN ('" + s + "', '" + r + "')", std::string("DELETE FROM chat_blocks"),
          std::string("DELETE FROM chat_friendships"), std::string("DELETE FROM chat_dm_requests"),
          std::string("DELETE FROM chat_dm_held_envelopes"), std::string("DELETE FROM chat_pending_blobs"),
          std::string("DELETE FROM chat_servers WHERE id = 'second'")}) {
      ASSERT_TRUE(Store().Exec(del).ok()) << del;
    }
    gc.setup(*this, s, r);
    EXPECT_EQ(app_->DMRoute()->DMGate(Env(s, r), nullptr), gc.delivered);
    EXPECT_EQ(Status(s, r), gc.request);
    EXPECT_EQ(static_cast<int>(Held(s, r).size()), gc.held);
  }
  // An envelope to oneself or without an end passes without a look-up.
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(s, s), nullptr));
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env("", r), nullptr));
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(s, ""), nullptr));
}

TEST_P(ChatDM, FramesTheRelayCouldNotWriteWaitInTheOutboxOncePerEnvelope) {
  const chat::RelayClientParams p{.server_id = "srv_far", .user_id = 7, .pubkey = RemoteKey('a')};
  const global::Time now = global::Time::Now().UTC();
  chat::ChatMessage row{.ServerID = "srv_far", .ChannelID = "ch_1", .SenderPubkey = p.pubkey, .Seq = 5,
                        .Kind = "message", .Body = R"({"text":"hi"})", .SentAt = now, .Status = "delivered",
                        .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(Store().Insert(row));
  const std::string route = R"({"type":"route","serverId":"srv_far","channelId":"ch_1","kind":"message",)"
                            R"("payload":"P1","id":"env_1","clientSeq":5})";
  for (const std::string& f : {route, route,  // one entry per envelope
                               std::string(R"({"type":"route","channelId":"ch_1","kind":"edit","payload":"P2",)"
                                           R"("id":"env_2","clientSeq":6})"),
                               std::string(R"({"type":"dm_route","recipientPubkey":")") + RemoteKey('b') +
                                   R"(","senderPubkey":"someone else","senderHandle":"me","payload":"D1",)"
                                   R"("wrappedKey":"W"})",
                               std::string(R"({"type":"typing","channelId":"ch_1"})"), std::string("not json"),
                               std::string(R"({"type":"route","channelId":"ch_1","id":"env_3"})"),
                               std::string(R"({"type":"dm_route","payload":"D2"})")}) {
    app_->KeepUndeliveredFrame(p, f);
  }
  auto entries = Store().Find<chat::ChatOutboxEntry>("user_id = ?", {p.user_id}, {.order = "id ASC"});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  const chat::ChatOutboxEntry& msg = (*entries)[0];
  EXPECT_FALSE(msg.IsDM);
  EXPECT_EQ(msg.ServerID, "srv_far");
  EXPECT_EQ(msg.EnvelopeID, "env_1");
  EXPECT_EQ(msg.MsgID, row.ID) << "its row is settled by the host's answer";
  EXPECT_EQ(msg.Payload, "P1");
  EXPECT_EQ(msg.ClientSeq, 5);
  EXPECT_EQ(msg.SenderPubkey, p.pubkey);
  const chat::ChatOutboxEntry& edit = (*entries)[1];
  EXPECT_EQ(edit.EnvelopeID, "env_2");
  EXPECT_EQ(edit.MsgID, 0u) << "an edit has no row of its own";
  const chat::ChatOutboxEntry& dm = (*entries)[2];
  EXPECT_TRUE(dm.IsDM);
  EXPECT_EQ(dm.RecipientPubkey, RemoteKey('b'));
  EXPECT_EQ(dm.SenderPubkey, p.pubkey) << "the sender is the client's identity, not the frame's word";
  EXPECT_EQ(dm.WrappedKey, "W");
  EXPECT_EQ(dm.Payload, "D1");
  EXPECT_GT(dm.ExpiresAt.Unix(), now.Unix());
}

TEST_P(ChatDM, TheSystemBotTakesDMsOnlyWithItsSwitchOn) {
  auto server = Store().First<chat::ChatServer>("id = ?", {server_id_});
  ASSERT_TRUE(server.ok());
  const std::string bot = server->SystemBotPubkey;
  ASSERT_FALSE(bot.empty());
  const std::string s = RemoteKey('5');
  Member(server_id_, s, false);
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET dm_override = ? WHERE pubkey = ?", {false, bot}).ok());
  EXPECT_FALSE(app_->DMRoute()->DMGate(Env(s, bot), nullptr));
  EXPECT_EQ(Status(s, bot), "");
  EXPECT_EQ(Count("chat_pending_blobs"), 0);
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET dm_override = ? WHERE pubkey = ?", {true, bot}).ok());
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(s, bot), nullptr));
  EXPECT_EQ(Status(s, bot), "accepted");
}

// An envelope held behind a request waits as long as the instance keeps
// its store-and-forward copies (the setting's 30 days by default), counted
// from the moment it was held.
TEST_P(ChatDM, AHeldEnvelopeWaitsTheStoreForwardTime) {
  const std::string s = RemoteKey('5'), r = RemoteKey('6');
  Member(server_id_, s, false);
  Member(server_id_, r, true);
  const global::Time before = global::Time::Now().UTC();
  ASSERT_FALSE(app_->DMRoute()->DMGate(Env(s, r, "held"), nullptr));
  auto rows = Store().Find<chat::ChatDMHeldEnvelope>("request_id = ?", {chat::DMRequestID(s, r)});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const chat::ChatDMHeldEnvelope& held = rows->front();
  EXPECT_GE(held.CreatedAt.Unix(), before.Unix());
  EXPECT_EQ(held.ExpiresAt.Unix() - held.CreatedAt.Unix(), std::int64_t{30} * 24 * 3600);
}

TEST_P(ChatDM, ARequestHoldsTheNewest25AndDeliversThemOldestFirstOnce) {
  const std::string s = RemoteKey('3'), r = RemoteKey('4');
  Member(server_id_, s, false);
  Member(server_id_, r, true);
  for (int i = 1; i <= 26; ++i) {
    chat::DMEnvelope e = Env(s, r, "p" + std::to_string(i));
    e.WrappedKey = "wk" + std::to_string(i);
    EXPECT_FALSE(app_->DMRoute()->DMGate(e, nullptr));
  }
  std::vector<std::string> want;
  for (int i = 2; i <= 26; ++i) want.push_back("p" + std::to_string(i));
  ASSERT_EQ(Held(s, r), want);
  ASSERT_EQ(Count("chat_dm_requests"), 1);

  // The second-oldest has expired by the time of the answer.
  ASSERT_TRUE(Store()
                  .Exec("UPDATE chat_dm_held_envelopes SET expires_at = ? WHERE id = (SELECT MIN(id) FROM "
                        "chat_dm_held_envelopes)",
                        {global::Time::Now().UTC().Add(-std::chrono::seconds(5))})
                  .ok());
  want.erase(want.begin());

  auto initiator = app_->DirectMessages()->ResolveDMRequest(chat::DMRequestID(s, r), "accepted", s);
  ASSERT_FALSE(initiator.ok());
  EXPECT_EQ(initiator.error().Text(), "only the recipient can respond");
  EXPECT_EQ(app_->DirectMessages()->ResolveDMRequest(chat::DMRequestID(s, r), "maybe", r).error().Text(),
            "invalid action \"maybe\"");

  auto accepted = app_->DirectMessages()->ResolveDMRequest(chat::DMRequestID(s, r), "accepted", r);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  // The recipient is connected nowhere: the delivered envelopes wait as
  // kept copies, in the order they were held.
  EXPECT_EQ(KeptFor(r), want);
  EXPECT_TRUE(Held(s, r).empty());
  // The wrapped key is kept beside the payload, not folded into it.
  auto first = Store().First<chat::ChatPendingBlob>("recipient_pubkey = ? AND is_dm = ?", {r, true});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->WrappedKey, "wk3");
  EXPECT_EQ(chat::PendingBlobFrame(*first)["wrappedKey"], "wk3");
  EXPECT_EQ(chat::PendingBlobFrame(*first)["payload"], "p3");
  auto twice = app_->DirectMessages()->ResolveDMRequest(chat::DMRequestID(s, r), "accepted", r);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Text(), "request already accepted");
  EXPECT_EQ(KeptFor(r).size(), want.size());
  // The pair is open now: the next envelope goes straight through.
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(s, r, "later"), nullptr));
}

TEST_P(ChatDM, WritingBackAcceptsTheReverseRequestAndDenialDropsTheHeld) {
  const std::string s = RemoteKey('6'), r = RemoteKey('7');
  Member(server_id_, s, true);
  Member(server_id_, r, true);
  EXPECT_FALSE(app_->DMRoute()->DMGate(Env(r, s, "from r"), nullptr));
  ASSERT_EQ(Status(r, s), "pending");
  // s writes to r: r's request is answered, its held envelope delivered.
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(s, r, "from s"), nullptr));
  EXPECT_EQ(Status(r, s), "accepted");
  EXPECT_EQ(KeptFor(s), std::vector<std::string>{"from r"});

  const std::string t = RemoteKey('8');
  Member(server_id_, t, false);
  EXPECT_FALSE(app_->DMRoute()->DMGate(Env(t, r, "t1"), nullptr));
  ASSERT_TRUE(app_->DirectMessages()->ResolveDMRequest(chat::DMRequestID(t, r), "denied", r).ok());
  EXPECT_TRUE(Held(t, r).empty());
  EXPECT_FALSE(app_->DMRoute()->DMGate(Env(t, r, "t2"), nullptr));
  EXPECT_TRUE(Held(t, r).empty());
  EXPECT_EQ(Status(t, r), "denied");
  EXPECT_TRUE(KeptFor(r).empty());
}

TEST_P(ChatDM, TwoLocalUsersWriteEachOtherWithNoRelay) {
  RawClient& dan = SignUp("dan@example.com", "danbrown");
  ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "dan@example.com", {"brimel_chat"}));
  ASSERT_NO_FATAL_FAILURE(EnableApp(dan, "brimel_chat"));
  json did = Call(dan, "POST", "/api/chat/identity", {{"handle", "dan"}});
  ASSERT_EQ(did["result"], true) << did.dump();
  const std::string dan_key = did["data"]["publicKey"];

  // No shared server, not friends: the conversation cannot be opened.
  json refused = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", dan_key}});
  EXPECT_EQ(refused["result"], false);
  EXPECT_EQ(refused["data"], "This user has disabled direct messages.");
  json self = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", ann_key_}});
  EXPECT_EQ(self["code"], 1009);
  EXPECT_TRUE(self["data"].is_null());

  chat::ChatFriendship f{.ServerID = "", .APubkey = std::min(ann_key_, dan_key), .BPubkey = std::max(ann_key_, dan_key)};
  ASSERT_FALSE(Store().Insert(f));
  json conv = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", dan_key}});
  ASSERT_EQ(conv["result"], true) << conv.dump();
  const std::string dm = conv["data"]["id"];
  EXPECT_EQ(Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", dan_key}})["data"]["id"], dm);
  EXPECT_EQ(conv["data"]["peerHandle"], "dan");

  for (const char* text : {"one", "two"}) {
    json sent = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/send",
                     {{"kind", "message"}, {"body", {{"text", text}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
    EXPECT_EQ(sent["data"]["status"], "delivered");
  }
  json dans = Call(dan, "GET", "/api/chat/dms");
  ASSERT_EQ(dans["data"].size(), 1u) << dans.dump();
  EXPECT_EQ(dans["data"][0]["peerPubkey"], ann_key_);
  EXPECT_EQ(dans["data"][0]["unread"], 2);
  const std::string dan_dm = dans["data"][0]["id"];
  EXPECT_NE(dan_dm, dm);
  json got = Call(dan, "GET", "/api/chat/dms/" + dan_dm + "/messages");
  ASSERT_EQ(got["data"]["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["data"]["messages"][0]["body"]["text"], "two");
  EXPECT_EQ(got["data"]["messages"][0]["seq"], "2");
  // Another user cannot read ann's conversation.
  json foreign = Call(dan, "GET", "/api/chat/dms/" + dm + "/messages");
  EXPECT_EQ(foreign["code"], 1018);

  // Dan answers: his first number follows the highest number stored in his
  // copy (ann's 2). Ann's own counter goes on from 2, so her next message
  // carries dan's number 3 as well.
  json reply = Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/messages/send",
                    {{"kind", "message"}, {"body", {{"text", "dan three"}}}});
  ASSERT_EQ(reply["result"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["seq"], "3");
  json three = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/send",
                    {{"kind", "message"}, {"body", {{"text", "ann three"}}}});
  ASSERT_EQ(three["data"]["seq"], "3") << three.dump();
  // Editing number 3 changes ann's own message on both sides, never dan's.
  json edit = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/edit", {{"seq", "3"}, {"body", {{"text", "tres"}}}});
  ASSERT_EQ(edit["result"], true) << edit.dump();
  json edit_peer = Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/messages/edit",
                        {{"seq", "1"}, {"body", {{"text", "hijack"}}}});
  EXPECT_EQ(edit_peer["code"], 1009) << "ann's message is not dan's to edit";
  EXPECT_EQ(Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/messages/edit",
                 {{"seq", "9"}, {"body", {{"text", "x"}}}})["code"], 1018);
  json del = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/delete", {{"seq", "2"}});
  ASSERT_EQ(del["result"], true) << del.dump();
  EXPECT_EQ(Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/delete", {{"seq", "2"}})["code"], 1018);
  auto texts_of = [&](RawClient& who, const std::string& id) {
    std::vector<std::string> out;
    const json reply = Call(who, "GET", "/api/chat/dms/" + id + "/messages?after=0");
    for (const json& m : reply["data"]["messages"]) out.push_back(m["body"]["text"]);
    return out;
  };
  const std::vector<std::string> want{"one", "dan three", "tres"};
  EXPECT_EQ(texts_of(dan, dan_dm), want);
  EXPECT_EQ(texts_of(*ann_, dm), want);
  EXPECT_EQ(Count("chat_pending_blobs"), 0) << "nothing went through store-and-forward";

  // Read positions move forward only and reach the other side at once.
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/dms/" + dm + "/read-state")["data"]["pos"], 0);
  EXPECT_EQ(Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/read", {{"seq", 3}})["data"]["pos"], 3);
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/dms/" + dm + "/read-state")["data"]["pos"], 3);
  json back = Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/read", {{"seq", 1}});
  EXPECT_EQ(back["data"], "read marker cannot move backwards") << back.dump();
  EXPECT_EQ(Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/read", {{"seq", 0}})["data"], "seq must be a positive integer");
  EXPECT_EQ(Call(dan, "POST", "/api/chat/dms/" + dan_dm + "/read", {{"seq", 3}})["data"]["pos"], 3);
  EXPECT_EQ(Call(dan, "GET", "/api/chat/dms")["data"][0]["unread"], 0);
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/dms")["data"][0]["unread"], 1) << "dan's message 3";
  EXPECT_EQ(Call(*ann_, "POST", "/api/chat/dms/read", json::object())["data"]["count"], 1);
  EXPECT_EQ(Call(*ann_, "POST", "/api/chat/dms/read", json::object())["data"]["count"], 0);
  EXPECT_EQ(Call(dan, "GET", "/api/chat/dms/" + dan_dm + "/read-state")["data"]["pos"], 3);
  EXPECT_EQ(Call(dan, "GET", "/api/chat/dms/" + dm + "/read-state")["code"], 1018);

  // Dan blocks ann: her next message is dropped, and she is not told.
  json block = Call(dan, "POST", "/api/chat/blocks", {{"pubkey", ann_key_}});
  ASSERT_EQ(block["result"], true) << block.dump();
  json after = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/send",
                    {{"kind", "message"}, {"body", {{"text", "after the block"}}}});
  EXPECT_EQ(after["data"]["status"], "delivered");
  EXPECT_EQ(texts_of(dan, dan_dm), want);
  EXPECT_EQ(Call(dan, "GET", "/api/chat/blocks")["data"].size(), 1u);
  ASSERT_EQ(Call(dan, "DELETE", "/api/chat/blocks/" + ann_key_)["result"], true);
  EXPECT_EQ(Call(dan, "GET", "/api/chat/blocks")["data"].size(), 0u);
}

TEST_P(ChatDM, AnExpiredOutboxEntryFailsItsDMAndLeavesTheChannelRowWithTheSameID) {
  const global::Time now = global::Time::Now().UTC();
  chat::ChatDMMessage dm{.ConversationID = "dm_x", .SenderPubkey = ann_key_, .Seq = 1, .Kind = "message",
                         .Body = "{}", .SentAt = now, .Status = "pending"};
  ASSERT_FALSE(Store().Insert(dm));
  chat::ChatMessage ch{.ServerID = server_id_, .ChannelID = "c", .SenderPubkey = ann_key_, .Seq = 1, .Kind = "message",
                       .Body = "{}", .SentAt = now, .Status = "pending"};
  ASSERT_FALSE(Store().Insert(ch));
  // Give both rows the same id, the case where a DM's entry must not touch
  // the channel message.
  ASSERT_TRUE(Store().Exec("UPDATE chat_dm_messages SET id = ? WHERE id = ?", {ch.ID + 1000, dm.ID}).ok());
  ASSERT_TRUE(Store().Exec("UPDATE chat_messages SET id = ? WHERE id = ?", {ch.ID + 1000, ch.ID}).ok());
  chat::ChatOutboxEntry e{.UserID = UserOf("ann@example.com"), .MsgID = ch.ID + 1000, .IsDM = true, .EnvelopeID = "e",
                          .Kind = "message", .Payload = "p", .ClientSeq = 1, .RecipientPubkey = RemoteKey('9')};
  ASSERT_FALSE(chat::QueueOutbox(Store(), e));
  ASSERT_TRUE(Store().Exec("UPDATE chat_outbox SET expires_at = ? WHERE id = ?", {now.Add(-std::chrono::seconds(1)), e.ID}).ok());
  app_->SweepOutboxOnce();
  EXPECT_EQ(Count("chat_outbox"), 0);
  EXPECT_EQ(Count("chat_dm_messages", "status = 'failed'"), 1);
  EXPECT_EQ(Count("chat_messages", "status = 'pending' AND channel_id = 'c'"), 1);
}

TEST_P(ChatDM, AFriendRequestTakesItsChecksInOrder) {
  const std::string a = RemoteKey('1'), b = RemoteKey('2'), bot = RemoteKey('3'), shy = RemoteKey('4');
  for (const std::string& k : {a, b, shy}) Member(server_id_, k, true);
  Member(server_id_, bot, true, std::nullopt, true);
  FriendSwitch(server_id_, b, true);
  // The override decides over the default; a bot's switch is not read.
  FriendSwitch(server_id_, shy, true, false);
  FriendSwitch(server_id_, bot, false);
  EXPECT_EQ(Create(a, ""), "Provide a pubkey or handle.");
  EXPECT_EQ(Create(a, "", "nobody"), "No member with that handle.");
  EXPECT_EQ(Create(a, a), "You can't add yourself.");
  EXPECT_EQ(Create(a, shy), "This member isn't accepting friend requests.");
  EXPECT_EQ(Create(a, RemoteKey('5')), "You share no servers with this member.");
  EXPECT_EQ(Create(a, bot), "created");
  chat::ChatBlock block{.ServerID = server_id_, .BlockerPubkey = shy, .BlockedPubkey = a};
  ASSERT_FALSE(Store().Insert(block));
  EXPECT_EQ(Create(a, shy), "You can't add this member.");

  // The same request twice: one row, the second answer "pending".
  auto first = app_->Friends()->CreateFriendRequestCore(a, b, "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Result, "created");
  EXPECT_EQ(first->RequestID, chat::FriendRequestID(server_id_, a, b));
  auto again = app_->Friends()->CreateFriendRequestCore(a, b, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Result, "pending");
  EXPECT_EQ(again->RequestID, first->RequestID);
  EXPECT_EQ(Requests(a, b), 1);

  // Someone else than the recipient cannot answer it.
  auto wrong = app_->Friends()->ResolveFriendRequest(first->RequestID, "accepted", a);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(chat::kFriendRequestNotRecipient));
  EXPECT_FALSE(app_->Friends()->ResolveFriendRequest(first->RequestID, "maybe", b).ok());

  // Crossing requests: b's answers a's by accepting it.
  auto crossing = app_->Friends()->CreateFriendRequestCore(b, a, "");
  ASSERT_TRUE(crossing.ok());
  EXPECT_EQ(crossing->Result, "accepted");
  EXPECT_EQ(crossing->RequestID, first->RequestID);
  EXPECT_EQ(Requests(a, b), 0);
  EXPECT_EQ(Friendships(a, b), std::vector<std::string>{server_id_});
  EXPECT_TRUE(chat::dm::Friends(Store(), b, a));
  EXPECT_EQ(Create(a, b), "You are already friends.");
  // The accepted request is gone: answering it again says so.
  auto late = app_->Friends()->ResolveFriendRequest(first->RequestID, "accepted", b);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(chat::kFriendRequestNotPending));
}

TEST_P(ChatDM, TwoSharedServersGiveTwoFriendshipsAndADenialBlocksOnlyItsSender) {
  const std::string a = RemoteKey('7'), b = RemoteKey('6');
  const std::string later = server_id_ + "z", earlier = "0" + server_id_;
  for (const std::string& s : {later, earlier}) {
    for (const std::string& k : {a, b}) Member(s, k, true);
    FriendSwitch(s, a, true);
    FriendSwitch(s, b, true);
  }
  // The smallest shared hosted server carries the request.
  auto req = app_->Friends()->CreateFriendRequestCore(a, b, "");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->RequestID, chat::FriendRequestID(earlier, a, b));
  auto denied = app_->Friends()->ResolveFriendRequest(req->RequestID, "denied", b);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->Status, "denied");
  auto twice = app_->Friends()->ResolveFriendRequest(req->RequestID, "denied", b);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(twice.error().Is(chat::kFriendRequestNotPending));
  EXPECT_NE(twice.error().Text().find("denied"), std::string::npos);
  EXPECT_EQ(Create(a, b), "They declined your friend request. They can add you instead.");
  EXPECT_FALSE(chat::dm::Friends(Store(), a, b));

  // The one who declined may still ask; its acceptance clears every request.
  auto back = app_->Friends()->CreateFriendRequestCore(b, a, "");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Result, "created");
  EXPECT_EQ(Requests(a, b), 2);
  ASSERT_TRUE(app_->Friends()->ResolveFriendRequest(back->RequestID, "accepted", a).ok());
  EXPECT_EQ(Requests(a, b), 0);
  EXPECT_EQ(Friendships(a, b), (std::vector<std::string>{earlier, later}));
}

TEST_P(ChatDM, TwoLocalUsersBecomeFriendsAndRemoveEachOtherOverTheRoutes) {
  RawClient& dan = SignUp("dan@example.com", "danbrown");
  ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "dan@example.com", {"brimel_chat"}));
  ASSERT_NO_FATAL_FAILURE(EnableApp(dan, "brimel_chat"));
  json did = Call(dan, "POST", "/api/chat/identity", {{"handle", "dan"}});
  ASSERT_EQ(did["result"], true) << did.dump();
  const std::string dan_key = did["data"]["publicKey"];

  // By handle; no shared server: the request carries no server.
  json made = Call(*ann_, "POST", "/api/chat/friends/request", {{"handle", "dan"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_EQ(made["data"]["result"], "created");
  const std::string id = made["data"]["requestId"];
  EXPECT_EQ(id, "fr__" + ann_key_ + "_" + dan_key);
  json incoming = Call(dan, "GET", "/api/chat/friends/requests");
  ASSERT_EQ(incoming["data"]["incoming"].size(), 1u) << incoming.dump();
  EXPECT_EQ(incoming["data"]["incoming"][0]["requestId"], id);
  EXPECT_EQ(incoming["data"]["incoming"][0]["handle"], "ann");
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/friends/requests")["data"]["outgoing"].size(), 1u);

  // Only the recipient answers; an answered request says how it ended.
  json foreign = Call(*ann_, "POST", "/api/chat/friends/requests/" + id + "/respond", {{"action", "accept"}});
  EXPECT_EQ(foreign["data"], "Only the recipient can respond to a friend request.");
  EXPECT_EQ(Call(dan, "POST", "/api/chat/friends/requests/" + id + "/respond", {{"action", "maybe"}})["result"], false);
  json ok = Call(dan, "POST", "/api/chat/friends/requests/" + id + "/respond", {{"action", "accept"}});
  ASSERT_EQ(ok["result"], true) << ok.dump();
  EXPECT_EQ(Friendships(ann_key_, dan_key), std::vector<std::string>{""});
  json friends = Call(*ann_, "GET", "/api/chat/friends");
  ASSERT_EQ(friends["data"].size(), 1u) << friends.dump();
  EXPECT_EQ(friends["data"][0]["pubkey"], dan_key);
  EXPECT_EQ(friends["data"][0]["handle"], "dan");
  // Friends open a conversation with no shared server.
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", dan_key}})["result"], true);

  // Removal clears the pair on both sides; a denial of the pair stays.
  chat::ChatFriendRequest old{.ID = "fr_old", .ServerID = "", .InitiatorPubkey = dan_key, .RecipientPubkey = ann_key_,
                              .Status = "denied"};
  ASSERT_FALSE(Store().Insert(old));
  json gone = Call(dan, "DELETE", "/api/chat/friends/" + ann_key_);
  ASSERT_EQ(gone["result"], true) << gone.dump();
  EXPECT_TRUE(Friendships(ann_key_, dan_key).empty());
  EXPECT_TRUE(Call(*ann_, "GET", "/api/chat/friends")["data"].empty());
  EXPECT_EQ(Count("chat_friend_requests", "id = 'fr_old'"), 1);
  EXPECT_TRUE(chat::dm::PairClosed(Store(), ann_key_, dan_key));
}

TEST_P(ChatDM, AMembersOwnServerSwitchesDecideOverItsDefaults) {
  const std::string peer = RemoteKey('9');
  Member(server_id_, peer, true);
  const std::string base = "/api/chat/servers/" + server_id_ + "/members/me/";
  struct Case {
    const char* path;
    json value;
    bool dms, friends;
  };
  // Each step sets one switch; the gate and the friend checks read both.
  const Case cases[] = {
      {"dm-override", true, true, true},
      {"friend-req-override", false, true, false},
      {"dm-override", false, false, false},
      {"friend-req-override", true, false, true},
      {"dm-override", nullptr, false, true},
  };
  FriendSwitch(server_id_, ann_key_, true);
  ASSERT_EQ(Store().Exec("UPDATE chat_members SET dm_default = ? WHERE pubkey = ?", {false, ann_key_}).ok(), true);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.value.dump());
    json r = Call(*ann_, "POST", base + k.path, {{"override", k.value}});
    ASSERT_EQ(r["result"], true) << r.dump();
    EXPECT_EQ(r["data"]["override"], k.value);
    EXPECT_EQ(chat::dm::AllowedForPair(Store(), peer, ann_key_), k.dms);
    // An open request would answer "pending" before the switch is read.
    ASSERT_TRUE(Store().Exec("DELETE FROM chat_friend_requests", {}).ok());
    EXPECT_EQ(Create(peer, ann_key_) == "created", k.friends);
  }
  EXPECT_EQ(Call(*ann_, "POST", base + "dm-override", {{"override", "yes"}})["result"], false);
  json stranger = Call(*ann_, "POST", "/api/chat/servers/nowhere/members/me/dm-override", {{"override", true}});
  EXPECT_EQ(stranger["code"], 1018);
}

TEST_P(ChatDM, AnUndeliveredDMIsSentAgainOrDiscardedAndNothingElseIs) {
  const std::string peer = RemoteKey('5');
  Member(server_id_, peer, true);
  json conv = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", peer}});
  ASSERT_EQ(conv["result"], true) << conv.dump();
  const std::string dm = conv["data"]["id"];
  const std::string base = "/api/chat/dms/" + dm + "/messages/";
  for (const char* text : {"kept", "retried", "dropped"}) {
    ASSERT_EQ(Call(*ann_, "POST", base + "send", {{"kind", "message"}, {"body", {{"text", text}}}})["result"], true);
  }
  // The last two never arrived: each waits behind a stale entry.
  const std::uint64_t ann = UserOf("ann@example.com");
  ASSERT_TRUE(Store().Exec("DELETE FROM chat_outbox", {}).ok());
  for (std::int64_t seq : {2, 3}) {
    auto row = Store().First<chat::ChatDMMessage>("conversation_id = ? AND seq = ?", {dm, seq});
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(Store().Exec("UPDATE chat_dm_messages SET status = 'failed' WHERE id = ?", {row->ID}).ok());
    chat::ChatOutboxEntry e{.UserID = ann, .MsgID = row->ID, .IsDM = true, .EnvelopeID = "stale" + std::to_string(seq),
                            .Kind = "message", .Payload = "p", .ClientSeq = seq, .RecipientPubkey = peer};
    ASSERT_FALSE(chat::QueueOutbox(Store(), e));
  }
  ASSERT_TRUE(Store().Exec("UPDATE chat_dm_messages SET status = 'delivered' WHERE conversation_id = ? AND seq = 1",
                           {dm}).ok());
  // A delivered message and an unknown number are refused.
  EXPECT_EQ(Call(*ann_, "POST", base + "retry", {{"seq", "1"}})["result"], false);
  EXPECT_EQ(Call(*ann_, "POST", base + "discard", {{"seq", "1"}})["result"], false);
  EXPECT_EQ(Call(*ann_, "POST", base + "retry", {{"seq", "9"}})["result"], false);

  // Discarded first: a resend flushes what waits.
  ASSERT_EQ(Call(*ann_, "POST", base + "discard", {{"seq", "3"}})["result"], true);
  EXPECT_EQ(Count("chat_dm_messages", "conversation_id = ? AND seq = 3", {dm}), 0);
  EXPECT_EQ(Count("chat_outbox", "envelope_id = 'stale3'"), 0);
  EXPECT_EQ(Count("chat_dm_messages", "conversation_id = ?", {dm}), 2);

  json again = Call(*ann_, "POST", base + "retry", {{"seq", "2"}});
  ASSERT_EQ(again["result"], true) << again.dump();
  EXPECT_NE(again["data"]["status"], "failed");
  EXPECT_EQ(Count("chat_outbox", "envelope_id = 'stale2'"), 0) << "the stale entry does not leave a second time";
  EXPECT_EQ(Count("chat_dm_messages", "conversation_id = ? AND seq = 2 AND status = 'failed'", {dm}), 0);
}

// A member whose X25519 key this instance has not heard yet: its messages
// wait in the sender's outbox, and the edit behind them; a peer whose key
// is known is not held up by them. Once the key is known one flush wraps
// the conversation's key for the peer and sends them in order, once.
TEST_P(ChatDM, MessagesWaitForThePeersKeyAndLeaveWrappedInOrderOnce) {
  auto late = chat::GenerateIdentityKeys();
  auto known = chat::GenerateIdentityKeys();
  ASSERT_TRUE(late.ok() && known.ok());
  const std::string late_key = chat::Ed25519PubkeyText(late->keys.ed25519_public);
  const std::string known_key = chat::Ed25519PubkeyText(known->keys.ed25519_public);
  Member(server_id_, late_key, true);
  Member(server_id_, known_key, true);
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE pubkey = ?",
                           {chat::X25519PubkeyText(known->keys.x25519_public), known_key}).ok());
  const std::uint64_t ann = UserOf("ann@example.com");
  auto open = [&](const std::string& peer) {
    json conv = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", peer}});
    EXPECT_EQ(conv["result"], true) << conv.dump();
    return conv["data"].value("id", "");
  };
  auto send = [&](const std::string& dm, const std::string& text) {
    json sent = Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/send",
                     {{"kind", "message"}, {"body", {{"text", text}}}});
    EXPECT_EQ(sent["result"], true) << sent.dump();
    return sent["data"].value("status", "");
  };
  const std::string dm = open(late_key);
  ASSERT_FALSE(dm.empty());
  EXPECT_EQ(send(dm, "one"), "pending");
  EXPECT_EQ(send(dm, "two"), "pending");
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/" + dm + "/messages/edit", {{"seq", "1"}, {"body", {{"text", "uno"}}}})
                ["result"],
            true);
  // Nothing reached the gate: no request, nothing held or kept.
  EXPECT_EQ(Count("chat_dm_requests"), 0);
  EXPECT_EQ(Count("chat_dm_held_envelopes"), 0);
  EXPECT_EQ(Count("chat_pending_blobs"), 0);
  EXPECT_EQ(Count("chat_outbox", "user_id = ? AND recipient_pubkey = ?", {ann, late_key}), 3);
  // A flush while the key is still unknown sends none of them.
  app_->DMRoute()->FlushUserDMOutbox(ann);
  EXPECT_EQ(Count("chat_outbox", "user_id = ? AND recipient_pubkey = ?", {ann, late_key}), 3);
  EXPECT_EQ(Count("chat_dm_held_envelopes"), 0);

  // The other peer's key is known: its message goes at once, to a request.
  const std::string other = open(known_key);
  EXPECT_EQ(send(other, "hello"), "delivered");
  ASSERT_EQ(Held(ann_key_, known_key).size(), 1u);

  // The key arrives (as a roster or presence brings it).
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE pubkey = ?",
                           {chat::X25519PubkeyText(late->keys.x25519_public), late_key}).ok());
  app_->DMRoute()->FlushUserDMOutbox(ann);
  app_->DMRoute()->FlushUserDMOutbox(ann);
  EXPECT_EQ(Count("chat_outbox", "user_id = ?", {ann}), 0);
  EXPECT_EQ(Count("chat_dm_messages", "conversation_id = ? AND status = 'delivered'", {dm}), 2);
  auto conv = Store().First<chat::ChatDMConversation>("id = ?", {dm});
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(conv->PeerX25519Pubkey, chat::X25519PubkeyText(late->keys.x25519_public));
  auto own_key = chat::DecryptDMKeyForUser(ann, conv->DMKeyEnc);
  ASSERT_TRUE(own_key.ok());
  auto held = Store().Find<chat::ChatDMHeldEnvelope>("request_id = ?", {chat::DMRequestID(ann_key_, late_key)},
                                                     {.order = "id ASC"});
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(held->size(), 3u) << "each once";
  struct Want {
    const char* kind;
    std::int64_t seq;
    const char* body_has;
    bool wrapped;
  };
  const Want want[] = {{"message", 1, "one", true}, {"message", 2, "two", true}, {"edit", 3, "uno", false}};
  for (std::size_t i = 0; i < held->size(); ++i) {
    SCOPED_TRACE(i);
    const json env = json::parse((*held)[i].Envelope);
    ASSERT_EQ(env.contains("wrappedKey"), want[i].wrapped) << env.dump();
    if (want[i].wrapped) {
      // The peer opens the conversation's key with its own private key.
      auto unwrapped = chat::UnwrapDMKey(env["wrappedKey"].get<std::string>(), late->keys.x25519_private);
      ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().Text();
      EXPECT_EQ(*unwrapped, *own_key);
    }
    auto opened = chat::DecryptAndVerify(env["payload"].get<std::string>(), *own_key, ann_key_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(opened->Kind, want[i].kind);
    EXPECT_EQ(opened->Seq, want[i].seq);
    EXPECT_NE(opened->Body.text.find(want[i].body_has), std::string::npos) << opened->Body.text;
  }

  // A conversation deleted while its messages wait takes their entries
  // along: they were sealed under its key.
  Member(server_id_, RemoteKey('8'), true);
  const std::string again = open(RemoteKey('8'));
  EXPECT_EQ(send(again, "lost"), "pending");
  ASSERT_EQ(Count("chat_outbox", "user_id = ? AND recipient_pubkey = ?", {ann, RemoteKey('8')}), 1);
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/" + again + "/delete")["result"], true);
  EXPECT_EQ(Count("chat_outbox", "user_id = ? AND recipient_pubkey = ?", {ann, RemoteKey('8')}), 0);
}

TEST_P(ChatDM, EnvelopesThatComeBeforeWhatTheyNeedWaitForIt) {
  // A remote peer writes ann; its envelopes reach her instance out of order.
  auto bob = chat::GenerateIdentityKeys();
  ASSERT_TRUE(bob.ok());
  const std::string bob_key = chat::Ed25519PubkeyText(bob->keys.ed25519_public);
  auto ann_keys = chat::LoadIdentityKeysForUser(Store(), UserOf("ann@example.com"));
  ASSERT_TRUE(ann_keys.ok()) << ann_keys.error().Text();
  auto dm_key = chat::GenerateDMKey();
  ASSERT_TRUE(dm_key.ok());
  auto wrapped = chat::WrapDMKeyForPeer(*dm_key, ann_keys->keys.x25519_public);
  ASSERT_TRUE(wrapped.ok());
  auto make = [&](const char* kind, std::int64_t seq, const json& body, bool with_key) {
    auto payload = chat::SignAndEncrypt(kind, body.dump(), bob_key, seq, bob->keys.ed25519_private, *dm_key);
    EXPECT_TRUE(payload.ok()) << payload.error().Text();
    chat::DMEnvelope e = Env(bob_key, ann_key_, payload.ok() ? *payload : "");
    if (with_key) e.WrappedKey = *wrapped;
    return e;
  };
  auto deliver = [&](const char* kind, std::int64_t seq, const json& body, bool with_key) {
    const chat::DMEnvelope e = make(kind, seq, body, with_key);
    app_->DMRoute()->DeliverDMToHostUsers(e);
    return e;
  };
  // An edit carries the new body's JSON text.
  auto edit = [](std::int64_t target, const std::string& text) {
    return json{{"targetSeq", target}, {"text", json{{"text", text}}.dump()}};
  };
  auto texts = [&] {
    std::vector<std::string> out;
    const json dms = Call(*ann_, "GET", "/api/chat/dms");
    for (const json& d : dms["data"]) {
      if (d["peerPubkey"] != bob_key) continue;
      const std::string path = "/api/chat/dms/" + d["id"].get<std::string>() + "/messages?after=0&limit=200";
      const json page = Call(*ann_, "GET", path);
      for (const json& m : page["data"]["messages"]) out.push_back(m["body"]["text"]);
    }
    return out;
  };

  // Before the conversation exists: an edit, a deletion and a message
  // without the key, all waiting for messages that bring it.
  const chat::DMEnvelope first_edit = deliver("edit", 4, edit(1, "1st"), false);
  deliver("delete", 5, {{"targetSeq", 2}}, false);
  deliver("message", 3, {{"text", "third"}}, false);
  EXPECT_EQ(Count("chat_dm_conversations", "peer_pubkey = ?", {bob_key}), 0);
  // The second message brings the key: the deletion takes it and the third
  // is stored; the edit still waits for the first.
  deliver("message", 2, {{"text", "second"}}, true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"third"}));
  const chat::DMEnvelope first = deliver("message", 1, {{"text", "first"}}, true);
  EXPECT_EQ(texts(), (std::vector<std::string>{"1st", "third"}));
  // Delivered again, nothing changes.
  app_->DMRoute()->DeliverDMToHostUsers(first_edit);
  app_->DMRoute()->DeliverDMToHostUsers(first);
  EXPECT_EQ(texts(), (std::vector<std::string>{"1st", "third"}));

  // One pair keeps at most 64 waiting: of 65 early edits the oldest goes.
  for (int i = 0; i < 65; ++i) deliver("edit", 1000 + i, edit(100 + i, "e" + std::to_string(i)), false);
  for (int i = 0; i < 65; ++i) deliver("message", 100 + i, {{"text", "m" + std::to_string(i)}}, false);
  const auto got = texts();
  ASSERT_EQ(got.size(), 67u);
  EXPECT_EQ(got[2], "m0") << "its edit was dropped";
  EXPECT_EQ(got[3], "e1");
  EXPECT_EQ(got[66], "e64");
}

TEST_P(ChatDM, AHostsLateCopyOfAnAnsweredFriendRequestShowsNoCardAgain) {
  // Frames of a joined server's host, as ann's relay client of it hears them.
  const std::string bob = RemoteKey('b');
  chat::RelayClient client(chat::RelayClientParams{.server_id = "srv_remote", .user_id = UserOf("ann@example.com"),
                                                   .pubkey = ann_key_, .handle = "ann"},
                           std::make_shared<chat::RelayClientHooks>());
  const std::string id = "fr_srv_remote_" + bob + "_" + ann_key_;
  const json request{{"type", "friend_request"}, {"requestId", id}, {"initiatorPubkey", bob},
                            {"recipientPubkey", ann_key_}, {"initiatorHandle", "bob"}};
  auto result = [&](const char* status) {
    return json{{"type", "friend_request_result"}, {"requestId", id}, {"status", status},
                       {"initiatorPubkey", bob}, {"recipientPubkey", ann_key_}};
  };
  auto card = [&] {
    const json jobs = Call(*ann_, "GET", "/api/bgjobs/list");
    for (const json& j : jobs["data"]) {
      if (j.value("id", "") == "chat-friendreq:" + id) return true;
    }
    return false;
  };
  ASSERT_TRUE(app_->Friends()->HandleHostFriendFrame(client, request));
  EXPECT_TRUE(card());
  EXPECT_EQ(Requests(bob, ann_key_), 1);
  ASSERT_TRUE(app_->Friends()->HandleHostFriendFrame(client, result("accepted")));
  EXPECT_FALSE(card());
  EXPECT_EQ(Friendships(bob, ann_key_), (std::vector<std::string>{"srv_remote"}));
  // The copy the host sent to a connection made before the answer.
  ASSERT_TRUE(app_->Friends()->HandleHostFriendFrame(client, request));
  EXPECT_FALSE(card());
  EXPECT_EQ(Requests(bob, ann_key_), 0);
  // Once they are no longer friends, a request is one again.
  ASSERT_TRUE(app_->Friends()->HandleHostFriendFrame(client, result("removed")));
  EXPECT_TRUE(Friendships(bob, ann_key_).empty());
  ASSERT_TRUE(app_->Friends()->HandleHostFriendFrame(client, request));
  EXPECT_TRUE(card());
  EXPECT_EQ(Requests(bob, ann_key_), 1);
}

TEST_P(ChatDM, AConversationIsSearchedWithTheChannelLanguageBarItsChannelFilters) {
  const std::string peer = RemoteKey('4');
  Member(server_id_, peer, true);
  json conv = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", peer}});
  ASSERT_EQ(conv["result"], true) << conv.dump();
  const std::string list = "/api/chat/dms/" + std::string(conv["data"]["id"]) + "/messages?q=";
  for (const char* text : {"alpha see https://example.com", "beta", "Alpha two"}) {
    ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/" + std::string(conv["data"]["id"]) + "/messages/send",
                   {{"kind", "message"}, {"body", {{"text", text}}}})["result"],
              true);
  }
  struct Case {
    const char* q;
    std::vector<std::int64_t> seqs;  // newest first
  };
  const Case cases[] = {
      {"alpha", {3, 1}}, {"-alpha", {2}}, {"from:me%20beta", {2}}, {"has:link", {1}}, {"from:nobody", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.q);
    json r = Call(*ann_, "GET", list + k.q);
    ASSERT_EQ(r["result"], true) << r.dump();
    std::vector<std::int64_t> got;
    for (const json& m : r["data"]["messages"]) got.push_back(std::stoll(m["seq"].is_string() ? m["seq"].get<std::string>() : m["seq"].dump()));
    EXPECT_EQ(got, k.seqs) << r.dump();
  }
  for (const char* bad : {"mentions:me", "in:general", "before:notadate"}) {
    json r = Call(*ann_, "GET", list + bad);
    EXPECT_EQ(r["code"], 1009) << bad << r.dump();
    EXPECT_EQ(r["data"], "Invalid search query");
  }
}

// A peer's picture is its local identity's avatar, else the identity avatar
// a member profile here carries; a key with neither has none. The
// conversation and request lists show the same URLs.
TEST_P(ChatDM, APeersPictureIsItsIdentitysAvatarElseItsMemberProfiles) {
  const std::string profiled = RemoteKey('7'), bare = RemoteKey('8'), asking = RemoteKey('9');
  auto profile = [&](const std::string& pubkey, const std::string& picture) {
    const global::Time now = global::Time::Now().UTC();
    chat::ChatMemberProfile row{.ServerID = server_id_, .Pubkey = pubkey, .IdentityAvatar = picture,
                                .CreatedAt = now, .UpdatedAt = now};
    ASSERT_FALSE(Store().Insert(row));
  };
  ASSERT_TRUE(Store().Exec("UPDATE chat_identities SET avatar = ? WHERE public_key = ?", {"own.png", ann_key_}).ok());
  profile(ann_key_, "ignored.png");
  profile(profiled, "p.png");
  profile(asking, "r.png");
  const std::string profiled_url =
      "/api/chat/servers/" + server_id_ + "/members/" + profiled + "/identity-avatar/p.png";
  const std::string asking_url = "/api/chat/servers/" + server_id_ + "/members/" + asking + "/identity-avatar/r.png";
  EXPECT_EQ(chat::dm::PeerAvatarURLs(Store(), {ann_key_, profiled, bare, profiled}),
            (std::map<std::string, std::string>{{ann_key_, "/api/chat/identity/avatar/own.png"},
                                                {profiled, profiled_url}}));

  struct Case {
    std::string peer, want;
  };
  const Case cases[] = {{profiled, profiled_url}, {bare, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.peer);
    Member(server_id_, k.peer, true);
    json made = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", k.peer}});
    ASSERT_EQ(made["result"], true) << made.dump();
    EXPECT_EQ(made["data"]["avatarUrl"], k.want) << made.dump();
  }
  json listed = Call(*ann_, "GET", "/api/chat/dms");
  ASSERT_EQ(listed["data"].size(), 2u) << listed.dump();
  for (const json& cv : listed["data"]) {
    EXPECT_EQ(cv["avatarUrl"], cv["peerPubkey"] == profiled ? profiled_url : "") << cv.dump();
  }

  // A request held for Ann names its initiator by the member handle and
  // picture.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET dm_default = ? WHERE pubkey = ?", {true, ann_key_}).ok());
  Member(server_id_, asking, false);
  EXPECT_FALSE(app_->DMRoute()->DMGate(Env(asking, ann_key_), nullptr)) << "held behind a request";
  json reqs = Call(*ann_, "GET", "/api/chat/dms/requests");
  ASSERT_EQ(reqs["data"].size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs["data"][0]["initiatorPubkey"], asking);
  EXPECT_EQ(reqs["data"][0]["initiatorHandle"], asking.substr(8, 4));
  EXPECT_EQ(reqs["data"][0]["avatarUrl"], asking_url);
}

// The served program with the process's clock stopped, so that each step
// of a test happens at a moment of its own choosing.
class ChatDMOnAFakeClock : public ChatDM {
 protected:
  // Whole seconds: the lists name times to the second.
  clk::Fake clock_{std::chrono::time_point_cast<std::chrono::seconds>(clk::Real().Now())};
  clk::ScopedDefault use_clock_{clock_};

  static std::string Stamp() { return global::Time::Now().UTC().Format(global::kRFC3339); }
};

TEST_P(ChatDMOnAFakeClock, ConversationsAndRequestsCarryTheirTimesAndListNewestFirst) {
  // Three conversations made a minute apart: the newest comes first, each
  // with the moment it was made.
  std::vector<std::string> ids, made;
  for (char c : {'a', 'b', 'c'}) {
    Member(server_id_, RemoteKey(c), true);
    made.push_back(Stamp());
    json conv = Call(*ann_, "POST", "/api/chat/dms/create", {{"peerPubkey", RemoteKey(c)}});
    ASSERT_EQ(conv["result"], true) << conv.dump();
    EXPECT_EQ(conv["data"]["createdAt"], made.back()) << conv.dump();
    ids.push_back(conv["data"]["id"]);
    clock_.Advance(std::chrono::minutes(1));
  }
  auto listed = [&] {
    std::vector<std::string> out;
    json l = Call(*ann_, "GET", "/api/chat/dms");
    for (const json& cv : l["data"]) out.push_back(cv["id"]);
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  json l = Call(*ann_, "GET", "/api/chat/dms");
  ASSERT_EQ(l["data"].size(), 3u) << l.dump();
  EXPECT_EQ(l["data"][2]["createdAt"], made[0]);

  // A message moves its conversation to the top; the stored message and
  // the conversation row carry the moment too.
  const std::string sent_at = Stamp();
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/" + ids[0] + "/messages/send",
                 {{"kind", "message"}, {"body", {{"text", "hello"}}}})["result"],
            true);
  EXPECT_EQ(listed(), (std::vector<std::string>{ids[0], ids[2], ids[1]}));
  auto msg = Store().First<chat::ChatDMMessage>("conversation_id = ?", {ids[0]});
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->CreatedAt.UTC().Format(global::kRFC3339), sent_at);
  auto conv = Store().First<chat::ChatDMConversation>("id = ?", {ids[0]});
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(conv->CreatedAt.UTC().Format(global::kRFC3339), made[0]);
  EXPECT_EQ(conv->UpdatedAt.UTC().Format(global::kRFC3339), made[0]);

  // Requests held for Ann a minute apart list newest first with their times.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET dm_default = ? WHERE pubkey = ?", {true, ann_key_}).ok());
  std::vector<std::string> senders, asked;
  for (char c : {'d', 'e', 'f'}) {
    clock_.Advance(std::chrono::minutes(1));
    const std::string s = RemoteKey(c);
    Member(server_id_, s, false);
    asked.push_back(Stamp());
    EXPECT_FALSE(app_->DMRoute()->DMGate(Env(s, ann_key_), nullptr)) << "held behind a request";
    senders.push_back(s);
  }
  json reqs = Call(*ann_, "GET", "/api/chat/dms/requests");
  ASSERT_EQ(reqs["data"].size(), 3u) << reqs.dump();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs["data"][i]["initiatorPubkey"], senders[2 - i]) << reqs.dump();
    EXPECT_EQ(reqs["data"][i]["createdAt"], asked[2 - i]) << reqs.dump();
  }
  // An accepted pair (a DM to a bot opens at once) and a closed pair keep
  // when they were written, too.
  clock_.Advance(std::chrono::minutes(1));
  const std::string accepted_at = Stamp();
  const std::string bot = RemoteKey('g');
  Member(server_id_, bot, true, std::nullopt, true);
  EXPECT_TRUE(app_->DMRoute()->DMGate(Env(ann_key_, bot), nullptr));
  chat::dm::ClosePair(Store(), RemoteKey('h'), ann_key_);
  for (const std::string& id : {chat::DMRequestID(ann_key_, bot), chat::DMClosedMarkerID(RemoteKey('h'), ann_key_)}) {
    auto row = Store().First<chat::ChatDMRequest>("id = ?", {id});
    ASSERT_TRUE(row.ok()) << id;
    EXPECT_EQ(row->CreatedAt.UTC().Format(global::kRFC3339), accepted_at) << row->Status;
    EXPECT_EQ(row->UpdatedAt.UTC().Format(global::kRFC3339), accepted_at) << row->Status;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatDMOnAFakeClock, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

INSTANTIATE_TEST_SUITE_P(Engines, ChatDM, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
