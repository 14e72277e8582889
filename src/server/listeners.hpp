#pragma once
// Listeners: one plain listener, or with TLS plain HTTP on the loopback name
// plus HTTPS whose certificate reloads when its file changes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {
class App;
}

namespace server {

/// Keeps the TLS context of the HTTPS listener and reloads it when the
/// certificate file changes (checked every 30 seconds). A certificate file
/// missing for more than 30 minutes turns TLS off in the settings and ends
/// the watcher.
class CertificateManager {
 public:
  /// Loads the pair and starts the watcher; a failed first load is logged
  /// and handshakes fail until a good file appears.
  CertificateManager(std::string cert_file, std::string key_file, const clk::Clock& clock = clk::Default());
  ~CertificateManager();
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  /// The context for a new handshake; null when no certificate is loaded
  /// ("no certificate available"). Safe from any thread.
  std::shared_ptr<boost::asio::ssl::context> GetCertificate() const;

  /// Ends the watcher. Safe to call more than once.
  void Stop();

  /// One watcher round (tests drive it directly).
  void CheckOnce();
  /// False once the watcher gave up on a missing file.
  bool Watching() const { return watching_.load(); }

 private:
  global::Error LoadCertificate();
  void Watch(std::stop_token st);
  void CleanupTLSSettings();

  std::string cert_file_;
  std::string key_file_;
  const clk::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::mutex check_mu_;  // one watcher round at a time
  std::shared_ptr<boost::asio::ssl::context> cert_;
  std::optional<clk::TimePoint> missing_since_;
  std::optional<global::Time> last_mod_;
  std::atomic<bool> watching_{true};
  std::jthread watcher_;
};

/// The port of the plain HTTP listener beside HTTPS: the port of `address`,
/// or the address itself without one leading ":" when it has no host part.
std::string HTTPPortOf(const std::string& address);

/// Refuses a listen address the listeners could not take as meant: a port
/// that is not a number in 0-65535 (the resolver would wrap 70000 to 4464;
/// 0 asks the system for a free one) or a host that does not resolve. `flag` names it in the message.
global::Error CheckListenAddress(const std::string& flag, const std::string& address);

/// Refuses a listen address whose port another socket already holds, by
/// binding it once and letting it go (port 0 always passes): a second start
/// on a taken port stops before it creates anything. `flag` names it.
global::Error CheckPortFree(const std::string& flag, const std::string& address);

/// Loads the certificate chain and key once and checks that the key belongs
/// to the certificate; the error names the file at fault.
global::Error CheckCertificatePair(const std::string& cert_file, const std::string& key_file);

/// The serve flags' listener part, checked before start-up does any work:
/// both addresses, and with TLS flags both files, readable and matching.
/// A certificate without a key (or the reverse) is refused rather than
/// quietly serving plain HTTP.
global::Error CheckListenFlags(const std::string& address, const std::string& tls_address,
                               const std::string& tls_cert, const std::string& tls_key);

/// Runs the application on one listener until it shuts down;
/// `on_listening` (when set) hears the port once it accepts.
global::Error ServePlain(web::App& app, const std::string& address,
                         const std::function<void(std::uint16_t port)>& on_listening = {});

/// A running pair of listeners, as ServeDual reports it once both accept.
/// The references are valid until ServeDual returns.
struct DualListening {
  CertificateManager& certs;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
};

struct ServeDualOptions {
  /// The certificate watcher's clock; the process clock when null.
  const clk::Clock* clock = nullptr;
  /// Called on the calling thread once both listeners accept, before
  /// ServeDual blocks.
  std::function<void(const DualListening&)> on_listening;
};

/// Runs plain HTTP on "localhost:<port>" and HTTPS on `tls_address` until the
/// application shuts down; a listener that fails shuts the other down too.
global::Error ServeDual(web::App& app, const std::string& address, const std::string& tls_address,
                        const std::string& cert_file, const std::string& key_file,
                        const ServeDualOptions& options = {});

}  // namespace server
