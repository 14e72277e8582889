// Messages of the chat app in the running test edition, on SQLite and
// PostgreSQL: routed envelopes checked, numbered once and spread to who may
// view them, the history by position, an independent member peer in
// python3, a server's content rules, and read receipts and typing here and
// over the relay.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"

namespace chattest {
namespace {

// A member's route frame signed by `signer` under the channel key.
json RouteFrame(const std::string& server, const std::string& channel, const Joiner& signer, const std::string& kind,
                const json& body, std::int64_t seq, const std::string& key, std::int64_t key_version = 1) {
  auto payload = chat::SignAndEncrypt(kind, body.dump(), signer.ed, seq, signer.keys.keys.ed25519_private, key);
  EXPECT_TRUE(payload.ok());
  return {{"type", "route"},    {"serverId", server},         {"channelId", channel},
          {"kind", kind},       {"payload", payload.value()}, {"keyVersion", key_version},
          {"clientSeq", seq},   {"id", chat::EnvelopeID(payload.value(), seq, "2026-01-01T00:00:00Z")}};
}

TEST_P(ChatServed, ARoutedEnvelopeIsCheckedInOrderNumberedOnceAndSpreadToWhoMayViewIt) {
  const std::string a = Post("/servers", {{"name", "Route"}})["data"]["id"];
  // The system bot's join rows would take the channel's first numbers.
  ASSERT_EQ(Post("/servers/" + a + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + a + "/invites/create", json::object())["data"]["code"];
  OnlineMember bob = GoOnline(server_->Port(), {code}, {a});
  OnlineMember sue = GoOnline(server_->Port(), {code}, {a});
  ASSERT_TRUE(bob.ws && sue.ws);
  db::DB h = Store();
  auto general = h.First<chat::ChatChannel>("server_id = ? AND name = ?", {a, "general"});
  ASSERT_TRUE(general.ok());
  const std::string ch = general->ID;
  auto hex = enc::ForUser(uid_)->Decrypt(general->ChannelKeyEnc);
  ASSERT_TRUE(hex.ok());
  const std::string key = chat::HexDecodeChannelKey(*hex).value();
  json kb = Post("/servers/" + a + "/channels/create", {{"name", "docs"}, {"type", "kb"}});
  ASSERT_EQ(kb["result"], true) << kb.dump();
  const std::string kb_id = kb["data"]["id"];
  auto kb_row = h.First<chat::ChatChannel>("id = ?", {kb_id});
  const std::string kb_key = chat::HexDecodeChannelKey(enc::ForUser(uid_)->Decrypt(kb_row->ChannelKeyEnc).value()).value();

  // Refusals, each answered to the sender alone with its context.
  json foreign = RouteFrame(a, ch, sue.j, "message", {{"text", "hi"}}, 7, key);
  json mismatch = RouteFrame(a, ch, bob.j, "reaction", {{"targetSeq", 1}, {"emoji", "x"}}, 8, key);
  mismatch["kind"] = "message";
  json garbage = RouteFrame(a, ch, bob.j, "message", {{"text", "hi"}}, 9, key);
  garbage["payload"] = "bm90IGEgcGF5bG9hZA==";
  json unknown_channel = RouteFrame(a, "ch_nowhere", bob.j, "message", {{"text", "hi"}}, 10, key);
  json unknown_kind = RouteFrame(a, ch, bob.j, "nonsense", {{"text", "hi"}}, 11, key);
  // Signed with bob's own key, so the signature holds, but naming sue as
  // its sender.
  json impostor = RouteFrame(a, ch, bob.j, "message", {{"text", "hi"}}, 17, key);
  impostor["payload"] =
      chat::SignAndEncrypt("message", R"({"text":"hi"})", sue.j.ed, 17, bob.j.keys.keys.ed25519_private, key).value();
  impostor["id"] = chat::EnvelopeID(impostor["payload"].get<std::string>(), 17, "2026-01-01T00:00:00Z");
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "\xc3\xa9";
  struct Refusal {
    const char* name;
    json frame;
    const char* error;
  } refusals[] = {
      {"no such channel", unknown_channel, "unknown_channel"},
      {"no such kind", unknown_kind, "unknown_kind"},
      {"a system row from a member", RouteFrame(a, ch, bob.j, "system", {{"text", "x"}}, 12, key),
       "permission_denied"},
      {"a key version above the channel's", RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 13, key, 2),
       "stale_key"},
      {"an article in a chat channel", RouteFrame(a, ch, bob.j, "kb-article", {{"title", "t"}}, 14, key),
       "kind_not_allowed"},
      {"a message in a knowledge-base channel", RouteFrame(a, kb_id, bob.j, "message", {{"text", "x"}}, 15, kb_key),
       "kind_not_allowed"},
      {"another member's signed payload", foreign, "permission_denied"},
      {"a payload naming another member as its sender", impostor, "permission_denied"},
      {"a payload the host cannot open", garbage, "permission_denied"},
      {"a payload of another kind", mismatch, "kind_mismatch"},
      {"2001 code points", RouteFrame(a, ch, bob.j, "message", {{"text", long_text}}, 16, key), "message_too_long"},
      {"an edit of another member's message", RouteFrame(a, ch, bob.j, "edit", {{"targetSeq", 1}, {"text", "x"}}, 0, key),
       "permission_denied"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(bob.ws->Send(r.frame.dump()));
    json want{{"type", "error"}, {"error", r.error}, {"channelId", r.frame["channelId"]}, {"envelopeId", r.frame["id"]}};
    if (r.frame["clientSeq"].get<std::int64_t>() > 0) want["clientSeq"] = r.frame["clientSeq"];
    EXPECT_EQ(NextFrame(*bob.ws, "error"), want) << r.name;
  }
  EXPECT_TRUE(NextFrame(*sue.ws, "route", std::chrono::milliseconds(300)).is_null()) << "nothing refused spreads";
  EXPECT_EQ(h.Count<chat::ChatProcessedEnvelope>("server_id = ?", {a}).value(), 0);

  // Accepted: 2000 code points, numbered after nothing, acknowledged to the
  // sender and written to the other member with the host number and the
  // connection's identity as sender.
  std::string text2000 = long_text.substr(2);
  json post = RouteFrame(a, ch, bob.j, "message", {{"text", text2000}}, 5, key);
  post["senderPubkey"] = sue.j.ed;
  ASSERT_TRUE(bob.ws->Send(post.dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "seq_ack"),
            (json{{"type", "seq_ack"}, {"channelId", ch}, {"clientSeq", 5}, {"hostSeq", 1}}));
  json got = NextFrame(*sue.ws, "route");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["hostSeq"], 1);
  EXPECT_EQ(got["payload"], post["payload"]);
  EXPECT_EQ(got["senderPubkey"], bob.j.ed);
  // The host's own member stores it once, with its number.
  const std::string history = "/servers/" + a + "/channels/" + ch + "/messages";
  json listed;
  for (int i = 0; i < 100; ++i) {
    listed = Get(history)["data"]["messages"];
    if (listed.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["hostSeq"], 1);
  EXPECT_EQ(listed[0]["seq"], "1");
  EXPECT_EQ(listed[0]["senderPubkey"], bob.j.ed);
  EXPECT_EQ(listed[0]["status"], "delivered");
  EXPECT_EQ(listed[0]["body"]["text"], text2000);
  // The same envelope again: the same number, acknowledged, not spread.
  post.erase("senderPubkey");
  ASSERT_TRUE(bob.ws->Send(post.dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "seq_ack")["hostSeq"], 1);
  EXPECT_TRUE(NextFrame(*sue.ws, "route", std::chrono::milliseconds(500)).is_null());
  // Sue's answer is number 2; an edit carries no number and gets no ack.
  ASSERT_TRUE(sue.ws->Send(RouteFrame(a, ch, sue.j, "message", {{"text", "yes"}}, 1, key).dump()));
  EXPECT_EQ(NextFrame(*sue.ws, "seq_ack")["hostSeq"], 2);
  EXPECT_EQ(NextFrame(*bob.ws, "route")["hostSeq"], 2);
  // Bob may edit the message the host stored at position 1.
  const global::Time now = global::Time::Now();
  auto stored = [&] { return h.Count<chat::ChatMessage>("server_id = ? AND channel_id = ?", {a, ch}).value(); };
  for (int i = 0; i < 100 && stored() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored(), 2) << "one row per envelope on the host";
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "edit", {{"targetSeq", 1}, {"text", "fixed"}}, 0, key).dump()));
  json edit = NextFrame(*sue.ws, "route");
  ASSERT_FALSE(edit.is_null());
  EXPECT_EQ(edit["kind"], "edit");
  EXPECT_FALSE(edit.contains("hostSeq"));
  EXPECT_TRUE(NextFrame(*bob.ws, "seq_ack", std::chrono::milliseconds(300)).is_null());

