#pragma once
// TLS contexts for listeners.

#include <memory>
#include <string>

#include "global/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {

/// A server context (TLS 1.2 and newer) with the PEM certificate chain and
/// private key from the two files. Fails with the loader's reason; the
/// caller keeps serving with its previous context.
global::Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTlsContext(const std::string& cert_file,
                                                                               const std::string& key_file);

}  // namespace web
