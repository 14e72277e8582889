#include "datasrc/builtin/ai/copilot_cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "childproc/childproc.hpp"
#include "global/format.hpp"

namespace datasrc::builtin::ai {
namespace {

// A frame longer than this ends the connection.
constexpr std::size_t kMaxFrame = std::size_t{16} << 20;

class ProcessCliClient final : public CopilotCliClient {
 public:
  explicit ProcessCliClient(CliOptions o) : o_(std::move(o)) {}
  ~ProcessCliClient() override { (void)Stop(); }

  global::Error Start(const context::Context& c) override {
    {
      std::lock_guard lock(mu_);
      if (proc_) return {};
      if (!std::filesystem::exists(o_.script)) {
        return global::Errorf("Copilot CLI not found at %s", o_.script);
      }
      char tmpl[] = "/tmp/copilot-cli-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return global::Error::New("cannot make the CLI's home directory");
      home_ = tmpl;
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0) return global::Error::New("cannot make pipes");
      if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return global::Error::New("cannot make pipes");
      }
      auto p = childproc::Process::Start({.program = o_.node,
                                          .args = {o_.script, "--server", "--stdio", "--log-level", "error"},
                                          .env = {"PATH=/usr/bin:/bin", "HOME=" + home_,
                                                  "COPILOT_GITHUB_TOKEN=" + o_.token, "GH_TOKEN=" + o_.token},
                                          .stdin_fd = in[0],
                                          .stdout_fd = out[1]});
      ::close(in[0]);
      ::close(out[1]);
      if (!p.ok()) {
        ::close(in[1]);
        ::close(out[0]);
        return p.error();
      }
      proc_ = std::move(*p);
      to_ = in[1];
      from_ = out[0];
      closed_ = false;
      reader_ = std::thread([this] { ReadLoop(); });
    }
    // Started once the server answers.
    auto r = Call(c, "ping", nlohmann::json::object());
    if (!r.ok()) {
      (void)Stop();
      return r.error();
    }
    return {};
  }

  global::Result<std::vector<CliModel>> ListModels(const context::Context& c) override {
    auto r = Call(c, "models.list", nlohmann::json::object());
    if (!r.ok()) return r.error();
    const nlohmann::json& list = r->is_object() && r->contains("models") ? (*r)["models"] : *r;
    std::vector<CliModel> out;
    if (!list.is_array()) return out;
    auto text = [](const nlohmann::json& j, const char* k) {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    for (const auto& m : list) {
      CliModel cm{.ID = text(m, "id"), .DisplayName = text(m, "name")};
      if (cm.ID.empty()) continue;
      if (m.contains("policy") && m["policy"].is_object()) cm.PolicyState = text(m["policy"], "state");
      for (const char* k : {"supportedReasoningEfforts", "reasoningEfforts"}) {
        if (m.contains(k) && m[k].is_array()) {
          for (const auto& e : m[k]) {
            if (e.is_string()) cm.ReasoningEfforts.push_back(e);
          }
        }
      }
      out.push_back(std::move(cm));
    }
    return out;
  }

  global::Error Stop() override {
    std::unique_ptr<childproc::Process> p;
    std::thread reader;
    {
      std::lock_guard lock(mu_);
      if (!proc_) return {};
      p = std::move(proc_);
      reader = std::move(reader_);
    }
    {
      std::lock_guard write_lock(write_mu_);
      std::lock_guard lock(mu_);
      if (to_ >= 0) ::close(to_);
      to_ = -1;
    }
    p->Kill();  // the whole group
    if (reader.joinable()) reader.join();
    std::lock_guard lock(mu_);
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    return {};
  }

 private:
  global::Result<nlohmann::json> Call(const context::Context& c, const std::string& method, nlohmann::json params) {
    std::int64_t id = 0;
    int to = -1;
    {
      std::lock_guard lock(mu_);
      if (!proc_ || closed_) return global::Error::New("Copilot CLI is not running");
      id = ++next_id_;
      to = to_;
    }
    std::string body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    {
      // Frames go out whole, one writer at a time; the answers' lock is
      // not held while writing.
      std::lock_guard write_lock(write_mu_);
      for (std::size_t off = 0; off < frame.size();) {
        ssize_t n = ::write(to, frame.data() + off, frame.size() - off);
        if (n <= 0) return global::Error::New("Copilot CLI closed its input");
        off += static_cast<std::size_t>(n);
      }
    }
    // The wait ends with the caller's context; the reader wakes it.
    std::unique_lock lock(mu_);
    bool got = cv_.wait(lock, c.StopToken(), [&] { return closed_ || answers_.contains(id); });
    if (!got) return c.Err() ? c.Err() : global::errs::kCanceled;
    auto it = answers_.find(id);
    if (it == answers_.end()) return global::Error::New("Copilot CLI exited");
    nlohmann::json answer = std::move(it->second);
    answers_.erase(it);
    if (answer.contains("error")) {
      const auto& e = answer["error"];
      std::string msg = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                                            : e.dump();
      return global::Errorf("%s: %s", method, msg);
    }
    return answer.contains("result") ? answer["result"] : nlohmann::json();
  }

  void ReadLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        std::size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::size_t length = std::string::npos;
        std::size_t pos = 0;
        while (pos < end) {
          std::size_t eol = buf.find("\r\n", pos);
          if (eol == std::string::npos || eol > end) eol = end;
          std::string line = buf.substr(pos, eol - pos);
          if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            length = std::strtoull(line.c_str() + 15, nullptr, 10);
          }
          pos = eol + 2;
        }
        if (length == std::string::npos || length > kMaxFrame) {
          buf.clear();
          goto done;  // not the protocol: stop reading
        }
        if (buf.size() < end + 4 + length) break;
        auto msg = nlohmann::json::parse(buf.substr(end + 4, length), nullptr, false);
        buf.erase(0, end + 4 + length);
        if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) continue;  // notifications
        if (!msg.contains("result") && !msg.contains("error")) continue;  // requests from the CLI
        const std::int64_t id = msg["id"].get<std::int64_t>();
        {
          std::lock_guard lock(mu_);
          answers_[id] = std::move(msg);
        }
        cv_.notify_all();
      }
      if (buf.size() > kMaxFrame) break;
    }
  done:
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  CliOptions o_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unique_ptr<childproc::Process> proc_;
  std::thread reader_;
  int to_ = -1;
  int from_ = -1;
  bool closed_ = true;
  std::string home_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, nlohmann::json> answers_;
};

}  // namespace

std::string DefaultCliScript() {
  if (const char* p = std::getenv("KVT_TERMINAL_COPILOT_CLI"); p != nullptr && *p != '\0') return p;
  return TERMINAL_DEPS_DIR "/node-copilot/node_modules/@github/copilot/npm-loader.js";
}

std::shared_ptr<CopilotCliClient> NewProcessCliClient(CliOptions o) {
  if (o.script.empty()) o.script = DefaultCliScript();
  return std::make_shared<ProcessCliClient>(std::move(o));
}

CopilotCliFactory ProcessCliFactory() {
  return [](const std::string& token) { return NewProcessCliClient({.token = token}); };
}

}  // namespace datasrc::builtin::ai
