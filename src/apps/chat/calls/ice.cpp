#include "apps/chat/calls/ice.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/settings.hpp"
#include "crypto/random.hpp"
#include "ddns/keys.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "letsencrypt/keys.hpp"
#include "program/keys.hpp"

namespace chat {

using internal::Log;

namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

const clk::Clock& ClockOf(const clk::Clock* c) { return c ? *c : clk::Default(); }

}  // namespace

namespace {

bool IsIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsLoopbackIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::string CallListenHost(std::string_view setting, std::string_view server_address) {
  const std::string chosen = Trim(setting);
  if (!chosen.empty()) {
    if (IsIPv4(chosen)) return chosen;
    Log().Warnf("Calls: %s %q is no IPv4 address; the call listeners take the server's own address",
                kCallListenAddress.name, chosen);
  }
  std::string host;
  if (server_address.starts_with("[")) {
    const auto close = server_address.find(']');
    if (close != std::string_view::npos) host = std::string(server_address.substr(1, close - 1));
  } else if (const auto colon = server_address.rfind(':'); colon != std::string_view::npos) {
    host = std::string(server_address.substr(0, colon));
  } else {
    host = std::string(server_address);
  }
  // A browser never offers a loopback candidate, so call listeners on a
  // loopback-only server would be reached by no call, even from the same
  // machine: those take every interface unless the setting names one.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "::1") return "0.0.0.0";
  if (IsIPv4(host)) return IsLoopbackIPv4(host) ? "0.0.0.0" : host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string out = "0.0.0.0";
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out = text;
  }
  if (found != nullptr) ::freeaddrinfo(found);
  return IsLoopbackIPv4(out) ? "0.0.0.0" : out;
}

int CallPortSetting(const conf::Config& chat, const conf::IntKey& key) {
  const std::int64_t v = chat.Get(0, key);
  if (v >= 1 && v <= 65535) return static_cast<int>(v);
  Log().Warnf("Calls: %s is %d, no port from 1 to 65535; using %d", key.name, v, key.fallback);
  return static_cast<int>(key.fallback);
}

std::string CallPublicHost(const conf::Config& core, std::string_view ddns_domain) {
  const std::string domains = core.Get(0, letsencrypt::keys::kDomains);
  const std::string first = Trim(std::string_view(domains).substr(0, domains.find(',')));
  if (!first.empty()) return first;
  if (core.Get(0, ddns::kIsActive)) {
    const std::string host = Trim(core.Get(0, ddns::kHostname));
    if (!host.empty()) return host + "." + std::string(ddns_domain);
  }
  return {};
}

std::optional<stunturn::Endpoint> ResolvePublicIP(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // A literal first, so an address never waits on the resolver.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
    hints.ai_flags = 0;
    res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  }
  std::optional<stunturn::Endpoint> first, first_v4;
  for (addrinfo* a = res; a; a = a->ai_next) {
    auto e = stunturn::Endpoint::FromSockaddr(a->ai_addr);
    if (!e) continue;
    e->port = 0;
    if (!first) first = e;
    if (!e->v6 && !first_v4) first_v4 = e;
  }
  freeaddrinfo(res);
  return first_v4 ? first_v4 : first;
}

namespace {

std::optional<std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

global::Error WriteSecretFile(const std::filesystem::path& file, const std::string& sealed) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return global::Errorf("create %s: %s", file.parent_path().string(), ec.message());
  ::chmod(file.parent_path().c_str(), 0700);
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return global::Errorf("write %s: cannot open", tmp.string());
    ::chmod(tmp.c_str(), 0600);
    out << sealed;
    if (!out.flush()) return global::Errorf("write %s: failed", tmp.string());
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return global::Errorf("write %s: %s", file.string(), ec.message());
  return {};
}

}  // namespace

global::Result<std::string> LoadOrCreateTurnSecret(const std::filesystem::path& file, const enc::Encryptor& sealer) {
  if (auto sealed = ReadFile(file)) {
    auto opened = sealer.Decrypt(Trim(*sealed));
    if (opened.ok() && !opened->empty()) return *opened;
  }
  std::string secret(32, '\0');
  if (!crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()})) {
    return global::Error::New("no random bytes for the TURN secret");
  }
  auto sealed = sealer.Encrypt(secret);
  if (!sealed.ok()) return sealed.error();
  if (auto err = WriteSecretFile(file, *sealed)) return err;
  return secret;
}

