#include "apps/agents/remote/ssh.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/agents/remote/remote.hpp"
#include "codec/base64.hpp"
#include "global/format.hpp"

namespace agents::remote {

const global::Error ErrAuthRefused = global::Error::New("ssh: unable to authenticate, attempted methods [publickey]");
const global::Error ErrSessionOpen = global::Error::New("ssh: could not open a session");
const global::Error ErrNoExitStatus = global::Error::New("ssh: session ended without exit status");
const global::Error ErrOutputCap = global::Error::New("ssh: command output exceeds its cap");
const global::Error ErrStreamClosed = global::Error::New("ssh: stream closed");

namespace {

using Clock = std::chrono::steady_clock;

// Output a stream holds for its reader before the channel is left unread
// (and the peer, its window used up, waits).
constexpr std::size_t kStreamBuffer = 1u << 20;

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return {};
  std::string raw(reinterpret_cast<const char*>(hash), len);
  ssh_clean_pubkey_hash(&hash);
  return "SHA256:" + codec::Base64Encode(raw, codec::kRawStdEncoding);
}

// Connects a TCP socket within `limit`, giving up early when `c` ends.
global::Result<int> ConnectTcp(const context::Context& c, const std::string& host, int port, clk::Duration limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return global::Error::New(global::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  const auto deadline = Clock::now() + limit;
  global::Error last = global::Error::New("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = global::Error::New(global::Sprintf("socket: %s", std::strerror(errno)));
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = global::Error::New(global::Sprintf("connect: %s", std::strerror(errno)));
      close(fd);
      continue;
    }
    bool done = rc == 0;
    while (!done) {
      if (c.IsDone()) {
        close(fd);
        freeaddrinfo(res);
        return c.Err();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        last = global::Error::New("connect: i/o timeout");
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) > 0) {
        int so = 0;
        socklen_t sl = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        if (so != 0) {
          last = global::Error::New(global::Sprintf("connect: %s", std::strerror(so)));
          break;
        }
        done = true;
      }
    }
    if (done) {
      freeaddrinfo(res);
      // Each operation is a short exchange of small packets; without this
      // Nagle's rule holds a request back until the peer's delayed
      // acknowledgement, some 40 ms per call.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

global::Result<PrivateKey> PrivateKey::Parse(const std::string& text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr)
    return global::Error::New("ssh: no key found (unsupported, malformed or passphrase-protected private key)");
  PrivateKey k;
  k.key_ = std::shared_ptr<void>(key, [](void* p) { ssh_key_free(static_cast<ssh_key>(p)); });
  return k;
}

// One command on its own channel, owned by the connection's thread once
// posted; the caller waits on `cv` for `done`.
struct SshJob {
  enum class Kind { kRun, kKeepAlive, kStream };
  enum class Step { kOpen, kExec, kRun };
  Kind kind = Kind::kRun;
  std::string command;
  std::string input;
  bool has_input = false;
  std::size_t cap = kOutputCap;

  // Owner thread only.
  ssh_channel ch = nullptr;
  Step step = Step::kOpen;
  std::size_t input_off = 0;
  bool eof_sent = false;
  bool ka_sent = false;

  // Under the client's mutex.
  bool kill = false;
  bool done = false;
  RunOutput out;

  // Streams, under the client's mutex.
  bool started = false;        // the command was accepted
  std::string pending;         // input not yet handed to the channel
  std::uint64_t accepted = 0;  // input bytes callers gave
  std::uint64_t sent = 0;      // input bytes handed to the channel
  std::string output;          // standard output not yet read
  bool out_eof = false;
};

struct SshClient::Impl {
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  int wake_fd = -1;
  std::thread owner;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<SshJob>> incoming;
  bool closing = false;
  bool closed = false;

  std::vector<std::shared_ptr<SshJob>> jobs;  // owner thread only

  ~Impl() {
    if (event != nullptr) {
      if (session != nullptr) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  void Post(const std::shared_ptr<SshJob>& j) {
    {
      std::lock_guard lock(mu);
      if (closing || closed) {
        j->done = true;
        j->out.Err = global::Errorf("%w: connection closed", ErrSessionOpen);
        return;
      }
      incoming.push_back(j);
    }
    Wake();
  }

  // Waits for `j`, sending the kill request when `c` ends first.
  void Await(const context::Context& c, const std::shared_ptr<SshJob>& j) {
    auto reg = c.OnCancel([this, j] {
      {
        std::lock_guard lock(mu);
        j->kill = true;
      }
      Wake();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return j->done; });
  }

  void Finish(const std::shared_ptr<SshJob>& j, global::Error err) {
    if (j->ch != nullptr) {
      ssh_channel_close(j->ch);
      ssh_channel_free(j->ch);
      j->ch = nullptr;
    }
    std::lock_guard lock(mu);
    if (err && !j->out.Err) j->out.Err = std::move(err);
    j->done = true;
    cv.notify_all();
  }

  global::Error LibErr(const global::Error& sentinel) const {
    return global::Errorf("%w: %s", sentinel, std::string(ssh_get_error(session)));
  }

  // Reads what the channel holds into `dst`; false when the cap is passed.
  bool Drain(SshJob& j, int is_stderr, std::string& dst, bool& progress) {
    char buf[32768];
    for (;;) {
      int n = ssh_channel_read_nonblocking(j.ch, buf, sizeof buf, is_stderr);
      if (n <= 0) return true;
      progress = true;
      if (dst.size() + static_cast<std::size_t>(n) > j.cap) return false;
      dst.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Opens the job's channel and starts its command, as far as that goes
  // without waiting: false while the command is not running yet, or when it
  // failed (the job is finished then, and `progress` set).
  bool OpenAndExec(const std::shared_ptr<SshJob>& jp, bool& progress) {
    SshJob& j = *jp;
    switch (j.step) {
      case SshJob::Step::kOpen: {
        if (j.ch == nullptr) j.ch = ssh_channel_new(session);
        if (j.ch == nullptr) {
          Finish(jp, LibErr(ErrSessionOpen));
          progress = true;
          return false;
        }
        int rc = ssh_channel_open_session(j.ch);
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          Finish(jp, LibErr(ErrSessionOpen));
          progress = true;
          return false;
        }
        j.step = SshJob::Step::kExec;
        progress = true;
        [[fallthrough]];
      }
      case SshJob::Step::kExec: {
        int rc = ssh_channel_request_exec(j.ch, j.command.c_str());
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          Finish(jp, LibErr(ErrSessionOpen));
          progress = true;
          return false;
        }
        j.step = SshJob::Step::kRun;
        progress = true;
        [[fallthrough]];
      }
      case SshJob::Step::kRun:
        break;
    }
    return true;
  }

  // Moves one command on as far as it goes without waiting; true when
  // anything changed. Finishes the job when it ended.
  bool Advance(const std::shared_ptr<SshJob>& jp) {
    SshJob& j = *jp;
    bool kill;
    {
      std::lock_guard lock(mu);
      kill = j.kill;
    }
    if (j.kind == SshJob::Kind::kKeepAlive) return AdvanceKeepAlive(jp, kill);
    if (j.kind == SshJob::Kind::kStream) return AdvanceStream(jp, kill);
    if (kill) {
      if (j.ch != nullptr && j.step == SshJob::Step::kRun) ssh_channel_request_send_signal(j.ch, "KILL");
      Finish(jp, {});
      return true;
    }
    bool progress = false;
    if (!OpenAndExec(jp, progress)) return progress;
    while (j.has_input && j.input_off < j.input.size()) {
      const std::size_t len = std::min<std::size_t>(j.input.size() - j.input_off, 32768);
      int n = ssh_channel_write(j.ch, j.input.data() + j.input_off, static_cast<uint32_t>(len));
      if (n == SSH_ERROR) {
        Finish(jp, LibErr(ErrNoExitStatus));
        return true;
      }
      if (n <= 0) break;
      j.input_off += static_cast<std::size_t>(n);
      progress = true;
    }
    if (!j.eof_sent && (!j.has_input || j.input_off == j.input.size())) {
      int rc = ssh_channel_send_eof(j.ch);
      if (rc == SSH_OK) {
        j.eof_sent = true;
        progress = true;
      }
    }
    if (!Drain(j, 0, j.out.Stdout, progress) || !Drain(j, 1, j.out.Stderr, progress)) {
      ssh_channel_request_send_signal(j.ch, "KILL");
      Finish(jp, global::Errorf("%w (%d bytes)", ErrOutputCap, static_cast<std::int64_t>(j.cap)));
      return true;
    }
    if (ssh_channel_is_eof(j.ch) || ssh_channel_is_closed(j.ch)) {
      int st = ssh_channel_get_exit_status(j.ch);
      if (st >= 0) {
        {
          std::lock_guard lock(mu);
          j.out.ExitCode = st;
        }
        Finish(jp, {});
        return true;
      }
      if (ssh_channel_is_closed(j.ch)) {
        Finish(jp, ErrNoExitStatus);
        return true;
      }
    }
    return progress;
  }

  // Moves a stream on: input the callers gave goes to the channel, output
  // into the stream's buffer while it has room, standard error nowhere.
  // The job ends when its owner closes it or the channel closes.
  bool AdvanceStream(const std::shared_ptr<SshJob>& jp, bool kill) {
    SshJob& j = *jp;
    if (kill) {
      if (j.ch != nullptr && j.step == SshJob::Step::kRun) ssh_channel_send_eof(j.ch);
      Finish(jp, ErrStreamClosed);
      return true;
    }
    bool progress = false;
    if (!OpenAndExec(jp, progress)) return progress;
    std::string chunk;
    {
      std::lock_guard lock(mu);
      if (!j.started) {
        j.started = true;
        cv.notify_all();
      }
      chunk = j.pending.substr(0, 32768);
    }
    while (!chunk.empty()) {
      int n = ssh_channel_write(j.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
      if (n == SSH_ERROR) {
        Finish(jp, LibErr(ErrStreamClosed));
        return true;
      }
      if (n <= 0) break;
      progress = true;
      std::lock_guard lock(mu);
      j.pending.erase(0, static_cast<std::size_t>(n));
      j.sent += static_cast<std::uint64_t>(n);
      cv.notify_all();
      chunk = j.pending.substr(0, 32768);
    }
    char buf[32768];
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (j.output.size() >= kStreamBuffer) break;
      }
      int n = ssh_channel_read_nonblocking(j.ch, buf, sizeof buf, 0);
      if (n <= 0) break;
      progress = true;
      std::lock_guard lock(mu);
      j.output.append(buf, static_cast<std::size_t>(n));
      cv.notify_all();
    }
    while (ssh_channel_read_nonblocking(j.ch, buf, sizeof buf, 1) > 0) progress = true;
    bool drained;
    {
      std::lock_guard lock(mu);
      drained = j.output.size() < kStreamBuffer;
    }
    if (drained && (ssh_channel_is_eof(j.ch) || ssh_channel_is_closed(j.ch)) &&
        ssh_channel_poll(j.ch, 0) <= 0) {
      // All output is in the buffer: the reader sees its end after it.
      {
        std::lock_guard lock(mu);
        j.out_eof = true;
      }
      Finish(jp, ErrStreamClosed);
      return true;
    }
    return progress;
  }

  // libssh's keep-alive call sends "keepalive@openssh.com" with a reply
  // requested but does not hand back the reply. A later global request call
  // on the same session, while that request is pending, waits for its reply
  // instead of sending anything, and reports it: success, or a refusal,
  // which OpenSSH gives for this request and which proves the link as well.
  bool AdvanceKeepAlive(const std::shared_ptr<SshJob>& jp, bool kill) {
    SshJob& j = *jp;
    if (kill) {
      Finish(jp, {});
      return true;
    }
    if (!j.ka_sent) {
      ssh_send_keepalive(session);
      j.ka_sent = true;
    }
    int rc = ssh_channel_cancel_forward(session, nullptr, 0);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK || ssh_get_error_code(session) == SSH_REQUEST_DENIED) {
      Finish(jp, {});
    } else {
      Finish(jp, global::Errorf("ssh: keepalive: %s", std::string(ssh_get_error(session))));
    }
    return true;
  }

  void FailAll(const global::Error& err) {
    for (auto& j : jobs) {
      if (j->ch != nullptr && j->step == SshJob::Step::kRun) ssh_channel_request_send_signal(j->ch, "KILL");
      Finish(j, err);
    }
    jobs.clear();
    std::deque<std::shared_ptr<SshJob>> rest;
    {
      std::lock_guard lock(mu);
      rest.swap(incoming);
    }
    for (auto& j : rest) Finish(j, err);
  }

  void Loop() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (closing) break;
        while (!incoming.empty()) {
          jobs.push_back(std::move(incoming.front()));
          incoming.pop_front();
        }
      }
      // Reading one channel may pull packets of others into their buffers,
      // so go round until a pass changes nothing before waiting.
      bool progress = true;
      while (progress) {
        progress = false;
        for (std::size_t i = 0; i < jobs.size();) {
          if (Advance(jobs[i])) progress = true;
          bool done;
          {
            std::lock_guard lock(mu);
            done = jobs[i]->done;
          }
          if (done) {
            jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            ++i;
          }
        }
      }
      if (!ssh_is_connected(session)) break;
      if (ssh_event_dopoll(event, jobs.empty() ? 1000 : 200) == SSH_ERROR && !ssh_is_connected(session)) break;
    }
    FailAll(global::Errorf("%w: connection closed", ErrNoExitStatus));
    std::lock_guard lock(mu);
    closed = true;
  }
};