  // A frame without a payload is dropped unanswered. A channel whose key
  // moved to version 2 takes only frames naming 2.
  json bare = RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 20, key);
  bare.erase("payload");
  ASSERT_TRUE(bob.ws->Send(bare.dump()));
  EXPECT_TRUE(NextFrame(*bob.ws, "", std::chrono::milliseconds(300)).is_null());
  ASSERT_TRUE(h.Exec("UPDATE chat_channels SET key_version = 2 WHERE id = ?", {ch}).ok());
  struct Version {
    std::int64_t named;
    const char* answer;
  };
  for (const Version& v : {Version{0, "error"}, Version{1, "error"}, Version{2, "seq_ack"}}) {
    ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "message", {{"text", "v"}}, 30 + v.named, key, v.named).dump()));
    json answer = NextFrame(*bob.ws, "");
    EXPECT_EQ(answer.value("type", ""), v.answer) << v.named << " " << answer.dump();
    if (std::string(v.answer) == "error") {
      EXPECT_EQ(answer["error"], "stale_key") << v.named;
    }
  }
  EXPECT_EQ(NextFrame(*sue.ws, "route")["keyVersion"], 2);

  // A timed-out member is refused; one who cannot view the channel gets
  // nothing of it.
  ASSERT_TRUE(h.Exec("UPDATE chat_members SET timeout_until = ? WHERE pubkey = ?",
                     {now.Add(std::chrono::hours(1)).UTC(), bob.j.ed}).ok());
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 6, key).dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "error")["error"], "timed_out");
  ASSERT_TRUE(h.Exec("UPDATE chat_members SET timeout_until = NULL").ok());
  // A channel only sue's role may view: bob may not post there and hears
  // nothing of sue's post.
  json secret = Post("/servers/" + a + "/channels/create", {{"name", "secret"}});
  ASSERT_EQ(secret["result"], true) << secret.dump();
  const std::string secret_id = secret["data"]["id"];
  auto secret_row = h.First<chat::ChatChannel>("id = ?", {secret_id});
  const std::string secret_key =
      chat::HexDecodeChannelKey(enc::ForUser(uid_)->Decrypt(secret_row->ChannelKeyEnc).value()).value();
  auto sue_row = h.First<chat::ChatMember>("server_id = ? AND pubkey = ?", {a, sue.j.ed});
  ASSERT_TRUE(sue_row.ok());
  chat::ChatRole viewers{.ID = "role_viewers_" + a, .ServerID = a, .Name = "viewers", .Position = 2};
  chat::ChatMemberRole link{.MemberID = sue_row->ID, .RoleID = viewers.ID, .ServerID = a, .CreatedAt = now};
  chat::ChatPermissionOverride deny{.ServerID = a, .ChannelID = secret_id, .RoleID = "role_everyone_" + a,
                                    .DenyBits = 1};
  chat::ChatPermissionOverride allow{.ServerID = a, .ChannelID = secret_id, .RoleID = viewers.ID, .AllowBits = 3};
  ASSERT_FALSE(h.Insert(viewers));
  ASSERT_FALSE(h.Insert(link));
  ASSERT_FALSE(h.Insert(deny));
  ASSERT_FALSE(h.Insert(allow));
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, secret_id, bob.j, "message", {{"text", "x"}}, 7, secret_key).dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "error")["error"], "permission_denied");
  ASSERT_TRUE(sue.ws->Send(RouteFrame(a, secret_id, sue.j, "message", {{"text", "unseen"}}, 3, secret_key).dump()));
  EXPECT_EQ(NextFrame(*sue.ws, "seq_ack")["hostSeq"], 1);
  EXPECT_TRUE(NextFrame(*bob.ws, "route", std::chrono::milliseconds(300)).is_null());
}

