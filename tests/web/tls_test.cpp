#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>

#include "web/app.hpp"
#include "web/tls.hpp"
#include "web/ws_client.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a fresh self-signed P-256 certificate and its key as PEM files.
bool WriteSelfSigned(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, pkey, EVP_sha256()) > 0;
  FILE* f = std::fopen(cert.c_str(), "w");
  ok = ok && f && PEM_write_X509(f, x);
  if (f) std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  ok = ok && f && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  if (f) std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Tls, ServesWebSocketsOverTlsAndAsksTheSupplierPerConnection) {
  fs::path dir = fs::temp_directory_path() / ("web_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(WriteSelfSigned(dir / "cert.pem", dir / "key.pem"));
  auto server_ctx = LoadServerTlsContext((dir / "cert.pem").string(), (dir / "key.pem").string());
  ASSERT_TRUE(server_ctx.ok()) << server_ctx.error().Text();
  EXPECT_FALSE(LoadServerTlsContext((dir / "key.pem").string(), (dir / "cert.pem").string()).ok());
  fs::remove_all(dir);

  App app({.io_threads = 2, .worker_threads = 2});
  app.Use([](Ctx& c) {
    c.SetLocals("tls", c.IsTLS());
    c.Next();
  });
  app.WebSocket("/ws", {.on_open = [](WsConn& c) {
                  c.Send(std::any_cast<bool>(c.Locals("tls")) ? "tls" : "plain");
                }});
  std::atomic<bool> serving{false};
  std::shared_ptr<boost::asio::ssl::context> ctx = *server_ctx;
  auto port = app.Listen("127.0.0.1:0", {.tls = [&]() { return serving ? ctx : nullptr; }});
  ASSERT_TRUE(port.ok());

  auto client_ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  client_ctx->set_verify_mode(boost::asio::ssl::verify_none);
  const std::string url = "wss://127.0.0.1:" + std::to_string(*port) + "/ws";

  // No context yet (certificate missing): the handshake fails.
  EXPECT_FALSE(WsClient::Connect(url, {.connect_timeout = 5000ms, .tls_context = client_ctx}).ok());

  serving = true;  // a reloaded certificate reaches the next connection
  auto client = WsClient::Connect(url, {.connect_timeout = 5000ms, .tls_context = client_ctx});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto hello = (*client)->Receive(5s);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->data, "tls");

  // The default client context verifies the peer: a self-signed certificate fails.
  EXPECT_FALSE(WsClient::Connect(url, {.connect_timeout = 5000ms}).ok());
  EXPECT_FALSE(app.Shutdown(5s));
}

}  // namespace
}  // namespace web