namespace {

int OnWake(socket_t fd, int, void*) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = read(fd, &v, sizeof v);
  return 0;
}

}  // namespace

SshClient::SshClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshClient::~SshClient() {
  Close();
  if (impl_->owner.joinable()) impl_->owner.join();
}

void SshClient::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  impl_->Wake();
}

bool SshClient::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closing || impl_->closed;
}

RunOutput SshClient::Run(const context::Context& c, const std::string& command, const std::string* stdin_data,
                         std::size_t cap) {
  if (c.IsDone()) {
    RunOutput out;
    out.ExitCode = -1;
    out.Err = c.Err();
    return out;
  }
  auto j = std::make_shared<SshJob>();
  j->command = command;
  if (stdin_data != nullptr) {
    j->input = *stdin_data;
    j->has_input = true;
  }
  j->cap = cap;
  impl_->Post(j);
  impl_->Await(c, j);
  std::lock_guard lock(impl_->mu);
  RunOutput out = std::move(j->out);
  if (j->kill && c.IsDone()) {
    out.ExitCode = -1;
    out.Err = c.Err();
  }
  return out;
}

global::Result<std::shared_ptr<SshStream>> SshClient::Start(const context::Context& c, const std::string& command) {
  // A context that has already ended starts nothing: posted, the job could
  // start on the I/O thread before the wait below looks at the context.
  if (c.IsDone()) return c.Err();
  auto j = std::make_shared<SshJob>();
  j->kind = SshJob::Kind::kStream;
  j->command = command;
  impl_->Post(j);
  auto stream = std::shared_ptr<SshStream>(new SshStream(shared_from_this(), j));
  auto reg = c.OnCancel([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return j->started || j->done || c.IsDone(); });
  // A command that ran and ended before this thread woke still started: its
  // output and end are in the job for the reader, like any other stream's.
  if (j->started) return stream;
  global::Error err = j->done ? j->out.Err : c.Err();
  lock.unlock();
  stream->Close();
  return err;
}