global::Error RotateTurnSecret(const std::filesystem::path& file, const enc::Encryptor& old_key,
                               const enc::Encryptor& new_key) {
  auto sealed = ReadFile(file);
  if (!sealed) return {};
  auto opened = old_key.Decrypt(Trim(*sealed));
  if (!opened.ok()) {
    Log().Warnf("Calls: TURN secret does not open under the old key; left as it is");
    return {};
  }
  auto resealed = new_key.Encrypt(*opened);
  if (!resealed.ok()) return resealed.error();
  return WriteSecretFile(file, *resealed);
}

stunturn::Credentials MintTurnCredentials(std::string_view secret, std::string_view pubkey,
                                          std::chrono::seconds lifetime, clk::TimePoint now) {
  return stunturn::MintCredentials(secret, pubkey, lifetime, now);
}

CallIceServer::~CallIceServer() { Close(); }

void CallIceServer::Close() {
  if (server_) server_->Close();
}

std::string CallIceServer::Realm() const {
  const CallIceRuntime* rt = Runtime();
  return rt ? rt->public_host : std::string();
}

std::optional<std::string> CallIceServer::AuthKey(std::string_view username, std::string_view realm) const {
  const CallIceRuntime* rt = Runtime();
  if (!rt || !rt->turn_running) return std::nullopt;
  return stunturn::RestKey(rt->secret, username, realm, ClockOf(in_.clock).Now());
}

