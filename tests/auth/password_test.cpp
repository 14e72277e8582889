#include "auth/password.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "codec/base64.hpp"
#include "support/run_process.hpp"

namespace {

constexpr const char* kArgon2CLI = "/usr/bin/argon2";

// The argon2 command-line tool's encoded hash of `password` with `salt` under `p`.
std::string CliHash(const std::string& password, const std::string& salt, const auth::Argon2Params& p) {
  int log2m = 0;
  while ((1u << log2m) < p.Memory) ++log2m;
  auto r = testsupport::RunProcess({kArgon2CLI, salt, "-id", "-t", std::to_string(p.Iterations), "-m",
                                 std::to_string(log2m), "-p", std::to_string(p.Parallelism), "-l",
                                 std::to_string(p.KeyLength), "-e"},
                                password);
  EXPECT_EQ(r.status, 0);
  return r.out;
}

class Argon2CLI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kArgon2CLI)) GTEST_SKIP() << "argon2 command-line tool not installed";
  }
};

TEST_F(Argon2CLI, HashFromTheToolPassesOurCheck) {
  std::string cli = CliHash("correct horse", "NaCl-sixteen-byt", auth::kLightParams);
  ASSERT_EQ(cli.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << cli;
  auto ok = auth::CheckHash("correct horse", cli);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE(ok->match);
  EXPECT_EQ(ok->params, auth::kLightParams);

  auto wrong = auth::CheckHash("correct horse ", cli);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->match);
}

TEST_F(Argon2CLI, OurHashIsWhatTheToolComputesForTheSameSalt) {
  // The tool takes the salt as an argument, which cannot carry a zero byte.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto ours = auth::HashPassword("p\xc3\xa4ssw0rd", &auth::kLightParams);
    ASSERT_TRUE(ours.ok()) << ours.error().Text();
    EXPECT_EQ(ours->size(), 97u);
    auto decoded = auth::DecodeHash(*ours);
    ASSERT_TRUE(decoded.ok());
    if (decoded->salt.find('\0') != std::string::npos) continue;
    EXPECT_EQ(CliHash("p\xc3\xa4ssw0rd", decoded->salt, auth::kLightParams), *ours);
    return;
  }
  FAIL() << "no salt without a zero byte in 20 attempts";
}

TEST(HashPassword, EachHashHasItsOwnSaltAndChecksOnlyItsSecret) {
  auth::Argon2Params small{.Memory = 1024, .Iterations = 1, .Parallelism = 1, .SaltLength = 16, .KeyLength = 32};
  auto a = auth::HashPassword("secret", &small);
  auto b = auth::HashPassword("secret", &small);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    EXPECT_TRUE(auth::CheckHash("secret", h)->match);
    EXPECT_FALSE(auth::CheckHash("Secret", h)->match);
    EXPECT_FALSE(auth::CheckHash("", h)->match);
  }
}

TEST(CheckHash, UsesTheParametersWrittenInTheHash) {
  auth::Argon2Params other{.Memory = 16384, .Iterations = 2, .Parallelism = 1, .SaltLength = 8, .KeyLength = 16};
  auto h = auth::HashPassword("pw", &other);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=16384,t=2,p=1$", 0), 0u) << *h;
  auto check = auth::CheckHash("pw", *h);
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->match);
  EXPECT_EQ(check->params, other);
}

TEST(DecodeHash, RefusesMalformedHashes) {
  const std::string salt = codec::Base64Encode("0123456789abcdef", codec::kRawStdEncoding);
  const std::string key = codec::Base64Encode(std::string(32, 'k'), codec::kRawStdEncoding);
  struct Case {
    const char* name;
    std::string hash;
    std::string want;
  };
  const Case cases[] = {
      {"five parts", "$argon2id$v=19$m=65536,t=3,p=4$" + salt, "argon2id: hash is not in the correct format"},
      {"seven parts", "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key + "$",
       "argon2id: hash is not in the correct format"},
      {"argon2i variant", "$argon2i$v=19$m=65536,t=3,p=4$" + salt + "$" + key,
       "argon2id: incompatible variant of argon2"},
      {"version 18", "$argon2id$v=18$m=65536,t=3,p=4$" + salt + "$" + key,
       "argon2id: incompatible version of argon2"},
      {"version not a number", "$argon2id$v=x$m=65536,t=3,p=4$" + salt + "$" + key, "expected integer"},
      {"version key missing", "$argon2id$19$m=65536,t=3,p=4$" + salt + "$" + key, "input does not match format"},
      {"parameters cut short", "$argon2id$v=19$m=65536,t=3$" + salt + "$" + key, "unexpected EOF"},
      {"lanes beyond a byte", "$argon2id$v=19$m=65536,t=3,p=256$" + salt + "$" + key,
       "argon2id: parameter out of range"},
      {"padded salt", "$argon2id$v=19$m=65536,t=3,p=4$" + salt + "==$" + key,
       "illegal base64 data at input byte 22"},
      {"salt with non-zero trailing bits", "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZh$" + key,
       "illegal base64 data at input byte 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth::DecodeHash(c.hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    auto check = auth::CheckHash("pw", c.hash);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error().Text(), c.want);
  }
}

TEST(DefaultParams, StrongOnlyWithFourCpusAndThreeGiBFootprint) {
  struct Case {
    unsigned cpus;
    std::uint64_t bytes;
    auth::Argon2Params want;
  };
  const std::uint64_t gib = 1ull << 30;
  const Case cases[] = {
      {4, 3 * gib, auth::kStrongParams},  {64, 8 * gib, auth::kStrongParams}, {3, 8 * gib, auth::kLightParams},
      {4, 3 * gib - 1, auth::kLightParams}, {0, 0, auth::kLightParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus, " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(auth::ChooseDefaultParams(c.cpus, c.bytes), c.want);
  }
  // This test process is far below 3 GiB.
  EXPECT_EQ(auth::DefaultParams(), auth::kLightParams);
}

}  // namespace
