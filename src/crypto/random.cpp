#include "crypto/random.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

namespace crypto {

namespace {

// The largest request one generate call takes from OpenSSL's DRBGs.
constexpr std::size_t kChunk = 1 << 12;

// A CTR-DRBG (AES-256) of the calling thread, seeded from the operating
// system. OpenSSL's shared generators lock a process-wide DRBG on every
// call to compare reseed counters, which sixteen threads minting tokens
// queue on; this one has no parent and no lock, reseeds on its own
// schedule and after fork.
class ThreadDrbg {
 public:
  ThreadDrbg() {
    EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (rand == nullptr) return;
    ctx_ = EVP_RAND_CTX_new(rand, nullptr);
    EVP_RAND_free(rand);
    if (ctx_ == nullptr) return;
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_RAND_instantiate(ctx_, 0, 0, nullptr, 0, params) != 1) {
      EVP_RAND_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~ThreadDrbg() { EVP_RAND_CTX_free(ctx_); }
  ThreadDrbg(const ThreadDrbg&) = delete;
  ThreadDrbg& operator=(const ThreadDrbg&) = delete;

  bool Fill(std::span<std::uint8_t> out) {
    if (ctx_ == nullptr) return false;
    while (!out.empty()) {
      const std::size_t n = std::min(out.size(), kChunk);
      if (EVP_RAND_generate(ctx_, out.data(), n, 0, 0, nullptr, 0) != 1) return false;
      out = out.subspan(n);
    }
    return true;
  }

 private:
  EVP_RAND_CTX* ctx_ = nullptr;
};

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
  thread_local ThreadDrbg drbg;
  return drbg.Fill(out);
}

}  // namespace crypto
