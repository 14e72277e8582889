#include "acpruntime/bridge.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "acpruntime/internal/log.hpp"
#include "acpruntime/turn.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "mcp/stream.hpp"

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
  std::shared_ptr<ToolBridge> b(new ToolBridge(std::move(turn_for), dir, sock, fd));
  b->accept_ = std::thread([raw = b.get()] { raw->AcceptLoop(); });
  return b;
}

ToolBridge::ToolBridge(TurnFor turn_for, std::string dir, std::string sock, int listener)
    : turn_for_(std::move(turn_for)), dir_(std::move(dir)), sock_(std::move(sock)), listener_(listener) {}

ToolBridge::~ToolBridge() { Close(); }

void ToolBridge::AcceptLoop() {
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
    // Close shuts the connection down and joins its worker before the
    // bridge goes, and the worker holds no reference to it: the bridge never
    // ends on one of its own workers.
    if (!serving_.Submit([this, conn] { ServeConn(conn); })) {
      Log().Warnf("refusing a tool-mount connection: no worker is free");
      Untrack(conn);
    }
  }
}

void ToolBridge::Untrack(const std::shared_ptr<Conn>& c) {
  c->Close();
  std::lock_guard lk(mu_);
  live_.erase(c);
  served_.notify_all();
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

void ToolBridge::ServeConn(std::shared_ptr<Conn> conn) {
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
  {
    std::lock_guard lk(s->mu);
    if (s->dropped) {
      Untrack(conn);
      return;
    }
    s->conns.push_back(conn);
  }
  s->server->Serve(fd);
  Untrack(conn);
}

global::Result<std::optional<acpclient::McpServer>> ToolBridge::ServerFor(const std::string& key) {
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

std::shared_ptr<ToolBridge::Session> ToolBridge::DropLocked(const std::string& nonce) {
  auto it = sessions_.find(nonce);
  if (it == sessions_.end()) return nullptr;
  auto s = it->second;
  sessions_.erase(it);
  if (auto k = by_key_.find(s->key); k != by_key_.end() && k->second == nonce) by_key_.erase(k);
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(s->mu);
    s->dropped = true;
    conns.swap(s->conns);
  }
  for (auto& c : conns) c->Shutdown();
  return s;
}

void ToolBridge::Sync(const std::string& key) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto k = by_key_.find(key);
    if (k == by_key_.end()) return;
    if (auto it = sessions_.find(k->second); it != sessions_.end()) s = it->second;
  }
  if (s) SyncTools(*s);
}

void ToolBridge::SyncTools(Session& s) {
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
  std::weak_ptr<ToolBridge> weak = weak_from_this();
  for (const auto& [name, m] : mount) {
    std::string sig = m.tool->Description;
    sig += '\0';
    sig += m.schema;
    if (auto it = s.tools.find(name); it != s.tools.end() && it->second == sig) continue;
    // A call runs only while its connection is served, which Close waits
    // for before the bridge goes; it takes no reference, so the bridge
    // never ends on it.
    auto handler = [this, weak, key = s.key, name](const context::Context& ctx, std::string_view args) {
      if (weak.expired()) return mcp::CallToolResult{{mcp::Content{.text = "the tool mount is closed"}}, true};
      return Call(ctx, key, name, args);
    };
    if (auto err = s.server->AddTool(name, m.tool->Description, m.schema, handler)) {
      Log().Warnf("tool %q has no usable object input schema \u2014 not mounted (%v)", name, err);
      continue;
    }
    s.tools[name] = std::move(sig);
  }
}

mcp::CallToolResult ToolBridge::Call(const context::Context& ctx, const std::string& key, const std::string& name,
                                     std::string_view args) {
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

void ToolBridge::Release(const std::string& key) {
  std::shared_ptr<Session> dropped;
  std::lock_guard lk(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) dropped = DropLocked(it->second);
}

void ToolBridge::ReleaseSessions() {
  std::lock_guard lk(mu_);
  while (!sessions_.empty()) (void)DropLocked(sessions_.begin()->first);
}

std::vector<std::string> ToolBridge::Mounted(const std::string& key) const {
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

void ToolBridge::Close() {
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
    served_.wait(lk, [&] { return live_.empty(); });
  }
  serving_.Stop();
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
