#pragma once
// A participant's side of the media port for tests: a UDP socket on
// loopback, ICE-lite checks through the STUN codec, an OpenSSL DTLS 1.2
// client with use_srtp and the SRTP contexts keyed from its exporter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtcmedia/dtls.hpp"
#include "rtcmedia/rtp.hpp"
#include "rtcmedia/srtp.hpp"
#include "stunturn/message.hpp"

namespace rtcmedia::testing {

class MediaClient {
 public:
  /// Bound to 127.0.0.1 and talking to `server_ip` (host order): the
  /// socket is connected to it, so only datagrams from that address reach
  /// the client.
  explicit MediaClient(int server_port, std::uint32_t server_ip = INADDR_LOOPBACK)
      : server_port_(server_port), server_ip_(server_ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(server_ip);
    a.sin_port = htons(static_cast<std::uint16_t>(server_port));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SetTimeout(std::chrono::milliseconds(500));
    identity_ = *DtlsIdentity::Generate();
  }
  ~MediaClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  stunturn::Endpoint Local() const {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l);
    return *stunturn::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  std::string Fingerprint() const { return identity_->Fingerprint(); }

  void SetTimeout(std::chrono::milliseconds ms) {
    timeval tv{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void SendRaw(std::string_view data) { ::send(fd_, data.data(), data.size(), 0); }
  std::optional<std::string> Receive() {
    std::string buf(2048, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  /// A Binding request "server_ufrag:client" with integrity keyed by `pwd`.
  std::optional<stunturn::Message> Check(const std::string& server_ufrag, const std::string& pwd,
                                         bool use_candidate = true, std::string* raw = nullptr) {
    stunturn::Message m;
    m.method = stunturn::method::kBinding;
    m.cls = stunturn::Class::kRequest;
    m.transaction = stunturn::NewTransactionID();
    m.Add(stunturn::attr::kUsername, server_ufrag + ":clnt");
    m.AddU32(stunturn::attr::kPriority, 0x6e0001ff);
    m.Add(stunturn::attr::kIceControlling, std::string(8, '\1'));
    if (use_candidate) m.Add(stunturn::attr::kUseCandidate, "");
    SendRaw(stunturn::Encode(m, {.integrity_key = pwd, .fingerprint = true}));
    auto got = Receive();
    if (!got) return std::nullopt;
    if (raw) *raw = *got;
    auto r = stunturn::Decode(*got);
    if (!r.ok() || r->transaction != m.transaction) return std::nullopt;
    return *r;
  }

  /// Runs the DTLS handshake for up to `limit`; true when it completed and
  /// the SRTP contexts are keyed.
  bool Handshake(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, SSL_CTX_get0_certificate(identity_->ctx()));
    SSL_CTX_use_PrivateKey(ctx_, SSL_CTX_get0_privatekey(identity_->ctx()));
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* to = BIO_ADDR_new();
    const in_addr lo{htonl(server_ip_)};
    BIO_ADDR_rawmake(to, AF_INET, &lo, sizeof lo, htons(static_cast<std::uint16_t>(server_port_)));
    BIO_ctrl_set_connected(bio, to);
    BIO_ADDR_free(to);
    SSL_set_bio(ssl_, bio, bio);
    SetTimeout(std::chrono::milliseconds(200));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const int r = SSL_connect(ssl_);
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        char msg[256];
        ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
        error_ = std::string(msg) + " (ssl error " + std::to_string(e) + ", errno " + std::to_string(errno) + ")";
        ERR_clear_error();
        return false;
      }
      DTLSv1_handle_timeout(ssl_);
    }
    SetTimeout(std::chrono::milliseconds(500));
    if (!SSL_is_init_finished(ssl_)) return false;
    X509* peer = SSL_get1_peer_certificate(ssl_);
    server_fingerprint_ = CertificateFingerprint(peer);
    X509_free(peer);
    std::string material(60, '\0');
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(material.data()), material.size(), kLabel,
                               sizeof kLabel - 1, nullptr, 0, 0);
    auto keys = SplitKeyingMaterial(material, false);
    out_ = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, keys.local, false).value();
    in_ = SrtpContext::Make(SrtpProfile::kAes128CmSha1_80, keys.remote, true).value();
    return true;
  }
  const std::string& ServerFingerprint() const { return server_fingerprint_; }
  /// Why the last handshake failed.
  const std::string& Error() const { return error_; }

  void SendRtp(std::vector<std::uint8_t> clear, bool rtcp = false) {
    std::vector<std::uint8_t> buf(clear.size() + kSrtpTrailer + 4);
    std::copy(clear.begin(), clear.end(), buf.begin());
    auto n = rtcp ? out_->ProtectRtcp(buf.data(), clear.size(), buf.size())
                  : out_->ProtectRtp(buf.data(), clear.size(), buf.size());
    last_sent_.assign(reinterpret_cast<const char*>(buf.data()), *n);
    SendRaw(last_sent_);
  }
  /// The last protected packet again, byte for byte.
  void Replay() { SendRaw(last_sent_); }
  /// The next SRTP packet, decrypted; none on time-out or a bad packet.
  std::optional<std::vector<std::uint8_t>> ReceiveRtp(bool rtcp = false) {
    for (;;) {
      auto got = Receive();
      if (!got) return std::nullopt;
      std::vector<std::uint8_t> b(got->begin(), got->end());
      if (Classify(b) != (rtcp ? PacketKind::kRtcp : PacketKind::kRtp)) continue;
      auto n = rtcp ? in_->UnprotectRtcp(b.data(), b.size()) : in_->UnprotectRtp(b.data(), b.size());
      if (!n.ok()) return std::nullopt;
      b.resize(*n);
      return b;
    }
  }

 private:
  int fd_ = -1;
  int server_port_;
  std::uint32_t server_ip_;
  std::shared_ptr<DtlsIdentity> identity_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string server_fingerprint_;
  std::string last_sent_;
  std::string error_;
  std::unique_ptr<SrtpContext> out_, in_;
};

}  // namespace rtcmedia::testing
