// Identity keys, the sealed box and the channel payload: sizes and forms,
// the exact refusals, and the refusal of every altered byte.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/pictures.hpp"
#include "codec/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"

namespace {

using namespace chat;

GeneratedIdentity NewIdentity() {
  auto id = GenerateIdentityKeys();
  EXPECT_TRUE(id.ok());
  return *id;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ChatIdentityKeys, TextsAreCanonicalAndTheBundleReopensToTheSameKeys) {
  GeneratedIdentity id = NewIdentity();
  const std::string ed = Ed25519PubkeyText(id.keys.ed25519_public);
  const std::string x = X25519PubkeyText(id.keys.x25519_public);
  EXPECT_EQ(ed.size(), 72u);
  EXPECT_EQ(x.size(), 71u);
  EXPECT_TRUE(IsCanonicalEd25519Pubkey(ed));
  EXPECT_TRUE(IsCanonicalX25519Pubkey(x));
  EXPECT_EQ(ParseEd25519Pubkey(ed).value(), id.keys.ed25519_public);
  EXPECT_EQ(ParseX25519Pubkey(x).value(), id.keys.x25519_public);

  const std::string json_text = SerializeBundle(id.bundle).value();
  EXPECT_TRUE(StartsWith(json_text, "{\"ed25519\":\"")) << json_text;
  auto keys = LoadKeySet(ParseBundle(json_text).value());
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(keys->ed25519_private, id.keys.ed25519_private);
  EXPECT_EQ(keys->ed25519_public, id.keys.ed25519_private.substr(32));
  EXPECT_EQ(keys->x25519_public, id.keys.x25519_public);
  EXPECT_EQ(keys->x25519_private, id.keys.x25519_private);

  KeyBundle short_ed = id.bundle;
  short_ed.ed25519.resize(64);
  EXPECT_EQ(LoadKeySet(short_ed).error().Text(), "ed25519 private key wrong size: 32");
  EXPECT_FALSE(ParseBundle("not json").ok());
}

TEST(ChatIdentityKeys, OnlyTheCanonicalPubkeyTextParses) {
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"canonical", "ed25519_" + hex, true},
      {"upper-case digits", "ed25519_" + std::string(64, 'A'), false},
      {"upper-case prefix", "ED25519_" + hex, false},
      {"other eight-character prefix", "x25519__" + hex, false},
      {"bare prefix", "ed25519_", false},
      {"one digit short", "ed25519_" + hex.substr(1), false},
      {"not hex", "ed25519_" + std::string(64, 'g'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseEd25519Pubkey(c.text).ok(), c.ok);
    EXPECT_EQ(IsCanonicalEd25519Pubkey(c.text), c.ok);
  }
  EXPECT_EQ(ParseEd25519Pubkey("ed25519_").error().Text(), "invalid ed25519 key format");
  EXPECT_TRUE(ParseX25519Pubkey("x25519_" + hex).ok());
  EXPECT_FALSE(ParseX25519Pubkey("X25519_" + hex).ok());
}

TEST(ChatSealedBox, OpensForTheRecipientOnlyAndRefusesEveryChange) {
  GeneratedIdentity to = NewIdentity(), other = NewIdentity();
  const std::string box = SealedBox("channel key bytes", to.keys.x25519_public).value();
  EXPECT_EQ(box.size(), 60u + 17u);
  EXPECT_EQ(OpenSealedBox(box, to.keys.x25519_private).value(), "channel key bytes");
  EXPECT_NE(SealedBox("channel key bytes", to.keys.x25519_public).value(), box) << "fresh key and nonce";
  EXPECT_TRUE(StartsWith(OpenSealedBox(box, other.keys.x25519_private).error().Text(), "decrypt sealed box: "));
  for (std::size_t i = 0; i < box.size(); ++i) {
    std::string changed = box;
    changed[i] ^= 0x01;
    EXPECT_FALSE(OpenSealedBox(changed, to.keys.x25519_private).ok()) << "byte " << i;
  }
  const std::string empty = SealedBox("", to.keys.x25519_public).value();
  EXPECT_EQ(empty.size(), 60u);
  EXPECT_EQ(OpenSealedBox(empty, to.keys.x25519_private).value(), "");
  EXPECT_EQ(OpenSealedBox(box.substr(0, 43), to.keys.x25519_private).error().Text(), "ciphertext too short");
  EXPECT_TRUE(StartsWith(OpenSealedBox(box.substr(0, 44), to.keys.x25519_private).error().Text(),
                         "decrypt sealed box: "));
  EXPECT_TRUE(StartsWith(SealedBox("x", std::string(32, '\0')).error().Text(), "compute shared secret: "));
}

