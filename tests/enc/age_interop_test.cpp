// Interoperation with Debian's age and age-keygen programs, the reference
// peers of our age implementation.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "enc/age.hpp"
#include "enc/enc.hpp"
#include "enc/internal/base64.hpp"
#include "global/logging.hpp"
#include "test_support.hpp"

namespace enc {
namespace {

using enc_test::ReadFile;
using enc_test::RunProgram;
using enc_test::TempDir;
using enc_test::WriteFile;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 300) & 0xff);
  return s;
}

// Sizes on both sides of the 64 KiB chunk boundary.
const std::size_t kSizes[] = {0, 1, age::kChunkSize, age::kChunkSize + 1, 150000};

class AgeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enc_test::HaveProgram("age") || !enc_test::HaveProgram("age-keygen")) {
      GTEST_SKIP() << "age and age-keygen are not installed (scripts/install-deps.sh installs them)";
    }
  }
  TempDir dir_;
};

// Runs `argv` on a new pseudo-terminal, answering every passphrase prompt
// with `passphrase`, as age reads passphrases only from a terminal.
struct PtyResult {
  int exit_code = -1;
  int prompts = 0;
  std::string transcript;
};

PtyResult RunWithPassphrase(const std::vector<std::string>& argv, const std::string& passphrase) {
  PtyResult r;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A hung child must not hang the test run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t answered_up_to = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof(buf));
      if (n <= 0) break;  // EIO once the child has closed the terminal
      r.transcript.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t at = r.transcript.find("assphrase", answered_up_to);
        if (at == std::string::npos) break;
        // Answer once the prompt line is complete (ends with ": ").
        const std::size_t colon = r.transcript.find(": ", at);
        if (colon == std::string::npos) break;
        const std::string answer = passphrase + "\r";
        if (::write(master, answer.data(), answer.size()) < 0) break;
        ++r.prompts;
        answered_up_to = colon + 2;
      }
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(AgeInterop, KeygenDerivesTheSameRecipientFromOurSecret) {
  const std::string secret = GenerateEncryptionSecret().value();
  WriteFile(dir_ / "key.txt", secret + "\n");
  auto r = RunProgram({"age-keygen", "-y", dir_ / "key.txt"}, dir_.Path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, age::X25519Identity::Parse(secret)->Recipient().String() + "\n");
}

TEST_F(AgeInterop, WeReadKeygenIdentities) {
  auto r = RunProgram({"age-keygen", "-o", dir_ / "key.txt"}, dir_.Path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = ReadFile(dir_ / "key.txt");
  const std::size_t at = text.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  auto id = age::X25519Identity::Parse(text.substr(at, 74));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_NE(text.find("# public key: " + id->Recipient().String() + "\n"), std::string::npos);
}

TEST_F(AgeInterop, FilesFromAgeOpenThroughTheLegacyPath) {
  logging::Capture log;
  const std::string secret = GenerateEncryptionSecret().value();
  ASSERT_FALSE(Init({.encryption_secret = secret}));
  const std::string recipient = age::X25519Identity::Parse(secret)->Recipient().String();
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    WriteFile(dir_ / "plain", plain);
    auto r = RunProgram({"age", "-r", recipient, "-o", dir_ / "sealed.age", dir_ / "plain"}, dir_.Path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string file = ReadFile(dir_ / "sealed.age");
    auto back = LegacyDecrypt(internal::Base64Encode(std::vector<std::uint8_t>(file.begin(), file.end())));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(AgeInterop, AgeOpensFilesWeSealToARecipient) {
  auto id = age::X25519Identity::Generate();
  auto other = age::X25519Identity::Generate();
  ASSERT_TRUE(id.ok() && other.ok());
  WriteFile(dir_ / "key.txt", id->String() + "\n");
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    // Two recipients, ours second, so age has to skip a stanza.
    WriteFile(dir_ / "sealed.age", age::EncryptBytes(plain, {&other->Recipient(), &id->Recipient()}).value());
    auto r = RunProgram({"age", "-d", "-i", dir_ / "key.txt", "-o", dir_ / "out", dir_ / "sealed.age"}, dir_.Path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "out"), plain);
  }
  // A flipped payload byte is refused by age as well.
  std::string file = age::EncryptBytes("payload", {&id->Recipient()}).value();
  file[file.size() - 3] ^= 0x01;
  WriteFile(dir_ / "bad.age", file);
  auto r = RunProgram({"age", "-d", "-i", dir_ / "key.txt", "-o", dir_ / "out", dir_ / "bad.age"}, dir_.Path());
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(AgeInterop, AgeOpensOurPassphraseFiles) {
  const std::string plain = Pattern(age::kChunkSize + 100);
  auto recipient = age::ScryptRecipient::New("battery staple", 10);
  ASSERT_TRUE(recipient.ok());
  WriteFile(dir_ / "backup.age", age::EncryptBytes(plain, {&*recipient}).value());
  auto r = RunWithPassphrase({"age", "-d", "-o", dir_ / "out", dir_ / "backup.age"}, "battery staple");
  ASSERT_EQ(r.exit_code, 0) << r.transcript;
  EXPECT_EQ(r.prompts, 1);
  EXPECT_EQ(ReadFile(dir_ / "out"), plain);
}

TEST_F(AgeInterop, WeOpenPassphraseFilesFromAge) {
  const std::string plain = Pattern(1000);
  WriteFile(dir_ / "plain", plain);
  auto r = RunWithPassphrase({"age", "-p", "-o", dir_ / "backup.age", dir_ / "plain"}, "battery staple");
  ASSERT_EQ(r.exit_code, 0) << r.transcript;
  EXPECT_EQ(r.prompts, 2);  // the passphrase and its confirmation
  const std::string file = ReadFile(dir_ / "backup.age");
  auto id = age::ScryptIdentity::New("battery staple");
  ASSERT_TRUE(id.ok());
  auto back = age::DecryptBytes(file, {&*id});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, plain);
  auto wrong = age::ScryptIdentity::New("battery stable");
  EXPECT_EQ(age::DecryptBytes(file, {&*wrong}).error().Text(), "incorrect passphrase");
}

}  // namespace
}  // namespace enc
