#pragma once
// A small SSH client on libssh for the remote machines: public-key login
// only, a host key accepted only when it equals the pin, commands on
// sessions of their own, and the OpenSSH keep-alive request.
//
// libssh sessions are not thread-safe, so each connection has one owner
// thread that runs libssh's event loop with non-blocking channels; callers
// post their work to it and wait for the answer. libssh reads no
// configuration here: no ssh_config, no agent, no identity files, no
// known_hosts; only the given key is offered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents::remote {

/// Wrapped by a dial whose public-key login the server refused (libssh's
/// own result); text "ssh: unable to authenticate, attempted methods [publickey]".
extern const global::Error ErrAuthRefused;
/// Wrapped when no session (channel) could be opened on the connection.
extern const global::Error ErrSessionOpen;
/// Wrapped when a session ended without an exit status (the link broke, or
/// the program died of a signal).
extern const global::Error ErrNoExitStatus;
/// Wrapped when a command printed more than its output cap.
extern const global::Error ErrOutputCap;
/// A write to or read from a stream that was closed, or whose program ended
/// its input side.
extern const global::Error ErrStreamClosed;

/// Upper bound of each output buffer of one command: above base64 of an
/// 8 MiB file and large snapshots, low enough that a hostile host cannot
/// exhaust memory.
inline constexpr std::size_t kOutputCap = 64u << 20;

/// A parsed private key (PEM or OpenSSH block without passphrase).
class PrivateKey {
 public:
  /// The key, or libssh's refusal ("unsupported or malformed private key").
  static global::Result<PrivateKey> Parse(const std::string& text);
  void* Raw() const { return key_.get(); }

 private:
  std::shared_ptr<void> key_;
};

/// What one dial needs.
struct DialOptions {
  std::string Host;
  int Port = 22;  // 0 means 22
  std::string User;
  PrivateKey Key;
  /// The pinned fingerprint; empty: no key is accepted (`HostKeyUnknown`).
  std::string Pin;
  /// Bound of the TCP connect, and of everything up to the end of the login
  /// counted from the start of the connect.
  clk::Duration Limit = std::chrono::seconds(10);
};

/// Facts of one dial, filled whatever its outcome.
struct DialReport {
  bool TcpConnected = false;
  std::string Presented;       // fingerprint the server presented; empty before the key exchange
  clk::Duration Elapsed{};     // from the start of the connect to the end of the handshake
};

/// Output of one command.
struct RunOutput {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = -1;  // -1 unless the command reported an exit status
  global::Error Err;  // ErrSessionOpen, ErrNoExitStatus, ErrOutputCap, or the context's error
};

class SshClient;
struct SshJob;

/// A program kept running on a session of its own (`SshClient::Start`):
/// its standard input is written as the caller goes and its standard
/// output read as it arrives; its standard error is read and dropped.
/// Every wait ends when the caller's context does. Thread-safe, though the
/// bytes of concurrent writers (or readers) interleave as they come.
class SshStream {
 public:
  ~SshStream();
  SshStream(const SshStream&) = delete;
  SshStream& operator=(const SshStream&) = delete;

  /// Hands all of `data` to the program's input. Fails with the context's
  /// error when `c` ends first (part of `data` may have gone), or with
  /// `ErrStreamClosed` (or the connection's error) once the session ended.
  global::Error Write(const context::Context& c, std::string_view data);
  /// Up to `n` bytes of output, at least one; 0 once the output ended and
  /// all of it was read. Fails with the context's error when `c` ends
  /// before any byte arrived, or with the connection's error when the link
  /// broke.
  global::Result<std::size_t> Read(const context::Context& c, char* buf, std::size_t n);
  /// Sends end-of-file and closes the session; later writes and reads fail
  /// with `ErrStreamClosed`. Idempotent, never waits.
  void Close();

 private:
  friend class SshClient;
  SshStream(std::shared_ptr<SshClient> client, std::shared_ptr<SshJob> job)
      : client_(std::move(client)), job_(std::move(job)) {}
  std::shared_ptr<SshClient> client_;
  std::shared_ptr<SshJob> job_;
};

/// One SSH connection. Thread-safe; every method may be called from any
/// thread except the destructor's from the connection's own callbacks.
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  /// Connects to DialAddress(Host, Port), checks the host key against the
  /// pin and logs in with the key. Failures: "dial <addr>: <cause>" for the
  /// TCP connect; "ssh: handshake failed: <cause>" for the rest, wrapping
  /// `HostKeyUnknown`, `ErrAuthRefused` or the mismatch text. `report`
  /// (optional) receives what was seen.
  static global::Result<std::shared_ptr<SshClient>> Dial(const context::Context& c, const DialOptions& o,
                                                         DialReport* report = nullptr);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  /// Runs `command` on a new session (the remote account's shell reads the
  /// line), feeding `stdin_data` when given and end-of-file after it. When
  /// `c` ends first the program gets the KILL signal, the session is closed
  /// and the output so far comes back with the context's error.
  RunOutput Run(const context::Context& c, const std::string& command, const std::string* stdin_data = nullptr,
                std::size_t cap = kOutputCap);
  /// Starts `command` on a new session and keeps it running for `SshStream`.
  /// Fails with `ErrSessionOpen` when no session could be opened or the
  /// command was refused, or with the context's error when `c` ends first
  /// (the half-opened session is then closed).
  global::Result<std::shared_ptr<SshStream>> Start(const context::Context& c, const std::string& command);
  /// Sends the OpenSSH keep-alive global request with a reply requested and
  /// waits for the reply (success or refusal both prove the link) or for
  /// `c`; a broken link gives an error.
  global::Error KeepAlive(const context::Context& c);
  /// Closes the connection; running commands fail with ErrNoExitStatus.
  /// Idempotent.
  void Close();
  /// True once closed, or once the link broke.
  bool Closed() const;

 private:
  friend class SshStream;
  struct Impl;
  explicit SshClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agents::remote
