#pragma once
// The calls' ICE servers: the embedded STUN/TURN server the hosting
// instance may run, the TURN secret it keeps, the credentials it mints and
// the ICE server list each call participant receives.
//
//   chat::CallIceServer ice;
//   ice.Start({.chat = &cfg, .core = &core, .ddns_domain = ed.DDNSDomain, .secret_file = file});
//   json::Value list = ice.IceServersFor(pubkey);   // the STUN list, plus TURN while it runs
//   ice.Close();                                     // at shutdown
//
// `Start` runs once; the runtime it builds is published only when complete
// and read-only afterwards, so `IceServersFor` and the TURN server's
// authentication may run on any thread. Every start-up failure is logged
// and leaves the instance with less (STUN only, or nothing).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "enc/encryptor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "stunturn/credentials.hpp"
#include "stunturn/message.hpp"
#include "stunturn/relay_ports.hpp"
#include "stunturn/server.hpp"

namespace chat {

/// How long minted TURN credentials stay valid.
inline constexpr std::chrono::hours kTurnCredentialLifetime{8};
/// The secret file's name in the app's data directory.
inline constexpr std::string_view kTurnSecretFile = "turn-auth-secret";

/// What the calls code asks when it hands a participant its ICE servers.
class IceCredentials {
 public:
  virtual ~IceCredentials() = default;
  /// The ICE server entries for the participant with `pubkey`: one STUN
  /// entry per configured URL and, while the relay runs, one TURN entry
  /// with credentials minted for this call of the function.
  virtual json::Value IceServersFor(std::string_view pubkey) const = 0;
};

/// The instance's public host name: the first trimmed entry of
/// "letsencrypt.domains", else "<ddns.hostname>.<ddns_domain>" while
/// dynamic DNS is active, else empty.
std::string CallPublicHost(const conf::Config& core, std::string_view ddns_domain);

/// An IP literal is its own address; a name gives its first IPv4 address,
/// else its first address; none when it does not resolve.
std::optional<stunturn::Endpoint> ResolvePublicIP(const std::string& host);

/// The IPv4 address the call listeners bind: `setting` when it is an IPv4
/// address (anything else is logged and passed over), else the interface
/// of `server_address` ("host:port", "[v6]:port" or ":port"): an IPv4
/// literal as it is, a name by its first IPv4 address, an IPv6 loopback as
/// 127.0.0.1; every interface ("0.0.0.0") when the server listens on all of
/// them or its host gives no IPv4 address.
std::string CallListenHost(std::string_view setting, std::string_view server_address);

/// A port setting's value when it is from 1 to 65535; otherwise its
/// default, with the setting named in the log.
int CallPortSetting(const conf::Config& chat, const conf::IntKey& key);

/// The 32-byte TURN secret kept sealed with `sealer` in `file`: read when
/// it opens to a non-empty text, else drawn anew and written (directory
/// 0700, file 0600), which invalidates credentials minted before.
global::Result<std::string> LoadOrCreateTurnSecret(const std::filesystem::path& file, const enc::Encryptor& sealer);

/// Re-seals the secret file from the old system key to the new one; a
/// missing file is no error, one the old key does not open is left as it is.
global::Error RotateTurnSecret(const std::filesystem::path& file, const enc::Encryptor& old_key,
                               const enc::Encryptor& new_key);

/// "<expiry>:<pubkey>" and Base64(HMAC-SHA1(secret, user name)).
stunturn::Credentials MintTurnCredentials(std::string_view secret, std::string_view pubkey,
                                          std::chrono::seconds lifetime, clk::TimePoint now);

/// The running server's facts, written once before they are published.
struct CallIceRuntime {
  bool turn_running = false;
  std::string listen_host;
  int udp_port = 0;
  int tcp_port = 0;
  int tls_port = 0;
  int relay_min = 0;
  int relay_max = 0;
  std::string public_host;
  stunturn::Endpoint public_ip;
  std::string secret;
};

class CallIceServer final : public IceCredentials {
 public:
  struct Inputs {
    const conf::Config* chat = nullptr;  // none: nothing starts
    const conf::Config* core = nullptr;
    std::string ddns_domain;
    std::filesystem::path secret_file;
    /// The system encryptor by default.
    enc::EncryptorPtr sealer;
    const clk::Clock* clock = nullptr;
    /// Tests only: relays may reach loopback peers.
    bool allow_loopback_peers = false;
    /// The address every listener and relay socket binds.
    std::string listen_host = "0.0.0.0";
    /// Tests only: every listener takes a port the system picks, and the
    /// relay this range, in place of the port settings.
    bool system_ports = false;
    std::optional<stunturn::RelayPortRange> relay_range;
  };

  CallIceServer() = default;
  ~CallIceServer() override;
  CallIceServer(const CallIceServer&) = delete;
  CallIceServer& operator=(const CallIceServer&) = delete;

  /// Opens what the settings allow and starts the server; once.
  void Start(Inputs in);
  /// Closes the server and every socket; later calls do nothing.
  void Close();

  /// Null until a server runs.
  const CallIceRuntime* Runtime() const { return runtime_.load(std::memory_order_acquire); }
  json::Value IceServersFor(std::string_view pubkey) const override;
  /// The long-term key of a TURN user name, or none: no relay, a
  /// malformed or expired name.
  std::optional<std::string> AuthKey(std::string_view username, std::string_view realm) const;
  /// The realm the server announces: the public host name.
  std::string Realm() const;

 private:
  Inputs in_;
  std::unique_ptr<CallIceRuntime> owned_;
  std::atomic<const CallIceRuntime*> runtime_{nullptr};
  std::unique_ptr<stunturn::Server> server_;
};

}  // namespace chat