SshStream::~SshStream() { Close(); }

void SshStream::Close() {
  auto& impl = *client_->impl_;
  {
    std::lock_guard lock(impl.mu);
    if (job_->done || job_->kill) return;
    job_->kill = true;
  }
  impl.Wake();
}

global::Error SshStream::Write(const context::Context& c, std::string_view data) {
  auto& impl = *client_->impl_;
  std::uint64_t target;
  {
    std::lock_guard lock(impl.mu);
    if (job_->done || job_->kill) return job_->out.Err ? job_->out.Err : ErrStreamClosed;
    job_->pending.append(data);
    job_->accepted += data.size();
    target = job_->accepted;
  }
  impl.Wake();
  auto reg = c.OnCancel([&impl] {
    std::lock_guard lock(impl.mu);
    impl.cv.notify_all();
  });
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return job_->sent >= target || job_->done || c.IsDone(); });
  if (job_->sent >= target) return {};
  if (job_->done) return job_->out.Err ? job_->out.Err : ErrStreamClosed;
  return c.Err();
}

global::Result<std::size_t> SshStream::Read(const context::Context& c, char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  auto& impl = *client_->impl_;
  auto reg = c.OnCancel([&impl] {
    std::lock_guard lock(impl.mu);
    impl.cv.notify_all();
  });
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return !job_->output.empty() || job_->done || job_->kill || c.IsDone(); });
  if (!job_->output.empty() && !job_->kill) {
    const bool was_full = job_->output.size() >= kStreamBuffer;
    const std::size_t take = std::min(n, job_->output.size());
    std::memcpy(buf, job_->output.data(), take);
    job_->output.erase(0, take);
    lock.unlock();
    if (was_full) impl.Wake();
    return take;
  }
  if (job_->kill) return ErrStreamClosed;
  if (job_->done) {
    if (job_->out_eof) return std::size_t{0};
    return job_->out.Err ? job_->out.Err : ErrStreamClosed;
  }
  return c.Err();
}

