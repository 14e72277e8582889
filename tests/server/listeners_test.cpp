#include "server/listeners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "global/logging.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

TEST(HTTPPortOf, AddressForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"localhost:8080", "8080"}, {":9000", "9000"}, {"8081", "8081"}, {"0.0.0.0:80", "80"},
      {"[::1]:8443", "8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPPortOf(c.in), c.want) << c.in;
}

// Makes a self-signed certificate and key with the openssl tool.
class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("certs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    MakePair(cert_, key_, "first");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void MakePair(const std::string& cert, const std::string& key, const std::string& cn) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + cn + " -keyout " + key +
                      " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Moves the file's modification time by `seconds`.
  static void Touch(const std::string& path, long seconds) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timeval tv[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }

  fs::path dir_;
  std::string cert_, key_;
};

TEST_F(CertDir, ReloadsANewerCertificateAndKeepsTheOldOnFailure) {
  clk::Fake clock(clk::TimePoint{});
  logging::Capture cap;
  CertificateManager m(cert_, key_, clock);
  auto first = m.GetCertificate();
  ASSERT_NE(first, nullptr);

  m.CheckOnce();  // unchanged file: nothing happens
  EXPECT_EQ(m.GetCertificate(), first);

  // A malformed newer file keeps the old certificate and is retried.
  std::ofstream(cert_) << "not a certificate";
  Touch(cert_, 60);
  m.CheckOnce();
  EXPECT_EQ(m.GetCertificate(), first);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to reload certificate: failed to load certificate: "));

  MakePair(cert_, key_, "second");
  Touch(cert_, 120);
  m.CheckOnce();
  auto second = m.GetCertificate();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Certificate file changed, reloading..."));
  m.Stop();
}

TEST_F(CertDir, MissingFileIsLoggedOnceAndItsReturnOnce) {
  clk::Fake clock(clk::TimePoint{});
  logging::Capture cap;
  CertificateManager m(cert_, key_, clock);
  fs::rename(cert_, cert_ + ".away");
  m.CheckOnce();
  clock.Advance(std::chrono::minutes(10));
  m.CheckOnce();
  fs::rename(cert_ + ".away", cert_);
  m.CheckOnce();
  int missing = 0, back = 0;
  for (const auto& l : cap.Lines()) {
    missing += l.message == "Certificate file " + cert_ + " is missing";
    back += l.message == "Certificate file " + cert_ + " is back";
  }
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(back, 1);
  EXPECT_TRUE(m.Watching());
  EXPECT_NE(m.GetCertificate(), nullptr);
  m.Stop();
}

TEST_F(CertDir, FirstLoadFailureLeavesHandshakesRefused) {
  clk::Fake clock(clk::TimePoint{});
  logging::Capture cap;
  CertificateManager m(cert_ + ".nope", key_, clock);
  EXPECT_EQ(m.GetCertificate(), nullptr);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to load initial certificate: "));
  m.Stop();
}

}  // namespace
}  // namespace server