json::Value CallIceServer::IceServersFor(std::string_view pubkey) const {
  json::Value list = json::Value::array();
  if (in_.chat) {
    const std::string stun = in_.chat->Get(0, kStunServers);
    std::string_view rest = stun;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string url = Trim(rest.substr(0, comma));
      if (!url.empty()) list.push_back({{"urls", url}});
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  const CallIceRuntime* rt = Runtime();
  if (rt && rt->turn_running && !rt->public_host.empty()) {
    json::Value urls = json::Value::array();
    urls.push_back(global::Sprintf("turn:%s:%d?transport=udp", rt->public_host, rt->udp_port));
    if (rt->tcp_port > 0) urls.push_back(global::Sprintf("turn:%s:%d?transport=tcp", rt->public_host, rt->tcp_port));
    if (rt->tls_port > 0) urls.push_back(global::Sprintf("turns:%s:%d?transport=tcp", rt->public_host, rt->tls_port));
    const stunturn::Credentials c =
        MintTurnCredentials(rt->secret, pubkey, kTurnCredentialLifetime, ClockOf(in_.clock).Now());
    list.push_back({{"urls", std::move(urls)}, {"username", c.username}, {"credential", c.credential}});
  }
  return list;
}

void CallIceServer::Start(Inputs in) {
  if (server_ || !in.chat || !in.core) return;
  in_ = std::move(in);
  const conf::Config& chat = *in_.chat;
  const bool turn = chat.Get(0, kTurnEnabled);
  const bool stun = chat.Get(0, kStunEnabled);
  if (!turn && !stun) {
    Log().Infof("Calls: no STUN/TURN listener (%s and %s are off)", kTurnEnabled.name, kStunEnabled.name);
    return;
  }
  const std::string& host = in_.listen_host;
  const conf::IntKey& port_key = turn ? kTurnPort : kStunPort;
  const int port = in_.system_ports ? 0 : CallPortSetting(chat, port_key);
  auto udp = stunturn::OpenUdp(host, port);
  if (!udp.ok()) {
    if (udp.error().Is(stunturn::kErrAddressInUse)) {
      Log().Warnf(
          "Calls: another instance or service already holds UDP %s:%d (%s) — serving the configured STUN list only "
          "(single-instance hosts: check port forwarding)",
          host, port, port_key.name);
    } else {
      Log().Errorf("Calls: STUN/TURN UDP listener on %s:%d (%s) failed: %s (STUN list only)", host, port,
                   port_key.name, udp.error().Text());
    }
    return;
  }
  // Port 0 lets the system choose every listener's port (several instances
  // on one machine); the runtime and the ICE list carry the ones bound.
  auto rt = std::make_unique<CallIceRuntime>();
  rt->listen_host = host;
  rt->udp_port = stunturn::BoundPort(*udp);
  rt->public_host = CallPublicHost(*in_.core, in_.ddns_domain);

  stunturn::ServerOptions o;
  o.udp_fd = *udp;
  if (turn) {
    std::optional<stunturn::Endpoint> ip;
    global::Result<std::string> secret = global::Error::New("not read");
    if (rt->public_host.empty()) {
      Log().Warnf("Calls: TURN enabled but no public hostname configured (ddns/letsencrypt unset) — serving STUN only");
    } else if (!(ip = ResolvePublicIP(rt->public_host))) {
      Log().Warnf("Calls: TURN enabled but %q does not resolve to an IP — serving STUN only", rt->public_host);
    } else if (!(secret = LoadOrCreateTurnSecret(in_.secret_file, in_.sealer ? *in_.sealer : *enc::ForSystem()))
                    .ok()) {
      Log().Errorf("Calls: TURN auth secret unavailable: %s (STUN-only)", secret.error().Text());
    } else {
      rt->turn_running = true;
      rt->secret = *secret;
      rt->public_ip = *ip;
      const stunturn::RelayPortRange range =
          in_.relay_range ? stunturn::NormalizeRange(in_.relay_range->min, in_.relay_range->max)
                          : stunturn::NormalizeRange(CallPortSetting(chat, kTurnRelayPortMin),
                                                     CallPortSetting(chat, kTurnRelayPortMax));
      rt->relay_min = range.min;
      rt->relay_max = range.max;
      o.relay = std::make_shared<stunturn::RangedRelayGenerator>(stunturn::RangedRelayGenerator::Options{
          .relay_ip = rt->public_ip, .address = host, .min = range.min, .max = range.max});
      auto tcp = stunturn::OpenTcpListener(host, port);
      if (tcp.ok()) {
        o.tcp_fd = *tcp;
        rt->tcp_port = stunturn::BoundPort(*tcp);
      } else {
        Log().Errorf("Calls: TURN TCP listener on %s:%d failed: %s (UDP only)", host, port, tcp.error().Text());
      }
      // The TLS listener: the instance certificate while TLS is on.
      const conf::Config& core = *in_.core;
      const std::string cert = core.Get(0, server::kTLSEnabled) ? core.GetString(0, server::kTLSCertFile.name, "") : "";
      const std::string key = core.Get(0, server::kTLSEnabled) ? core.GetString(0, server::kTLSKeyFile.name, "") : "";
      if (!cert.empty()) {
        const int tls_port = port == 0 ? 0 : port + 1;
        auto ctx = stunturn::LoadTlsContext(cert, key);
        if (!ctx.ok()) {
          Log().Errorf("Calls: TURN/TLS cert load failed: %s (no TLS listener)", ctx.error().Text());
        } else if (auto tls = stunturn::OpenTcpListener(host, tls_port); !tls.ok()) {
          Log().Errorf("Calls: TURN/TLS listener on %s:%d failed: %s", host, tls_port, tls.error().Text());
        } else {
          o.tls_fd = *tls;
          o.tls = *ctx;
          rt->tls_port = stunturn::BoundPort(*tls);
        }
      }
      o.peers.allow_private = chat.Get(0, kTurnAllowPrivatePeers);
      o.peers.allow_loopback = in_.allow_loopback_peers;
      o.peers.own_addresses = stunturn::LocalIPv4Addresses();
      o.peers.own_addresses.push_back(rt->public_ip.V4Address());
    }
  }
  // The realm is the public host name: any client derives its key from
  // the realm it is told, and some refuse a challenge without one.
  o.realm = rt->turn_running ? rt->public_host : "";
  o.auth = [this](std::string_view username, std::string_view realm, const stunturn::Endpoint&) {
    return AuthKey(username, realm);
  };
  o.clock = in_.clock;
  auto started = stunturn::Server::Start(std::move(o));
  if (!started.ok()) {
    Log().Errorf("Calls: STUN/TURN server failed to start: %s", started.error().Text());
    return;
  }
  server_ = std::move(*started);
  owned_ = std::move(rt);
  runtime_.store(owned_.get(), std::memory_order_release);
  // Each listener with the settings that move it or switch it off.
  if (owned_->turn_running) {
    Log().Infof(
        "Calls: TURN listening on udp %s:%d, tcp %d, tls %d, relay ports %d-%d, public host %s (port %s, relay ports "
        "%s and %s, address %s, off with %s)",
        host, owned_->udp_port, owned_->tcp_port, owned_->tls_port, owned_->relay_min, owned_->relay_max,
        owned_->public_host, port_key.name, kTurnRelayPortMin.name, kTurnRelayPortMax.name, kCallListenAddress.name,
        kTurnEnabled.name);
  } else {
    Log().Infof("Calls: STUN listening on udp %s:%d (port %s, address %s, off with %s and %s)", host,
                owned_->udp_port, port_key.name, kCallListenAddress.name, kTurnEnabled.name, kStunEnabled.name);
  }
}

}  // namespace chat