TEST(ChatPayload, VerifiesAgainstTheGivenSenderAndRefusesOthers) {
  GeneratedIdentity me = NewIdentity(), other = NewIdentity();
  const std::string key(32, 'k'), other_key(32, 'q');
  const std::string sender = Ed25519PubkeyText(me.keys.ed25519_public);
  const std::string body = R"({"text":"hi","n":[1,2]})";
  auto payload = SignAndEncrypt("text", body, sender, 7, me.keys.ed25519_private, key);
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  auto p = DecryptAndVerify(*payload, key, sender);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Kind, "text");
  EXPECT_EQ(nlohmann::json::parse(p->Body.text), nlohmann::json::parse(body));
  EXPECT_EQ(p->Sender, sender);
  EXPECT_EQ(p->Seq, 7);
  ASSERT_EQ(p->SentAt.size(), 20u) << p->SentAt;
  EXPECT_EQ(p->SentAt.back(), 'Z');
  EXPECT_NE(SignAndEncrypt("text", body, sender, 7, me.keys.ed25519_private, key).value(), *payload);

  EXPECT_EQ(DecryptAndVerify(*payload, key, Ed25519PubkeyText(other.keys.ed25519_public)).error().Text(),
            "signature verification failed");
  EXPECT_TRUE(StartsWith(DecryptAndVerify(*payload, other_key, sender).error().Text(), "decrypt payload: decrypt: "));
  EXPECT_FALSE(SignAndEncrypt("text", "{not json", sender, 1, me.keys.ed25519_private, key).ok());

  // 63 bytes of plaintext cannot hold a signature; 11 bytes cannot hold a nonce.
  EXPECT_EQ(DecryptAndVerify(EncryptWithChannelKey(key, std::string(63, 's')).value(), key, sender).error().Text(),
            "payload too short for signature");
  EXPECT_EQ(DecryptAndVerify(codec::Base64Encode(std::string(11, 'n')), key, sender).error().Text(),
            "decrypt payload: ciphertext too short");
  // The URL-safe alphabet is refused.
  std::string url = *payload;
  for (char& ch : url) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  if (url != *payload) {
    EXPECT_TRUE(StartsWith(DecryptWithChannelKey(key, url).error().Text(), "decode base64: "));
  }
  EXPECT_FALSE(DecryptWithChannelKey(key, "AAAA-_AA").ok());

  EXPECT_EQ(HexDecodeChannelKey(std::string(64, 'a')).value(), std::string(32, '\xaa'));
  EXPECT_EQ(HexDecodeChannelKey(std::string(62, 'a')).error().Text(), "channel key wrong size: 31");
}

// A record as another instance may have written it, signed and sealed.
std::string SealRecord(const GeneratedIdentity& id, const std::string& key, const std::string& record) {
  return EncryptWithChannelKey(key, crypto::Ed25519Sign(id.keys.ed25519_private.substr(0, 32), record) + record)
      .value();
}

