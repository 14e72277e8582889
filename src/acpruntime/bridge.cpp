#include "acpruntime/bridge.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "acpruntime/internal/log.hpp"
#include "acpruntime/turn.hpp"
#include "concurrency/reaper.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "mcp/stream.hpp"
#include "mcp/types.hpp"

namespace acpruntime {
namespace {

global::Error Errno(const char* what) { return global::Errorf("%s: %s", what, std::strerror(errno)); }

global::Result<std::string> Nonce() {
  auto n = global::GenerateRandomHexE(16);
  if (!n.ok()) return global::Errorf("acp mount nonce: %w", n.error());
  return *n;
}

// The server's own executable, without the mark the kernel adds once the
// file was replaced.
global::Result<std::string> Executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return global::Errorf("/proc/self/exe: %s", ec.message());
  std::string s = p.string();
  const std::string deleted = " (deleted)";
  if (s.size() >= deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
    s.erase(s.size() - deleted.size());
  }
  if (s.empty() || s.front() != '/') return global::Errorf("unusable executable path %q", s);
  return s;
}

bool ValidToolName(const std::string& name) {
  if (name.empty() || name.size() > 49) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The bridge whose connection or tool call the calling thread serves: a
// close from there must not wait for the calls, its own among them.
thread_local const void* serving_bridge = nullptr;

class ServingMark {
 public:
  explicit ServingMark(const void* bridge) : prev_(serving_bridge) { serving_bridge = bridge; }
  ~ServingMark() { serving_bridge = prev_; }
  ServingMark(const ServingMark&) = delete;
  ServingMark& operator=(const ServingMark&) = delete;

 private:
  const void* prev_;
};

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// One accepted connection. The serving thread owns the descriptor and
// closes it; others may only shut it down, which they do under `mu` so the
// descriptor cannot have been closed (and its number reused) meanwhile.
struct ToolBridge::Conn {
  std::mutex mu;
  int fd = -1;
  // Serves the connection: set under `mu` before it reads anything, and
  // handed to the reaper by itself once it is done (Untrack).
  std::jthread thread;
  void Shutdown() {
    std::lock_guard lk(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lk(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct ToolBridge::Session {
  std::string key, nonce;
  std::shared_ptr<mcp::StreamServer> server;
  std::mutex mu;  // the fields below; held for a whole sync
  std::map<std::string, std::string> tools;  // name -> description NUL schema
  std::vector<std::shared_ptr<Conn>> conns;
  bool dropped = false;
};

class ToolBridge::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(TurnFor turn_for, std::string dir, std::string sock, int listener);

  void Start();
  global::Result<std::optional<acpclient::McpServer>> ServerFor(const std::string& key);
  void Sync(const std::string& key);
  void Release(const std::string& key);
  void ReleaseSessions();
  void Close();
  std::vector<std::string> Mounted(const std::string& key) const;
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  const std::string dir_, sock_;

 private:
  void AcceptLoop();
  void ServeConn(const std::shared_ptr<Conn>& conn);
  std::shared_ptr<Session> DropLocked(const std::string& nonce);
  void SyncTools(Session& s);
  mcp::CallToolResult Call(const context::Context& ctx, const std::string& key, const std::string& name,
                           std::string_view args);
  /// Ends the connection and lets its thread go to the reaper.
  void Untrack(const std::shared_ptr<Conn>& c);

  TurnFor turn_for_;
  int listener_ = -1;
  std::thread accept_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by nonce
  std::map<std::string, std::string> by_key_;                 // key -> nonce
  // Every accepted connection, at most kMaxConnections, each with its
  // serving thread.
  std::set<std::shared_ptr<Conn>> live_;
  std::condition_variable served_;
  bool closed_ = false;
};

std::optional<std::string> ObjectSchema(const std::string& schema) {
  if (schema.empty()) return std::string(R"({"type":"object"})");
  auto v = json::Parse(schema);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto it = v->find("type");
  if (it != v->end() && it->is_string() && it->get<std::string>() == "object") return schema;
  if (it != v->end() && !it->is_null()) return std::nullopt;
  (*v)["type"] = "object";
  try {
    return json::Dump(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::map<std::string, MountableTool> MountableTools(const std::vector<agentcore::CLITool>& tools) {
  std::map<std::string, MountableTool> out;
  for (const auto& t : tools) {
    if (t.HarnessNative) continue;
    if (!ValidToolName(t.Name)) {
      Log().Warnf("tool %q has a name the harness API would reject \u2014 not mounted", t.Name);
      continue;
    }
    auto schema = ObjectSchema(t.Schema);
    if (!schema) {
      Log().Warnf("tool %q has no usable object input schema \u2014 not mounted", t.Name);
      continue;
    }
    out[t.Name] = MountableTool{&t, std::move(*schema)};
  }
  return out;
}

global::Result<std::shared_ptr<ToolBridge>> ToolBridge::New(TurnFor turn_for) {
  std::string dir = (std::filesystem::temp_directory_path() / "acp-mcp-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return global::Errorf("mount directory: %w", Errno("mkdtemp"));
  auto fail = [&](const global::Error& e) -> global::Result<std::shared_ptr<ToolBridge>> {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return global::Errorf("mount socket: %w", e);
  };
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Errno("chmod"));
  std::string sock = dir + "/m.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) return fail(global::Errorf("socket path %q is too long", sock));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Errno("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = Errno("bind");
    ::close(fd);
    return fail(e);
  }
  // The directory already keeps others out; the socket says so too.
  if (::chmod(sock.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    auto e = Errno("listen");
    ::close(fd);
    return fail(e);
  }
  auto core = std::make_shared<Core>(std::move(turn_for), dir, sock, fd);
  core->Start();
  return std::shared_ptr<ToolBridge>(new ToolBridge(std::move(core)));
}

ToolBridge::ToolBridge(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ToolBridge::~ToolBridge() { Close(); }

global::Result<std::optional<acpclient::McpServer>> ToolBridge::ServerFor(const std::string& key) {
  return core_->ServerFor(key);
}
void ToolBridge::Sync(const std::string& key) { core_->Sync(key); }
void ToolBridge::Release(const std::string& key) { core_->Release(key); }
void ToolBridge::ReleaseSessions() { core_->ReleaseSessions(); }
void ToolBridge::Close() { core_->Close(); }
const std::string& ToolBridge::Dir() const { return core_->dir_; }
const std::string& ToolBridge::Sock() const { return core_->sock_; }
std::vector<std::string> ToolBridge::Mounted(const std::string& key) const { return core_->Mounted(key); }

ToolBridge::Core::Core(TurnFor turn_for, std::string dir, std::string sock, int listener)
    : dir_(std::move(dir)), sock_(std::move(sock)), turn_for_(std::move(turn_for)), listener_(listener) {
  // Made before the first serving thread is handed to it, so it outlives
  // them.
  concurrency::PrepareReaper();
}

void ToolBridge::Core::Start() {
  // Close joins it, so it needs no reference of its own.
  accept_ = std::thread([raw = this] { raw->AcceptLoop(); });
}

void ToolBridge::Core::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    {
      std::lock_guard lk(mu_);
      if (live_.size() >= kMaxConnections) {
        Log().Warnf("refusing a tool-mount connection: %d are open", live_.size());
        conn->Close();
        continue;
      }
      if (closed_) {
        conn->Close();
        return;
      }
      live_.insert(conn);
    }
    // The thread holds the core: a close from one of its tool calls does
    // not wait for it, and the core stays until it has ended.
    std::string failed;
    {
      std::lock_guard lk(conn->mu);
      try {
        conn->thread = std::jthread([self = shared_from_this(), conn] { self->ServeConn(conn); });
      } catch (const std::system_error& e) {
        failed = e.what();
      }
    }
    if (!failed.empty()) {
      Log().Warnf("refusing a tool-mount connection: %s", failed);
      Untrack(conn);
    }
  }
}

void ToolBridge::Core::Untrack(const std::shared_ptr<Conn>& c) {
  c->Close();
  std::jthread t;
  {
    std::lock_guard lk(c->mu);
    t = std::move(c->thread);
  }
  {
    std::lock_guard lk(mu_);
    live_.erase(c);
    served_.notify_all();
  }
  // Called on that very thread, which touches only what it holds from here.
  concurrency::JoinOrReap(t);
}

namespace {

// The introduction: bytes up to the first line feed, read one at a time so
// nothing of the MCP stream behind it is consumed.
global::Result<std::string> ReadNonce(int fd, std::chrono::steady_clock::duration limit, std::size_t max) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return global::Error::New("introduction timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("poll");
    if (r == 0) continue;
    char ch;
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read");
    if (n == 0) return global::Error::New("connection ended before its introduction");
    if (ch == '\n') return line;
    line += ch;
    if (line.size() >= max) return global::Error::New("introduction line too long");
  }
}

}  // namespace

void ToolBridge::Core::ServeConn(const std::shared_ptr<Conn>& conn) {
  ServingMark mark(this);
  int fd;
  {
    std::lock_guard lk(conn->mu);
    fd = conn->fd;
  }
  auto nonce = ReadNonce(fd, kIntroductionTimeout, kIntroductionLimit);
  if (!nonce.ok()) {
    Log().Debugf("closing a tool-mount connection: %v", nonce.error());
    Untrack(conn);
    return;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(*nonce); it != sessions_.end()) s = it->second;
  }
  if (!s) {  // unknown: closed without a word
    Untrack(conn);
    return;
  }
  bool dropped;
  {
    std::lock_guard lk(s->mu);
    dropped = s->dropped;
    if (!dropped) s->conns.push_back(conn);
  }
  // Untrack takes the bridge's lock, which comes before a session's.
  if (dropped) {
    Untrack(conn);
    return;
  }
  s->server->Serve(fd);
  Untrack(conn);
}

global::Result<std::optional<acpclient::McpServer>> ToolBridge::Core::ServerFor(const std::string& key) {
  auto exe = Executable();
  if (!exe.ok()) {
    Log().Warnf("the Terminal tool mount needs the server binary path: %v", exe.error());
    return std::optional<acpclient::McpServer>();
  }
  auto nonce = Nonce();
  if (!nonce.ok()) return nonce.error();
  auto s = std::make_shared<Session>();
  s->key = key;
  s->nonce = *nonce;
  s->server = std::make_shared<mcp::StreamServer>("terminal", "Terminal", "1.0.0");
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::optional<acpclient::McpServer>();
    if (auto it = by_key_.find(key); it != by_key_.end()) old = DropLocked(it->second);
    sessions_[s->nonce] = s;
    by_key_[key] = s->nonce;
  }
  SyncTools(*s);
  acpclient::McpServer entry;
  entry.Type = "stdio";
  entry.Name = kBridgeServerName;
  entry.Command = *exe;
  entry.Args = {kShimMode, sock_, s->nonce};
  return std::optional<acpclient::McpServer>(std::move(entry));
}

std::shared_ptr<ToolBridge::Session> ToolBridge::Core::DropLocked(const std::string& nonce) {
  auto it = sessions_.find(nonce);
  if (it == sessions_.end()) return nullptr;
  auto s = it->second;
  // `nonce` may be the erased entry's own key: the session's copy is read.
  sessions_.erase(it);
  if (auto k = by_key_.find(s->key); k != by_key_.end() && k->second == s->nonce) by_key_.erase(k);
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(s->mu);
    s->dropped = true;
    conns.swap(s->conns);
  }
  for (auto& c : conns) c->Shutdown();
  return s;
}

void ToolBridge::Core::Sync(const std::string& key) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto k = by_key_.find(key);
    if (k == by_key_.end()) return;
    if (auto it = sessions_.find(k->second); it != sessions_.end()) s = it->second;
  }
  if (s) SyncTools(*s);
}

void ToolBridge::Core::SyncTools(Session& s) {
  std::shared_ptr<ActiveTurn> turn = turn_for_ ? turn_for_(s.key) : nullptr;
  std::map<std::string, MountableTool> mount;
  if (turn) mount = MountableTools(turn->tools);
  std::lock_guard lk(s.mu);
  std::vector<std::string> gone;
  for (auto it = s.tools.begin(); it != s.tools.end();) {
    if (mount.contains(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = s.tools.erase(it);
  }
  if (!gone.empty()) s.server->RemoveTools(gone);
  std::weak_ptr<Core> weak = weak_from_this();
  for (const auto& [name, m] : mount) {
    std::string sig = m.tool->Description;
    sig += '\0';
    sig += m.schema;
    if (auto it = s.tools.find(name); it != s.tools.end() && it->second == sig) continue;
    // The call holds the core while it runs: a tool that lets go of the
    // bridge's owner may end the bridge on this thread.
    auto handler = [weak, key = s.key, name](const context::Context& ctx, std::string_view args) {
      auto core = weak.lock();
      if (!core || core->Closed()) {
        return mcp::CallToolResult{{mcp::Content{.text = "the tool mount is closed"}}, true};
      }
      ServingMark mark(core.get());
      return core->Call(ctx, key, name, args);
    };
    if (auto err = s.server->AddTool(name, m.tool->Description, m.schema, handler)) {
      Log().Warnf("tool %q has no usable object input schema \u2014 not mounted (%v)", name, err);
      continue;
    }
    s.tools[name] = std::move(sig);
  }
}

mcp::CallToolResult ToolBridge::Core::Call(const context::Context& ctx, const std::string& key,
                                           const std::string& name, std::string_view args) {
  auto fail = [](std::string text) { return mcp::CallToolResult{{mcp::Content{.text = std::move(text)}}, true}; };
  std::shared_ptr<ActiveTurn> turn = turn_for_ ? turn_for_(key) : nullptr;
  if (!turn) return fail("no Terminal turn is running for this session");
  // The tool MountableTools would mount under the name, found without
  // checking (and warning about) every other tool of the turn on each call.
  const agentcore::CLITool* tool = nullptr;
  if (ValidToolName(name)) {
    for (auto t = turn->tools.rbegin(); t != turn->tools.rend() && !tool; ++t) {
      if (t->Name == name && !t->HarnessNative && ObjectSchema(t->Schema)) tool = &*t;
    }
  }
  if (!tool || !tool->Run) return fail("the tool " + name + " is not available in this turn");
  auto nonce = Nonce();
  if (!nonce.ok()) return fail(nonce.error().Text());
  // Ends with the request or with the turn, whichever ends first.
  auto [joined, cancel] = context::WithCancel(ctx);
  auto link = turn->runCtx.OnCancel(cancel);
  auto [text, is_error] = tool->Run(joined, "mcp-" + nonce->substr(0, 12), std::string(args));
  cancel();
  return mcp::CallToolResult{{mcp::Content{.text = std::move(text)}}, is_error};
}

void ToolBridge::Core::Release(const std::string& key) {
  std::shared_ptr<Session> dropped;
  std::lock_guard lk(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) dropped = DropLocked(it->second);
}

void ToolBridge::Core::ReleaseSessions() {
  std::lock_guard lk(mu_);
  while (!sessions_.empty()) (void)DropLocked(sessions_.begin()->first);
}

std::vector<std::string> ToolBridge::Core::Mounted(const std::string& key) const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto k = by_key_.find(key);
    if (k == by_key_.end()) return {};
    if (auto it = sessions_.find(k->second); it != sessions_.end()) s = it->second;
  }
  if (!s) return {};
  std::lock_guard lk(s->mu);
  std::vector<std::string> out;
  for (const auto& [n, sig] : s->tools) out.push_back(n);
  return out;
}

void ToolBridge::Core::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  ::close(listener_);
  {
    std::unique_lock lk(mu_);
    while (!sessions_.empty()) (void)DropLocked(sessions_.begin()->first);
    // Connections still introducing themselves end too.
    for (const auto& c : live_) c->Shutdown();
    // A served stream ends once its tool calls have, which its end
    // cancels. A close from one of those calls cannot wait for them; they
    // end after it returns, holding what they use.
    if (serving_bridge != this) served_.wait(lk, [&] { return live_.empty(); });
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) Log().Warnf("removing the tool mount directory %s: %s", dir_, ec.message());
}

int RunShim(const std::string& sock, const std::string& nonce) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "acp-mcp-shim: %s\n", why.c_str());
    return 1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail("dial unix " + sock + ": " + why);
  }
  std::string intro = nonce + "\n";
  if (!WriteAll(fd, intro.data(), intro.size())) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  // Both directions on one thread: whichever side ends first ends the shim.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
  std::vector<char> buf(65536);
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(i == 0 ? fd : STDOUT_FILENO, buf.data(), static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(fd);
  return 0;
}

std::optional<int> RunShimMode(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], kShimMode) != 0) return std::nullopt;
  return RunShim(argv[2], argv[3]);
}

}  // namespace acpruntime
