// A channel payload's round trip (sign and encrypt, then decrypt and
// verify) of a 1 KB body against a bare OpenSSL loop of the same four
// calls: Ed25519 sign and verify, AES-256-GCM seal and open, with keys and
// contexts made once.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"

namespace {

std::string Body() {
  std::string text(1000, 'x');
  return "{\"text\":\"" + text + "\"}";
}

void BM_PayloadRoundTrip(benchmark::State& state) {
  auto me = chat::GenerateIdentityKeys().value();
  const std::string sender = chat::Ed25519PubkeyText(me.keys.ed25519_public);
  const std::string key(32, 'k');
  const std::string body = Body();
  for (auto _ : state) {
    auto payload = chat::SignAndEncrypt("text", body, sender, 1, me.keys.ed25519_private, key);
    auto p = chat::DecryptAndVerify(*payload, key, sender);
    benchmark::DoNotOptimize(p);
    if (!p.ok()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PayloadRoundTrip);

void BM_BareOpenSSL(benchmark::State& state) {
  auto me = chat::GenerateIdentityKeys().value();
  const auto* seed = reinterpret_cast<const unsigned char*>(me.keys.ed25519_private.data());
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(me.keys.ed25519_public.data()), 32);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // The signed record of the same size as the payload's.
  const std::string msg = "{\"kind\":\"text\",\"body\":" + Body() + ",\"sender\":\"" +
                          chat::Ed25519PubkeyText(me.keys.ed25519_public) + "\",\"seq\":1,\"sentAt\":\"2026-01-01T00:00:00Z\"}";
  const unsigned char key[32] = {1}, nonce[12] = {2};
  std::string plain(64 + msg.size(), '\0'), sealed(plain.size() + 16, '\0'), opened(plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  auto* s = reinterpret_cast<unsigned char*>(sealed.data());
  auto* o = reinterpret_cast<unsigned char*>(opened.data());
  const int n = static_cast<int>(plain.size());
  for (auto _ : state) {
    size_t sig_len = 64;
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, priv);
    EVP_DigestSign(mctx, p, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    std::copy(msg.begin(), msg.end(), plain.begin() + 64);
    int len = 0;
    EVP_EncryptInit_ex2(cctx, gcm, key, nonce, nullptr);
    EVP_EncryptUpdate(cctx, s, &len, p, n);
    EVP_EncryptFinal_ex(cctx, s + n, &len);
    EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_GET_TAG, 16, s + n);
    EVP_DecryptInit_ex2(cctx, gcm, key, nonce, nullptr);
    EVP_DecryptUpdate(cctx, o, &len, s, n);
    EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_SET_TAG, 16, s + n);
    const int ok_open = EVP_DecryptFinal_ex(cctx, o + n, &len);
    EVP_DigestVerifyInit(mctx, nullptr, nullptr, nullptr, pub);
    const int ok = EVP_DigestVerify(mctx, o, 64, o + 64, msg.size());
    benchmark::DoNotOptimize(ok);
    if (ok != 1 || ok_open != 1) state.SkipWithError("bare loop failed");
  }
  state.SetItemsProcessed(state.iterations());
  EVP_MD_CTX_free(mctx);
  EVP_CIPHER_CTX_free(cctx);
  EVP_CIPHER_free(gcm);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
}
BENCHMARK(BM_BareOpenSSL);

}  // namespace