TEST_P(ChatServed, TheHistoryPagesByPositionAndHidesOtherMembersWhispers) {
  const std::string a = Post("/servers", {{"name", "History"}})["data"]["id"];
  db::DB h = Store();
  const std::string ch = h.First<chat::ChatChannel>("server_id = ?", {a}).value().ID;
  const std::string me = Get("/identity")["data"]["publicKey"];
  const global::Time now = global::Time::Now();
  // Positions 1..60 (every third numbered by the host), a whisper to me, a
  // whisper to someone else and a tombstone.
  auto add = [&](std::int64_t seq, std::optional<std::int64_t> host_seq, const std::string& audience,
                 bool deleted = false) {
    chat::ChatMessage m{.ServerID = a, .ChannelID = ch, .SenderPubkey = "ed25519_x", .Seq = seq, .Kind = "message",
                        .Body = deleted ? "" : "{\"text\":\"m\"}", .SentAt = now.Add(std::chrono::seconds(seq)),
                        .HostSeq = host_seq, .AudiencePubkey = audience, .CreatedAt = now, .UpdatedAt = now};
    if (deleted) m.DeletedAt = now;
    ASSERT_FALSE(h.Insert(m));
  };
  for (std::int64_t i = 1; i <= 60; ++i) add(i % 3 == 0 ? 1000 + i : i, i % 3 == 0 ? std::optional(i) : std::nullopt, "");
  add(61, std::nullopt, me);
  add(62, std::nullopt, "ed25519_someone");
  add(63, std::nullopt, "", true);
  const std::string base = "/servers/" + a + "/channels/" + ch + "/messages";
  struct Case {
    std::string query;
    std::size_t size;
    bool more;
    std::string first, last;
  } cases[] = {
      {"", 50, true, "63", "13"},          {"?limit=0", 50, true, "63", "13"},
      {"?limit=201", 50, true, "63", "13"}, {"?limit=abc", 50, true, "63", "13"},
      {"?limit=200", 62, false, "63", "1"}, {"?before=x", 50, true, "63", "13"},
      {"?before=58&limit=3", 3, true, "57", "55"},
      {"?after=59", 3, false, "60", "63"},  {"?after=10&before=13", 2, false, "11", "12"},
      {"?kind=reaction,poll", 0, false, "", ""},
  };
  for (const Case& k : cases) {
    json page = Get(base + k.query);
    ASSERT_EQ(page["result"], true) << k.query << page.dump();
    const json& msgs = page["data"]["messages"];
    ASSERT_EQ(msgs.size(), k.size) << k.query;
    EXPECT_EQ(page["data"]["hasMore"], k.more) << k.query;
    if (k.size == 0) continue;
    EXPECT_EQ(msgs.front()["seq"], k.first) << k.query;
    EXPECT_EQ(msgs.back()["seq"], k.last) << k.query;
    for (const json& m : msgs) EXPECT_NE(m["seq"], "62") << "another member's whisper";
  }
  json newest = Get(base + "?limit=3")["data"]["messages"];
  EXPECT_TRUE(newest[0]["body"].is_null()) << "a tombstone has no body";
  EXPECT_TRUE(newest[0].contains("deletedAt"));
  EXPECT_EQ(newest[1]["audiencePubkey"], me);
  json numbered = Get(base + "?before=58&limit=1")["data"]["messages"][0];
  EXPECT_EQ(numbered["seq"], "57");
  EXPECT_EQ(numbered["hostSeq"], 57);
  EXPECT_EQ(std::string(numbered["sentAt"]).size(), 20u);
  ExpectRefused(Get("/servers/srv_nowhere/channels/" + ch + "/messages"), 1009);
}

