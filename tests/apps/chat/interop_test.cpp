// Sealed boxes and channel payloads against an independent implementation:
// the system's python3 with its cryptography package opens what we make,
// and we open what it makes. Skipped when that package is not installed.

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "crypto/hex.hpp"
#include "support/run_process.hpp"

namespace {

using namespace chat;

const char* kPython = "/usr/bin/python3";

std::string Script() { return (std::filesystem::path(CHAT_TEST_DIR) / "interop.py").string(); }

class ChatInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPython) ||
        testsupport::RunProcess({kPython, "-c", "import cryptography.hazmat.primitives.ciphers.aead"}).status != 0) {
      GTEST_SKIP() << "python3 with the cryptography package is not installed";
    }
  }
  static std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, Script()});
    auto r = testsupport::RunProcess(args);
    EXPECT_EQ(r.status, 0) << args[2];
    return r.out;
  }
};

TEST_F(ChatInterop, SealedBoxesOpenBothWays) {
  auto me = GenerateIdentityKeys().value();
  const std::string secret = "32 bytes of channel key material";
  const std::string ours = SealedBox(secret, me.keys.x25519_public).value();
  EXPECT_EQ(Run({"open-box", crypto::HexEncode(me.keys.x25519_private), crypto::HexEncode(ours)}),
            crypto::HexEncode(secret));
  const std::string theirs = crypto::HexDecode(Run({"seal-box", crypto::HexEncode(me.keys.x25519_public),
                                                    crypto::HexEncode(secret)}))
                                 .value_or("");
  EXPECT_EQ(OpenSealedBox(theirs, me.keys.x25519_private).value(), secret);
}

TEST_F(ChatInterop, PayloadsOpenAndVerifyBothWays) {
  auto me = GenerateIdentityKeys().value();
  const std::string key(32, '\x5a');
  const std::string sender = Ed25519PubkeyText(me.keys.ed25519_public);
  const std::string ours = SignAndEncrypt("text", R"({"text":"gm"})", sender, 3, me.keys.ed25519_private, key).value();
  const std::string signed_json =
      crypto::HexDecode(Run({"open-payload", crypto::HexEncode(key), ours, crypto::HexEncode(me.keys.ed25519_public)}))
          .value_or("");
  EXPECT_NE(signed_json.find("\"sender\":\"" + sender + "\""), std::string::npos) << signed_json;

  const std::string json_text = R"({"kind":"text","body":{"text":"hello"},"sender":")" + sender +
                                R"(","seq":9,"sentAt":"2026-01-02T03:04:05Z"})";
  const std::string theirs = Run({"make-payload", crypto::HexEncode(key),
                                  crypto::HexEncode(me.keys.ed25519_private.substr(0, 32)), crypto::HexEncode(json_text)});
  auto p = DecryptAndVerify(theirs, key, sender);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Seq, 9);
  EXPECT_EQ(p->SentAt, "2026-01-02T03:04:05Z");
  auto other = GenerateIdentityKeys().value();
  EXPECT_FALSE(DecryptAndVerify(theirs, key, Ed25519PubkeyText(other.keys.ed25519_public)).ok());
}

}  // namespace
