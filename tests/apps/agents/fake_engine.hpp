#pragma once
// A scripted container engine on a loopback Unix socket: it speaks enough
// of the Docker Engine API 1.43 for the container backend (ping, list,
// create, start, inspect, remove, exec create, start and inspect), keeps
// containers and execs in memory, records every request, and answers an
// exec's start with the multiplexed stream its script gives.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

/// One frame of the multiplexed stream: stream byte, 3 zero bytes, the
/// big-endian length, the payload.
inline std::string Frame(int stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

class FakeEngine {
 public:
  struct Seen {
    std::string method;
    /// Path and query as sent.
    std::string target;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  /// What an attached exec start answers.
  struct Script {
    /// The raw stream (frames) written after the headers.
    std::string stream;
    int exit_code = 0;
    /// Keep the stream open after writing it until the exec is killed or
    /// the client goes.
    bool hang = false;
    /// Whether a "kill -9 <pid>" exec ends it (false: the PID the engine
    /// reported does not reach it).
    bool killable = true;
  };
  struct Exec {
    std::string container;
    std::vector<std::string> cmd;
    int pid = 0;
    bool running = false;
    bool killed = false;
    int exit_code = 0;
  };

  explicit FakeEngine(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeEngine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Listening() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  /// A labelled container left behind by an earlier run.
  void AddContainer(const std::string& id) {
    std::lock_guard lock(mu_);
    containers_[id] = true;
  }
  /// Removes a container behind the backend's back.
  void Forget(const std::string& id) {
    std::lock_guard lock(mu_);
    containers_.erase(id);
  }
  std::vector<std::string> Containers() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, running] : containers_) out.push_back(id);
    return out;
  }
  std::optional<Exec> ExecOf(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = execs_.find(id);
    if (it == execs_.end()) return std::nullopt;
    return it->second;
  }
  /// Answers in place of the engine when it returns a reply.
  void SetOverride(std::function<std::optional<Reply>(const Seen&)> f) {
    std::lock_guard lock(mu_);
    override_ = std::move(f);
  }
  /// Decides each attached exec's answer from its command.
  void SetScript(std::function<Script(const std::vector<std::string>&)> f) {
    std::lock_guard lock(mu_);
    script_ = std::move(f);
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool WriteAll(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string Reason(int s) {
    switch (s) {
      case 200: return "OK";
      case 201: return "Created";
      case 204: return "No Content";
      case 404: return "Not Found";
      case 409: return "Conflict";
      default: return "Status";
    }
  }

  void Serve(int c) {
    std::string buf;
    char chunk[65536];
    while (!stop_) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      Seen req;
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        std::string lower = line;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      if (!Handle(c, req)) return Close(c);
    }
    Close(c);
  }

  void Close(int c) {
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
    ::close(c);
  }

  bool Answer(int c, const Reply& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    return WriteAll(c, out + r.body);
  }

  static std::string NewID(char kind, int n) {
    std::string id(64, '0');
    id[0] = kind;
    const std::string digits = std::to_string(n);
    id.replace(64 - digits.size(), digits.size(), digits);
    return id;
  }

  // Returns false when the connection is to be closed.
  bool Handle(int c, const Seen& req) {
    std::unique_lock lock(mu_);
    seen_.push_back(req);
    if (override_) {
      if (auto r = override_(req)) {
        lock.unlock();
        return Answer(c, *r);
      }
    }
    const std::string prefix = "/v1.43";
    if (!req.target.starts_with(prefix)) return Answer(c, {400, R"({"message":"no version"})"});
    std::string target = req.target.substr(prefix.size());
    const std::string path = target.substr(0, target.find('?'));
    auto missing = [](const std::string& id) { return Reply{404, R"({"message":"No such container: )" + id + "\"}"}; };
    std::vector<std::string> parts;
    for (std::size_t at = 1; at <= path.size();) {
      std::size_t next = path.find('/', at);
      if (next == std::string::npos) next = path.size();
      parts.push_back(path.substr(at, next - at));
      at = next + 1;
    }
    Reply r{404, R"({"message":"page not found"})"};
    if (req.method == "GET" && path == "/_ping") {
      r = {200, "OK"};
    } else if (req.method == "GET" && path == "/containers/json") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, running] : containers_) list.push_back({{"Id", id}, {"State", running ? "running" : "created"}});
      r = {200, list.dump()};
    } else if (req.method == "POST" && path == "/containers/create") {
      const std::string id = NewID('c', ++counter_);
      containers_[id] = false;
      r = {201, nlohmann::json{{"Id", id}, {"Warnings", nlohmann::json::array()}}.dump()};
    } else if (parts.size() == 3 && parts[0] == "containers" && parts[2] == "start" && req.method == "POST") {
      auto it = containers_.find(parts[1]);
      r = it == containers_.end() ? missing(parts[1]) : Reply{204, ""};
      if (it != containers_.end()) it->second = true;
    } else if (parts.size() == 3 && parts[0] == "containers" && parts[2] == "json" && req.method == "GET") {
      auto it = containers_.find(parts[1]);
      r = it == containers_.end() ? missing(parts[1])
                                  : Reply{200, nlohmann::json{{"Id", parts[1]}, {"State", {{"Running", it->second}}}}.dump()};
    } else if (parts.size() == 2 && parts[0] == "containers" && req.method == "DELETE") {
      r = containers_.erase(parts[1]) == 0 ? missing(parts[1]) : Reply{204, ""};
    } else if (parts.size() == 3 && parts[0] == "containers" && parts[2] == "exec" && req.method == "POST") {
      auto it = containers_.find(parts[1]);
      if (it == containers_.end()) {
        r = missing(parts[1]);
      } else if (!it->second) {
        r = {409, R"({"message":"container )" + parts[1] + " is not running\"}"};
      } else {
        const std::string id = NewID('e', ++counter_);
        auto body = nlohmann::json::parse(req.body);
        execs_[id] = Exec{.container = parts[1], .cmd = body.at("Cmd").get<std::vector<std::string>>(),
                          .pid = 4000 + counter_};
        r = {201, nlohmann::json{{"Id", id}}.dump()};
      }
    } else if (parts.size() == 3 && parts[0] == "exec" && parts[2] == "json" && req.method == "GET") {
      auto it = execs_.find(parts[1]);
      r = it == execs_.end() ? Reply{404, R"({"message":"No such exec instance"})"}
                             : Reply{200, nlohmann::json{{"ExitCode", it->second.exit_code},
                                                         {"Running", it->second.running},
                                                         {"Pid", it->second.pid}}
                                              .dump()};
    } else if (parts.size() == 3 && parts[0] == "exec" && parts[2] == "start" && req.method == "POST") {
      auto it = execs_.find(parts[1]);
      if (it == execs_.end()) {
        r = {404, R"({"message":"No such exec instance"})"};
      } else if (nlohmann::json::parse(req.body).value("Detach", false)) {
        const auto& cmd = it->second.cmd;
        for (auto& [id, e] : execs_) {
          if (cmd.size() == 3 && cmd[0] == "kill" && std::to_string(e.pid) == cmd[2] && e.running) {
            e.killed = true;
            if (killable_.count(id)) e.running = false;
          }
        }
        cv_.notify_all();
        r = {200, ""};
      } else {
        return StartAttached(c, lock, parts[1]);
      }
    }
    lock.unlock();
    return Answer(c, r);
  }

  bool StartAttached(int c, std::unique_lock<std::mutex>& lock, const std::string& id) {
    Exec& e = execs_[id];
    Script s = script_ ? script_(e.cmd) : Script{};
    // A command that does not hang has ended by the time its output is all
    // out: an inspect after the stream never finds it running, however the
    // threads are scheduled.
    e.running = s.hang;
    if (!s.hang) e.exit_code = s.exit_code;
    if (s.killable) killable_.insert(std::pair{id, true});
    lock.unlock();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n";
    WriteAll(c, out + s.stream);
    if (s.hang) {
      // As an engine does, the command goes on when the client hangs up:
      // only a kill that reaches it ends it.
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_.load() || (execs_[id].killed && s.killable); });
    }
    std::lock_guard l(mu_);
    if (!s.hang || s.killable) {
      execs_[id].running = false;
      execs_[id].exit_code = s.hang ? 137 : s.exit_code;
    }
    return false;  // the stream ends with the connection
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  std::map<std::string, bool> containers_;
  std::map<std::string, Exec> execs_;
  std::map<std::string, bool> killable_;
  std::function<std::optional<Reply>(const Seen&)> override_;
  std::function<Script(const std::vector<std::string>&)> script_;
  int counter_ = 0;
};

}  // namespace testsupport
