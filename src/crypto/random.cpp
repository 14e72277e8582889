#include "crypto/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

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

// Forks seen by this process. A child must not hand out the bytes its
// parent had drawn ahead; each thread's buffer notices the count changing.
std::atomic<std::uint64_t> g_forks{0};

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Bytes drawn ahead, so that the few bytes of one token cost no generate
// call (each asks the kernel for the process ID to notice forks). Handed
// out bytes are wiped from the buffer.
class ThreadRandom {
 public:
  bool Fill(std::span<std::uint8_t> out) {
    if (out.size() > kBuffered / 2) return drbg_.Fill(out);
    if (const auto forks = g_forks.load(std::memory_order_relaxed); forks != forks_) {
      Drop();
      forks_ = forks;
    }
    while (!out.empty()) {
      if (left_ == 0) {
        if (!drbg_.Fill(buf_)) return false;
        left_ = kBuffered;
      }
      const std::size_t n = std::min(out.size(), left_);
      std::uint8_t* from = buf_ + (kBuffered - left_);
      std::memcpy(out.data(), from, n);
      OPENSSL_cleanse(from, n);
      left_ -= n;
      out = out.subspan(n);
    }
    return true;
  }

  ~ThreadRandom() { Drop(); }

 private:
  static constexpr std::size_t kBuffered = 512;

  void Drop() {
    OPENSSL_cleanse(buf_, sizeof buf_);
    left_ = 0;
  }

  ThreadDrbg drbg_;
  std::uint8_t buf_[kBuffered];
  std::size_t left_ = 0;
  std::uint64_t forks_ = 0;
};

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
  static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  if (!watching_forks) return false;
  thread_local ThreadRandom random;
  return random.Fill(out);
}

}  // namespace crypto