global::Error SshClient::KeepAlive(const context::Context& c) {
  auto j = std::make_shared<SshJob>();
  j->kind = SshJob::Kind::kKeepAlive;
  impl_->Post(j);
  impl_->Await(c, j);
  std::lock_guard lock(impl_->mu);
  if (j->kill && c.IsDone()) return c.Err();
  return j->out.Err;
}

global::Result<std::shared_ptr<SshClient>> SshClient::Dial(const context::Context& c, const DialOptions& o,
                                                           DialReport* report) {
  DialReport local;
  DialReport& rep = report != nullptr ? *report : local;
  const int port = o.Port == 0 ? 22 : o.Port;
  const std::string addr = DialAddress(o.Host, port);
  const auto start = Clock::now();
  auto fd = ConnectTcp(c, o.Host, port, o.Limit);
  if (!fd.ok()) return global::Errorf("dial %s: %w", addr, fd.error());
  rep.TcpConnected = true;

  auto impl = std::make_unique<Impl>();
  impl->session = ssh_new();
  if (impl->session == nullptr) {
    close(*fd);
    return global::Error::New("ssh: out of memory");
  }
  ssh_session s = impl->session;
  // The socket is libssh's from here on: freeing the session closes it.
  socket_t sock = *fd;
  int flags = fcntl(sock, F_GETFL);
  fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, o.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, o.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  const auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(start + o.Limit - Clock::now()).count();
    return std::max<long>(static_cast<long>(left), 1000);
  };
  long secs = remaining() / 1000000;
  long usec = remaining() % 1000000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  // A cancelled caller shuts the socket down, which ends every libssh wait.
  auto reg = c.OnCancel([sock] { shutdown(sock, SHUT_RDWR); });

  const auto handshake = [&](global::Error cause) {
    rep.Elapsed = Clock::now() - start;
    return global::Errorf("ssh: handshake failed: %w", cause);
  };
  if (ssh_connect(s) != SSH_OK) {
    if (c.IsDone()) return handshake(c.Err());
    return handshake(global::Error::New(ssh_get_error(s)));
  }
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK || server_key == nullptr)
    return handshake(global::Error::New(ssh_get_error(s)));
  rep.Presented = Fingerprint(server_key);
  ssh_key_free(server_key);
  if (o.Pin.empty()) return handshake(HostKeyUnknown(rep.Presented));
  if (o.Pin != rep.Presented)
    return handshake(global::Errorf("%w for %s: pinned %s, server presented %s — refusing (possible MITM)",
                                    ErrHostKeyMismatch, addr, o.Pin, rep.Presented));
  const int rc = ssh_userauth_publickey(s, nullptr, static_cast<ssh_key>(o.Key.Raw()));
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return handshake(ErrAuthRefused);
  if (rc != SSH_AUTH_SUCCESS) {
    if (c.IsDone()) return handshake(c.Err());
    return handshake(global::Error::New(ssh_get_error(s)));
  }
  rep.Elapsed = Clock::now() - start;

  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->event = ssh_event_new();
  if (impl->wake_fd < 0 || impl->event == nullptr) return global::Error::New("ssh: event loop set-up failed");
  ssh_event_add_fd(impl->event, impl->wake_fd, POLLIN, OnWake, nullptr);
  ssh_event_add_session(impl->event, s);
  ssh_set_blocking(s, 0);
  reg = {};
  Impl* raw = impl.get();
  raw->owner = std::thread([raw] { raw->Loop(); });
  return std::shared_ptr<SshClient>(new SshClient(std::move(impl)));
}

}  // namespace agents::remote
