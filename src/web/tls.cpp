#include "web/tls.hpp"

#include <boost/asio/ssl/context.hpp>

#include "global/format.hpp"

namespace web {

namespace ssl = boost::asio::ssl;

global::Result<std::shared_ptr<ssl::context>> LoadServerTlsContext(const std::string& cert_file,
                                                                   const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return global::Errorf("load TLS key pair: %s", ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return global::Errorf("load TLS key pair: private key does not match the certificate");
  }
  return ctx;
}

}  // namespace web