// A member instance written apart from ours, on Debian's python3-websockets
// and python3-cryptography: what it posts our host opens and stores, what
// our user posts it opens, and a payload it re-seals from another member's
// signed record is refused.
TEST_P(ChatServed, AnIndependentMemberPeerPostsAndOpensEnvelopesAndCannotPassOnAnothersSignedPayload) {
  if (testsupport::RunProcess({"/usr/bin/python3", "-c", "import websockets, cryptography"}).status != 0) {
    GTEST_SKIP() << "python3-websockets or python3-cryptography is missing (scripts/install-deps.sh)";
  }
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Peers"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save",
                 {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner py = Joiner::Make(), sue = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, py);
  (void)RedeemedKey(server_->Port(), code, sue);
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok());
  auto hex = enc::ForUser(uid_)->Decrypt(general->ChannelKeyEnc);
  ASSERT_TRUE(hex.ok());
  const std::string channel_key = chat::HexDecodeChannelKey(*hex).value();
  // Sue's own record, which the peer will try to pass off on its connection.
  auto sues = chat::SignAndEncrypt("message", R"({"text":"sue's words"})", sue.ed, 1, sue.keys.keys.ed25519_private,
                                   channel_key);
  ASSERT_TRUE(sues.ok());

  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const json headers = {{"X-API-Key", key.Key}, {"X-Timestamp", ts},
                        {"X-Signature", global::SignHMAC(key.Secret, ts, "GET", "/extapi/chat/v1/relay", "")}};
  const fs::path out = server_->Dir() / "peer.out";
  auto lines = [&] {
    std::ifstream f(out);
    std::vector<std::string> got;
    for (std::string l; std::getline(f, l);) got.push_back(l);
    return got;
  };
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess(
        {"/usr/bin/timeout", "60", "/usr/bin/python3", std::string(CHAT_TEST_DIR) + "/member_peer.py",
         "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/extapi/chat/v1/relay", headers.dump(), id,
         general->ID, crypto::HexEncode(channel_key), crypto::HexEncode(py.keys.keys.ed25519_private.substr(0, 32)),
         std::to_string(general->KeyVersion), *sues, "from ann", out.string()});
  });
  auto has = [&](const std::string& prefix) {
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return has("ACK 1 ") && has("REFUSED 2 "); }, std::chrono::seconds(30)))
      << testing::PrintToString(lines());
  EXPECT_TRUE(has("REFUSED 2 permission_denied")) << testing::PrintToString(lines());

  // Our host opened and stored the peer's message for its own user; Sue's
  // words are nowhere.
  const std::string list = "/servers/" + id + "/channels/" + general->ID + "/messages";
  json mine;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const json page = Get(list);
    for (const json& m : page["data"]["messages"]) {
      if (m["body"].is_object() && m["body"].value("text", "") == "from the python peer") mine = m;
    }
    return !mine.is_null();
  })) << Get(list).dump();
  EXPECT_EQ(mine["senderPubkey"], py.ed);
  EXPECT_TRUE(mine.contains("hostSeq")) << mine.dump();
  EXPECT_EQ(Get(list).dump().find("sue's words"), std::string::npos);

  // Our user's message reaches the peer, which opens it and checks the
  // signature against the sender the host names.
  json sent = Post("/servers/" + id + "/channels/" + general->ID + "/messages/send",
                   {{"kind", "message"}, {"body", {{"text", "from ann"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const testsupport::ProcessResult done = peer.get();
  EXPECT_EQ(done.status, 0) << done.out;
  std::string opened;
  for (const std::string& l : lines()) {
    if (l.rfind("OPENED ", 0) == 0 && l.find("from ann") != std::string::npos) opened = l;
  }
  ASSERT_FALSE(opened.empty()) << testing::PrintToString(lines());
  const std::string ann = sent["data"]["senderPubkey"];
  EXPECT_EQ(opened.substr(7, ann.size()), ann);
  json signed_record = json::parse(opened.substr(8 + ann.size()), nullptr, false);
  EXPECT_EQ(signed_record["sender"], ann);
  EXPECT_EQ(signed_record["kind"], "message");
}

TEST_P(ChatServed, AServersContentRulesRefuseAMembersMessageButNotTheOwnersAndFollowASave) {
  const std::string id = Post("/servers", {{"name", "Rules"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto save = [&](const std::string& key, const json& value, const std::string& type) {
    json r = Post("/servers/" + id + "/settings/save", {{"key", key}, {"value", value}, {"type", type}});
    ASSERT_EQ(r["result"], true) << r.dump();
  };
  // No join line for bob: the channel then holds only what the cases send.
  save("systemMessages.joinLeave", false, "bool");
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  save("blockedWords", {"bad*word", "spam"}, "strings");
  save("blockedUrlPatterns", {"Evil.Example "}, "strings");
  save("maxMentionsPerMessage", 3, "int");
  const std::string ch = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const std::string path = "/api/chat/servers/" + id + "/channels/" + ch + "/messages/send";
  auto send = [&](RawClient& who, const json& body) {
    return json::parse(who.Send("POST", path, json{{"kind", "message"}, {"body", body}}.dump()).body, nullptr, false);
  };
  const std::string blocked = "Your message was blocked by this server's content rules.";
  const std::string mentions = "Too many mentions \xE2\x80\x94 this server limits mentions per message.";
  struct Case {
    json body;
    std::string refusal;
  } cases[] = {
      {{{"text", "hello all"}}, ""},
      {{{"text", "sp\xE2\x80\x8B" "am"}}, blocked},
      {{{"text", "sp\xC3\xA1m"}}, blocked},
      {{{"text", "that was a bad long word"}}, blocked},
      {{{"text", "badword here"}}, ""},
      {{{"text", "look https://EVIL.example/x"}}, blocked},
      {{{"text", "evil.example is down"}}, ""},
      {{{"text", "hi"}, {"mentions", {"ed_a", "ed_b", "ed_c"}}}, ""},
      {{{"text", "hi @here"}, {"mentions", {"ed_a", "ed_b", "ed_c"}}}, ""},  // bob may not call everyone
      {{{"text", "hi"}, {"mentions", {"ed_a", "ed_b", "ed_c", "ed_d"}}}, mentions},
  };
  for (const Case& k : cases) {
    json r = send(bob, k.body);
    if (k.refusal.empty()) {
      EXPECT_EQ(r["result"], true) << k.body.dump() << r.dump();
    } else {
      EXPECT_EQ(r["result"], false) << k.body.dump();
      EXPECT_EQ(r["code"], 0) << r.dump();
      EXPECT_EQ(r["data"], k.refusal) << r.dump();
    }
  }
  std::int64_t kept = *Store().Count<chat::ChatMessage>("server_id = ? AND channel_id = ? AND sender_pubkey <> ?",
                                                        {id, ch, std::string(Get("/identity")["data"]["publicKey"])});
  EXPECT_EQ(kept, 5) << "refused messages are not stored";
  // The owner holds Manage Messages: no word, link or mention rule holds.
  EXPECT_EQ(send(*client_, {{"text", "spam https://evil.example @here"}, {"mentions", {"a", "b", "c", "d"}}})["result"],
            true);
  // The next message follows a saved change.
  save("blockedWords", {"eggs"}, "strings");
  EXPECT_EQ(send(bob, {{"text", "spam"}})["result"], true);
  EXPECT_EQ(send(bob, {{"text", "EGGS"}})["data"], blocked);
}

TEST_P(ChatServed, ReadReceiptsAndTypingReachTheOtherMembersHereAndOverTheRelayButNotTheReader) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Reads"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto bob_call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = bob.Send(method, "/api/chat" + path, body);
    return std::make_pair(r.status, json::parse(r.body, nullptr, false));
  };
  ASSERT_EQ(bob_call("POST", "/servers/join", json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).second["result"],
            true);
  const std::string bob_key = bob_call("GET", "/identity").second["data"]["publicKey"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, j);
  auto relay = RelaySocket(server_->Port(), key);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  web::WsClient& peer = **relay;
  ASSERT_TRUE(peer.Send(json{{"type", "register"}, {"pubkey", j.ed}, {"handle", "joe"}, {"servers", {id}}}.dump()));
  ASSERT_FALSE(NextFrame(peer, "registered").is_null());

  const std::string ch = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const std::string base = "/servers/" + id + "/channels/" + ch;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(base + "/messages/send", {{"kind", "message"}, {"body", {{"text", "hi"}}}})["result"], true);
  }
  auto ann_sock = testsupport::BrowserSocket(server_->Port(), *client_);
  auto bob_sock = testsupport::BrowserSocket(server_->Port(), bob);
  ASSERT_TRUE(ann_sock && bob_sock);
  auto unread = [&] {
    json list = bob_call("GET", "/servers/" + id + "/channels").second;
    for (const json& c : list["data"]) {
      if (c["id"] == ch) return std::make_pair(c["unread"].get<int>(), c["mentions"].get<int>());
    }
    ADD_FAILURE() << list.dump();
    return std::make_pair(-1, -1);
  };
  EXPECT_EQ(unread(), std::make_pair(3, 0));

  // Bob reads: Ann's browser and the relay peer hear it, Bob's own does not.
  auto [status, read] = bob_call("POST", base + "/read");
  ASSERT_EQ(read["result"], true) << read.dump();
  const std::int64_t end = read["data"]["pos"];
  EXPECT_GE(end, 3);
  EXPECT_EQ(unread(), std::make_pair(0, 0));
  json pushed = json::parse(testsupport::NextPush(*ann_sock, "chat-read-update"), nullptr, false);
  EXPECT_EQ(pushed, (json{{"serverId", id}, {"channelId", ch}, {"memberPubkey", bob_key}, {"handle", "bobby"},
                          {"pos", end}}));
  EXPECT_EQ(NextFrame(peer, "read_update"), (json{{"type", "read_update"}, {"serverId", id}, {"channelId", ch},
                                                  {"pubkey", bob_key}, {"handle", "bobby"}, {"pos", end}}));
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-read-update", std::chrono::milliseconds(300)), "");
  // A second read moves nothing and tells no one.
  EXPECT_EQ(bob_call("POST", base + "/read").second["data"]["pos"], end);
  EXPECT_TRUE(NextFrame(peer, "read_update", std::chrono::milliseconds(500)).is_null());
  EXPECT_EQ(bob_call("POST", "/servers/" + id + "/channels/read", "not json").second["data"]["count"], 1);

  // Typing: once per 2 s; the route answers 204 either way.
  auto [typed, typed_body] = bob_call("POST", base + "/typing");
  EXPECT_EQ(typed, 204);
  json typing = NextFrame(peer, "typing");
  EXPECT_EQ(typing, (json{{"type", "typing"}, {"serverId", id}, {"channelId", ch}, {"pubkey", bob_key},
                          {"handle", "bobby"}}));
  EXPECT_EQ(json::parse(testsupport::NextPush(*ann_sock, "chat-typing"), nullptr, false)["memberPubkey"], bob_key);
  EXPECT_EQ(bob_call("POST", base + "/typing").first, 204);
  EXPECT_TRUE(NextFrame(peer, "typing", std::chrono::milliseconds(1000)).is_null()) << "throttled";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(bob_call("POST", base + "/typing").first, 204);
  EXPECT_FALSE(NextFrame(peer, "typing").is_null()) << "2 s after the first";
  ExpectRefused(bob_call("POST", "/servers/" + id + "/channels/ch_nowhere/typing").second, 1009);

  // The peer's own typing and reads reach both local members under the
  // name and key it registered with, whatever the frame claims.
  ASSERT_TRUE(peer.Send(json{{"type", "typing"}, {"serverId", id}, {"channelId", ch}, {"pubkey", bob_key},
                             {"handle", "mallory"}}.dump()));
  json heard = json::parse(testsupport::NextPush(*bob_sock, "chat-typing"), nullptr, false);
  EXPECT_EQ(heard["memberPubkey"], j.ed);
  EXPECT_EQ(heard["handle"], "joe");
  ASSERT_TRUE(peer.Send(json{{"type", "read_update"}, {"serverId", id}, {"channelId", ch}, {"pos", 12.9}}.dump()));
  EXPECT_EQ(json::parse(testsupport::NextPush(*ann_sock, "chat-read-update"), nullptr, false)["pos"], 12);

  // The member API signals typing as the key's member, throttled as well.
  const std::string ext_typing = "/extapi/chat/v1/member/servers/" + id + "/channels/" + ch + "/typing";
  (void)ExtSend(server_->Port(), "POST", ext_typing, "", &key);
  EXPECT_EQ(json::parse(testsupport::NextPush(*bob_sock, "chat-typing"), nullptr, false)["memberPubkey"], j.ed);
  (void)ExtSend(server_->Port(), "POST", ext_typing, "", &key);
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-typing", std::chrono::milliseconds(500)), "");
  EXPECT_EQ(ExtSend(server_->Port(), "POST", "/extapi/chat/v1/member/servers/" + id + "/channels/ch_nowhere/typing",
                    "", &key)["code"],
            1009);

  json states = Get("/servers/" + id + "/read-state")["data"];
  ASSERT_EQ(states.size(), 1u) << states.dump();
  EXPECT_EQ(states[0], (json{{"pubkey", bob_key}, {"handle", "bobby"}, {"channelId", ch}, {"pos", end}}));
}

}  // namespace
}  // namespace chattest