TEST(ChatPayload, ReadsTheMembersOfASignedRecordAndItsBodyAsWritten) {
  GeneratedIdentity me = NewIdentity();
  const std::string key(32, 'k');
  const std::string sender = Ed25519PubkeyText(me.keys.ed25519_public);
  struct Case {
    std::string record;
    std::string kind, body;
    std::int64_t seq;
    std::string sent_at, sender;
  };
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  const Case cases[] = {
      {R"({"kind":"text","body":{"text":"a \"}\" b","n":[1,{"x":null}]},"sender":"s","seq":3,"sentAt":"t"})", "text",
       R"({"text":"a \"}\" b","n":[1,{"x":null}]})", 3, "t", "s"},
      // Spaces as another writer leaves them; the body keeps its own.
      {"{ \"seq\" : 9 ,\n \"body\" :\t[ 1, 2 ] , \"kind\": \"edit\" }", "edit", "[ 1, 2 ]", 9, "", ""},
      {R"({"body":"plain \\ \" text","kind":"k"})", "k", R"("plain \\ \" text")", 0, "", ""},
      {R"({"body":-12.5e+3,"seq":2})", "", "-12.5e+3", 2, "", ""},
      {R"({"body":0})", "", "0", 0, "", ""},
      {R"({"body":true,"sentAt":"2026-01-01T00:00:00Z"})", "", "true", 0, "2026-01-01T00:00:00Z", ""},
      {R"({"body":false})", "", "false", 0, "", ""},
      {R"({"body":null})", "", "null", 0, "", ""},
      {R"({"body":{}})", "", "{}", 0, "", ""},
      // Nested members of the same names do not count; of repeated ones
      // the last does; members of another type read as empty.
      {R"({"body":{"kind":"inner","seq":5,"body":1},"kind":"outer"})", "outer", R"({"kind":"inner","seq":5,"body":1})",
       0, "", ""},
      {R"({"kind":"first","body":1,"kind":"second","body":[2]})", "second", "[2]", 0, "", ""},
      {R"({"kind":7,"sender":{"a":"b"},"seq":"3","body":1})", "", "1", 0, "", ""},
      {R"({"kind":"a","kind":{"x":1}})", "", "", 0, "", ""},
      {R"({"seq":4.0})", "", "", 4, "", ""},
      {R"({"bo\u0064y":[3],"kind":"escaped key"})", "escaped key", "[3]", 0, "", ""},
      {"{\"body\":" + deep + "}", "", deep, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto p = DecryptAndVerify(SealRecord(me, key, c.record), key, sender);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Body.text, c.body);
    EXPECT_EQ(p->Seq, c.seq);
    EXPECT_EQ(p->SentAt, c.sent_at);
    EXPECT_EQ(p->Sender, c.sender);
  }

  struct Refusal {
    std::string record, error;
  };
  const Refusal refusals[] = {
      {"[1]", "unmarshal payload: not a JSON object"},
      {"\"text\"", "unmarshal payload: not a JSON object"},
      {"5", "unmarshal payload: not a JSON object"},
      {R"({"kind":"text")", "unmarshal payload: invalid JSON"},
      {R"({"kind":"text"} {})", "unmarshal payload: invalid JSON"},
      {"{\"body\":" + std::string(512, '[') + std::string(512, ']') + "}", "unmarshal payload: invalid JSON"},
      {"", "unmarshal payload: invalid JSON"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.record.substr(0, 40));
    auto p = DecryptAndVerify(SealRecord(me, key, r.record), key, sender);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), r.error);
  }

  // Outgoing bodies: one JSON value that the record around it keeps within
  // the nesting a reader accepts.
  for (const std::string& bad : {std::string("{not json"), std::string("1 2"), std::string(""),
                                 std::string(512, '[') + std::string(512, ']')}) {
    EXPECT_FALSE(BuildSignedPayload("text", bad, sender, 1).ok()) << bad.substr(0, 20);
  }
  const std::pair<std::string, std::string> goods[] = {{"1", "1"}, {" {\"a\" : [1]} ", "{\"a\" : [1]}"}, {deep, deep}};
  for (const auto& [good, read] : goods) {
    auto built = BuildSignedPayload("text", good, sender, 1);
    ASSERT_TRUE(built.ok()) << good.substr(0, 20);
    auto p = DecryptAndVerify(SealRecord(me, key, *built), key, sender);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Body.text, read);
  }
}

TEST(ChatPictures, OnlyPlainNamesMayBeServed) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"0b6c7d1e-1111-4222-8333-944445555666.png", true}, {"", false}, {".", false}, {"..", false},
      {"a/b", false}, {"/etc/passwd", false}, {"a\\b", false}, {"..png", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SafePictureName(c.name), c.ok) << c.name;
}

}  // namespace
