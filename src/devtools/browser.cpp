#include "devtools/browser.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "childproc/childproc.hpp"
#include "global/format.hpp"

namespace devtools {
namespace {

// The last non-empty line of the browser's error output, for start failures.
std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  if (last.size() > 300) last.resize(300);
  return last;
}

}  // namespace

global::Result<std::unique_ptr<Browser>> Browser::Launch(const LaunchOptions& opts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "terminal-chromium-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return global::Errorf("create profile directory: %s", std::strerror(errno));
  std::unique_ptr<Browser> b(new Browser());
  b->profile_dir_ = tmpl;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::filesystem::remove_all(tmpl);
    return global::Errorf("create pipe: %s", std::strerror(errno));
  }
  b->sock_ = sv[0];
  const std::string err_path = tmpl + "/stderr.log";
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  std::vector<std::string> args = {
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + tmpl,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-dev-shm-usage",
      "--disable-gpu",
      "--disable-breakpad",
      "--mute-audio",
      "--password-store=basic",
      "--use-mock-keychain",
  };
  // Chromium refuses to start its sandbox as root; everywhere else it stays.
  if (geteuid() == 0) {
    args.emplace_back("--no-sandbox");
    args.emplace_back("--disable-setuid-sandbox");
  }
  args.insert(args.end(), opts.extra_args.begin(), opts.extra_args.end());
  args.emplace_back("about:blank");

  auto proc = childproc::Process::Start({
      .program = opts.program,
      .args = std::move(args),
      .env = {"PATH=/usr/bin:/bin", "HOME=" + tmpl, "LANG=C.UTF-8", "TMPDIR=" + tmpl},
      .fds = {sv[1], sv[1]},
      .stderr_fd = err_fd,
  });
  close(sv[1]);
  if (err_fd >= 0) close(err_fd);
  if (!proc.ok()) {
    close(b->sock_);
    b->sock_ = -1;
    std::filesystem::remove_all(tmpl);
    return proc.error();
  }
  b->process_ = std::move(*proc);
  b->reader_ = std::thread([raw = b.get()] { raw->ReadLoop(); });

  auto version = b->Call("Browser.getVersion", json::Value::object(), "",
                         std::chrono::steady_clock::now() + opts.start_timeout);
  if (!version.ok()) {
    std::string why = version.error().Text();
    b->Close();
    std::string last = LastLine(err_path);
    if (!last.empty()) why += " (" + last + ")";
    return global::Error::New(why);
  }
  return b;
}

Browser::~Browser() { Close(); }

pid_t Browser::Pid() const { return process_ ? process_->Pid() : 0; }

bool Browser::Write(const std::string& message) {
  std::lock_guard lk(write_mu_);
  std::size_t off = 0;
  while (off < message.size()) {
    ssize_t n = send(sock_, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

global::Result<json::Value> Browser::Call(std::string_view method, json::Value params, std::string_view session,
                                          Deadline deadline) {
  std::vector<Command> one;
  one.push_back({std::string(method), std::move(params)});
  auto all = CallAll(std::move(one), session, deadline);
  if (!all.ok()) return all.error();
  return std::move(all->front());
}

global::Result<std::vector<json::Value>> Browser::CallAll(std::vector<Command> commands, std::string_view session,
                                                          Deadline deadline) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Pending>>> slots;
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (closed_) return global::Error::New("browser connection closed");
    for (auto& cmd : commands) {
      const std::uint64_t id = next_id_++;
      auto slot = std::make_shared<Pending>();
      pending_[id] = slot;
      slots.emplace_back(id, slot);
      json::Value msg = {{"id", id}, {"method", cmd.method}, {"params", std::move(cmd.params)}};
      if (!session.empty()) msg["sessionId"] = session;
      text += msg.dump();
      text.push_back('\0');
    }
  }
  auto forget = [&] {
    for (const auto& [id, slot] : slots) pending_.erase(id);
  };
  if (!Write(text)) {
    std::lock_guard lk(mu_);
    forget();
    return global::Error::New("browser connection closed");
  }
  std::unique_lock lk(mu_);
  std::vector<json::Value> results;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& slot = slots[i].second;
    if (!cv_.wait_until(lk, deadline, [&] { return slot->done; })) {
      forget();
      return global::Error::WithCause(global::Sprintf("timed out waiting for %s", commands[i].method),
                                      global::errs::kTimeout);
    }
    if (!slot->error.empty()) {
      forget();
      return global::Error::New(slot->error);
    }
    results.push_back(std::move(slot->result));
  }
  return results;
}

void Browser::Send(std::string_view method, json::Value params, std::string_view session) {
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    id = next_id_++;
  }
  json::Value msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  text.push_back('\0');
  Write(text);
}

void Browser::SetSessionHandler(const std::string& session, EventHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[session] = std::make_shared<EventHandler>(std::move(handler));
}

void Browser::RemoveSessionHandler(const std::string& session) {
  {
    std::lock_guard lk(mu_);
    handlers_.erase(session);
  }
  std::lock_guard running(dispatch_mu_);
}

void Browser::ReadLoop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = recv(sock_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
      Dispatch(std::string_view(buf).substr(start, nul - start));
    }
    buf.erase(0, start);
  }
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& [id, slot] : pending_) {
    slot->done = true;
    slot->error = "browser connection closed";
  }
  pending_.clear();
  cv_.notify_all();
}

void Browser::Dispatch(std::string_view message) {
  json::Value msg = json::Value::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_unsigned()) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id->get<std::uint64_t>());
    if (it == pending_.end()) return;
    auto slot = it->second;
    pending_.erase(it);
    slot->done = true;
    if (auto err = msg.find("error"); err != msg.end()) {
      slot->error = err->value("message", std::string("browser error"));
      if (auto data = err->find("data"); data != err->end() && data->is_string()) {
        slot->error += ": " + data->get<std::string>();
      }
    } else {
      slot->result = json::ValueOr(msg, "result", json::Value::object());
    }
    cv_.notify_all();
    return;
  }
  auto method = msg.find("method");
  auto session = msg.find("sessionId");
  if (method == msg.end() || !method->is_string() || session == msg.end() || !session->is_string()) return;
  std::lock_guard running(dispatch_mu_);
  std::shared_ptr<EventHandler> handler;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(session->get<std::string>());
    if (it == handlers_.end()) return;
    handler = it->second;
  }
  (*handler)(method->get<std::string>(), json::ValueOr(msg, "params", json::Value::object()));
}

bool Browser::Connected() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
  }
  return process_ && process_->Running();
}

void Browser::Close() {
  std::lock_guard close_lk(close_mu_);
  if (sock_ < 0) return;
  if (Connected()) {
    (void)Call("Browser.close", json::Value::object(), "",
               std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  if (process_) process_->Kill();
  shutdown(sock_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  close(sock_);
  sock_ = -1;
  std::error_code ec;
  std::filesystem::remove_all(profile_dir_, ec);
}

}  // namespace devtools
