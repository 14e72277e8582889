#include "server/listeners.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "conf/config.hpp"
#include "global/logging.hpp"
#include "httpclient/client.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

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
    missing += l.message == "[server] Certificate file " + cert_ + " is missing";
    back += l.message == "[server] Certificate file " + cert_ + " is back";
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

// What a TLS client sees of the HTTPS listener: the serial of the served
// certificate and the raw answer to one GET.
struct TlsVisit {
  long serial = -1;
  std::string response;
};

TlsVisit VisitTls(std::uint16_t port, const std::string& path) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  TlsVisit visit;
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    visit.serial = ASN1_INTEGER_get(X509_get_serialNumber(peer));
    X509_free(peer);
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(request));
  boost::system::error_code ec;
  std::string body;
  asio::read(stream, asio::dynamic_buffer(body), ec);  // until the server closes
  visit.response = body;
  return visit;
}

// A pair with a chosen serial, written beside the live files and renamed
// over them so the watcher never sees half a file.
void ReplacePair(const std::string& cert, const std::string& key, int serial) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=serial" + std::to_string(serial) +
                    " -set_serial " + std::to_string(serial) + " -keyout " + key + ".new -out " + cert +
                    ".new >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::rename(key + ".new", key);
  fs::rename(cert + ".new", cert);
}

TEST_F(CertDir, DualListenerServesTheCertificateAndPicksUpItsReplacement) {
  ReplacePair(cert_, key_, 4097);
  clk::Fake clock(clk::TimePoint{});
  web::App app;
  app.Get("/hello", [](web::Ctx& c) { c.SendString("hello"); });

  const int http_port = testsupport::FreeLoopbackPort();
  std::promise<DualListening> listening;
  auto served = std::async(std::launch::async, [&] {
    return ServeDual(app, ":" + std::to_string(http_port), "127.0.0.1:0", cert_, key_,
                     {.clock = &clock, .on_listening = [&](const DualListening& l) { listening.set_value(l); }});
  });
  auto up = listening.get_future();
  ASSERT_EQ(up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  DualListening l = up.get();
  EXPECT_EQ(l.http_port, http_port);
  ASSERT_NE(l.https_port, 0);

  TlsVisit first = VisitTls(l.https_port, "/hello");
  EXPECT_EQ(first.serial, 4097);
  EXPECT_EQ(first.response.rfind("HTTP/1.1 200", 0), 0u) << first.response;
  EXPECT_NE(first.response.find("\r\n\r\nhello"), std::string::npos) << first.response;

  // Plain HTTP answers on the loopback name beside it.
  httpclient::StdHTTPClient client;
  auto plain = client.Send({.method = "GET", .url = "http://localhost:" + std::to_string(http_port) + "/hello"});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->status_code, 200);
  EXPECT_EQ(plain->body, "hello");

  // New files: handshakes keep the old certificate until the watcher's round.
  ReplacePair(cert_, key_, 8193);
  Touch(cert_, 60);
  EXPECT_EQ(VisitTls(l.https_port, "/hello").serial, 4097);
  l.certs.CheckOnce();
  TlsVisit second = VisitTls(l.https_port, "/hello");
  EXPECT_EQ(second.serial, 8193);
  EXPECT_EQ(second.response.rfind("HTTP/1.1 200", 0), 0u) << second.response;

  ASSERT_FALSE(app.Shutdown(std::chrono::seconds(5)));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(served.get()) << "an orderly shutdown is no error";
}

// A server started with TLS flags: its HTTPS answers tell browsers to stay
// on HTTPS until the setting switches it off; plain HTTP answers never do.
TEST_F(CertDir, HTTPSAnswersCarryHSTSUntilTheSettingSwitchesItOff) {
  const int https_port = testsupport::FreeLoopbackPort();
  testsupport::RunningServer s(testsupport::ServerOptions{.configure = [&](cmd::Context& c) {
    c.serve.tls_cert = cert_;
    c.serve.tls_key = key_;
    c.serve.tls_address = "127.0.0.1:" + std::to_string(https_port);
  }});
  ASSERT_TRUE(s.WaitReady());
  const std::string hsts = "\r\nStrict-Transport-Security: max-age=31536000\r\n";
  TlsVisit on = VisitTls(static_cast<std::uint16_t>(https_port), "/crumb");
  EXPECT_EQ(on.response.rfind("HTTP/1.1 200", 0), 0u) << on.response;
  EXPECT_NE(on.response.find(hsts), std::string::npos) << on.response;
  TlsVisit missing = VisitTls(static_cast<std::uint16_t>(https_port), "/no/such/page.js");
  EXPECT_NE(missing.response.find(hsts), std::string::npos) << "error answers too: " << missing.response;

  httpclient::StdHTTPClient client;
  auto plain = client.Send({.method = "GET", .url = "http://localhost:" + std::to_string(s.Port()) + "/crumb"});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->status_code, 200);
  EXPECT_FALSE(plain->headers.Has("Strict-Transport-Security")) << plain->headers.Get("Strict-Transport-Security");

  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, "tls.hsts", false));
  TlsVisit off = VisitTls(static_cast<std::uint16_t>(https_port), "/crumb");
  EXPECT_EQ(off.response.rfind("HTTP/1.1 200", 0), 0u) << off.response;
  EXPECT_EQ(off.response.find("Strict-Transport-Security"), std::string::npos) << off.response;
}

TEST_F(CertDir, DualListenerThatCannotBindShutsDownAndReturnsTheError) {
  // The HTTPS address is taken, so the plain listener that did start is
  // stopped as well and the bind failure comes back.
  testsupport::LoopbackListener holder;
  const int taken = holder.Port();

  clk::Fake clock(clk::TimePoint{});
  web::App app;
  app.Get("/hello", [](web::Ctx& c) { c.SendString("hello"); });
  const int http_port = testsupport::FreeLoopbackPort();
  bool called = false;
  auto served = std::async(std::launch::async, [&] {
    return ServeDual(app, std::to_string(http_port), "127.0.0.1:" + std::to_string(taken), cert_, key_,
                     {.clock = &clock, .on_listening = [&](const DualListening&) { called = true; }});
  });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(served.get()) << "the bind failure is returned";
  EXPECT_FALSE(called);
  httpclient::StdHTTPClient client;
  auto plain = client.Send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(http_port) + "/hello"});
  EXPECT_FALSE(plain.ok() && plain->status_code == 200) << "the plain listener was stopped too";
}

}  // namespace
}  // namespace server
