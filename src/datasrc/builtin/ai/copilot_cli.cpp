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
#include "concurrency/worker_pool.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace datasrc::builtin::ai {
namespace {

// A frame longer than this ends the connection.
constexpr std::size_t kMaxFrame = std::size_t{16} << 20;

// Requests of the CLI (tool calls, permission questions) served at once;
// further ones are refused.
constexpr int kMaxServed = 16;

// Workers for the CLI's requests of every client. A request holds its
// client, so a client may go while one runs; the pool, not the client, ends
// them, and it is large enough that one client's slow requests never keep
// another's waiting.
constexpr std::size_t kServedThreads = 256;
constexpr std::size_t kServedQueue = 64;

concurrency::WorkerPool& ServedPool() {
  static concurrency::WorkerPool pool(kServedThreads, kServedQueue);
  return pool;
}

class ProcessCliClient;

// A session of the CLI: events come from the client's reader.
class ProcessSession final : public copilotcli::SessionCore {
 public:
  ProcessSession(std::weak_ptr<ProcessCliClient> client, std::string id, copilotcli::SessionConfig cfg)
      : SessionCore(std::move(id), nullptr), client_(std::move(client)), cfg_(std::move(cfg)) {}
  global::Error Abort(const context::Context& ctx) override;
  const copilotcli::SessionConfig& Config() const { return cfg_; }

 protected:
  global::Error Send(const context::Context& ctx, const std::string& prompt) override;

 private:
  std::weak_ptr<ProcessCliClient> client_;
  const copilotcli::SessionConfig cfg_;
};

class ProcessCliClient final : public CopilotCliClient, public std::enable_shared_from_this<ProcessCliClient> {
 public:
  explicit ProcessCliClient(CliOptions o) : o_(std::move(o)) {}
  ~ProcessCliClient() override { (void)Stop(); }

  global::Result<std::shared_ptr<copilotcli::Session>> ResumeSession(const context::Context& c, const std::string& id,
                                                                     const copilotcli::SessionConfig& cfg) override {
    nlohmann::json params = SessionParams(cfg);
    params["sessionId"] = id;
    return Open(c, "session.resume", id, params, cfg);
  }

  global::Result<std::shared_ptr<copilotcli::Session>> CreateSession(const context::Context& c,
                                                                     const copilotcli::SessionConfig& cfg) override {
    return Open(c, "session.create", cfg.SessionID, SessionParams(cfg), cfg);
  }

  global::Result<nlohmann::json> Call(const context::Context& c, const std::string& method, nlohmann::json params);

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
  static nlohmann::json SessionParams(const copilotcli::SessionConfig& cfg) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : cfg.Tools) {
      nlohmann::json e{{"name", t.Name}, {"description", t.Description}};
      if (t.Parameters) e["parameters"] = *t.Parameters;
      if (t.SkipPermission) e["skipPermission"] = true;
      tools.push_back(std::move(e));
    }
    nlohmann::json p{{"sessionId", cfg.SessionID}, {"streaming", cfg.Streaming}, {"tools", std::move(tools)},
                     {"requestPermission", static_cast<bool>(cfg.OnPermission)}};
    if (!cfg.Model.empty()) p["model"] = cfg.Model;
    if (!cfg.ReasoningEffort.empty()) p["reasoningEffort"] = cfg.ReasoningEffort;
    if (!cfg.AvailableTools.empty()) p["availableTools"] = cfg.AvailableTools;
    if (cfg.System) p["systemMessage"] = {{"mode", cfg.System->Mode}, {"content", cfg.System->Content}};
    return p;
  }

  global::Result<std::shared_ptr<copilotcli::Session>> Open(const context::Context& c, const std::string& method,
                                                            const std::string& id, const nlohmann::json& params,
                                                            const copilotcli::SessionConfig& cfg) {
    auto r = Call(c, method, params);
    if (!r.ok()) return r.error();
    std::string sid = id;
    if (r->is_object() && r->contains("sessionId") && (*r)["sessionId"].is_string()) sid = (*r)["sessionId"];
    auto s = std::make_shared<ProcessSession>(weak_from_this(), sid, cfg);
    std::lock_guard lock(mu_);
    sessions_[sid] = s;
    return std::shared_ptr<copilotcli::Session>(s);
  }

  global::Error WriteFrame(const nlohmann::json& msg) {
    int to;
    {
      std::lock_guard lock(mu_);
      if (!proc_ || closed_) return global::Error::New("Copilot CLI is not running");
      to = to_;
    }
    std::string body = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Frames go out whole, one writer at a time; the answers' lock is not
    // held while writing.
    std::lock_guard write_lock(write_mu_);
    for (std::size_t off = 0; off < frame.size();) {
      ssize_t n = ::write(to, frame.data() + off, frame.size() - off);
      if (n <= 0) return global::Error::New("Copilot CLI closed its input");
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::shared_ptr<ProcessSession> SessionOf(const nlohmann::json& params) {
    if (!params.is_object() || !params.contains("sessionId") || !params["sessionId"].is_string()) return nullptr;
    std::lock_guard lock(mu_);
    auto it = sessions_.find(params["sessionId"].get<std::string>());
    return it == sessions_.end() ? nullptr : it->second.lock();
  }

  // A request of the CLI, answered on a worker of the served pool (a tool
  // may take long); the reader goes on meanwhile.
  void Serve(nlohmann::json msg) {
    const nlohmann::json id = msg["id"];
    const std::string method = json::StringOr(msg, "method");
    const nlohmann::json params = msg.contains("params") ? msg["params"] : nlohmann::json::object();
    auto session = SessionOf(params);
    auto reply_error = [this, id](int code, const std::string& message) {
      (void)WriteFrame({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
    };
    if ((method != "tool.call" && method != "permission.request") || !session) {
      reply_error(-32601, session ? "method not supported: " + method : "unknown session");
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (served_ >= kMaxServed) {
        reply_error(-32000, "too many requests in progress");
        return;
      }
      ++served_;
    }
    const bool queued = ServedPool().Submit([this, self = shared_from_this(), id, method, params, session] {
      nlohmann::json result;
      const auto& cfg = session->Config();
      if (method == "permission.request") {
        copilotcli::PermissionResult r{.Kind = "denied-no-approval-rule-and-could-not-request-from-user"};
        if (cfg.OnPermission) {
          r = cfg.OnPermission({session->ID(), params.contains("permissionRequest") ? params["permissionRequest"]
                                                                                   : nlohmann::json()});
        }
        result = {{"result", {{"kind", r.Kind}}}};
        if (!r.Feedback.empty()) result["result"]["feedback"] = r.Feedback;
      } else {
        copilotcli::ToolInvocation inv{.SessionID = session->ID(),
                                       .ToolCallID = json::StringOr(params, "toolCallId"),
                                       .ToolName = json::StringOr(params, "toolName"),
                                       .Arguments = params.contains("arguments") ? params["arguments"]
                                                                                 : nlohmann::json::object()};
        copilotcli::ToolResult r{.TextResultForLLM = "unknown tool " + inv.ToolName, .ResultType = "failure",
                                 .Error = "unknown tool"};
        for (const auto& t : cfg.Tools) {
          if (t.Name == inv.ToolName && t.Handler) r = t.Handler(inv);
        }
        result = {{"result", {{"textResultForLlm", r.TextResultForLLM}, {"resultType", r.ResultType}}}};
        if (!r.Error.empty()) result["result"]["error"] = r.Error;
      }
      (void)WriteFrame({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
      std::lock_guard lock(mu_);
      --served_;
    });
    if (!queued) {
      {
        std::lock_guard lock(mu_);
        --served_;
      }
      reply_error(-32000, "too many requests in progress");
    }
  }

 private:
  global::Result<nlohmann::json> Wait(const context::Context& c, std::int64_t id, const std::string& method) {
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
        auto parsed = json::Parse(std::string_view(buf).substr(end + 4, length));
        buf.erase(0, end + 4 + length);
        if (!parsed.ok() || !parsed->is_object()) continue;
        nlohmann::json msg = std::move(*parsed);
        const bool has_method = msg.contains("method") && msg["method"].is_string();
        if (has_method && !msg.contains("id")) {
          // Session events, delivered here one after another.
          if (msg["method"] == "session.event" && msg.contains("params")) {
            const auto& p = msg["params"];
            if (auto s = SessionOf(p); s && p.contains("event") && p["event"].is_object()) {
              const auto& e = p["event"];
              s->Deliver({json::StringOr(e, "type"), e.contains("data") ? e["data"] : nlohmann::json::object()});
            }
          }
          continue;
        }
        if (has_method) {
          Serve(std::move(msg));
          continue;
        }
        if (!msg.contains("id") || !msg["id"].is_number_integer()) continue;
        if (!msg.contains("result") && !msg.contains("error")) continue;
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
    std::vector<std::shared_ptr<ProcessSession>> open;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, w] : sessions_) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
    cv_.notify_all();
    for (auto& s : open) s->Fail(global::Error::New("Copilot CLI exited"));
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
  std::map<std::string, std::weak_ptr<ProcessSession>> sessions_;
  int served_ = 0;
};

global::Result<nlohmann::json> ProcessCliClient::Call(const context::Context& c, const std::string& method,
                                                      nlohmann::json params) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!proc_ || closed_) return global::Error::New("Copilot CLI is not running");
    id = ++next_id_;
  }
  if (auto err = WriteFrame({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}})) {
    return err;
  }
  return Wait(c, id, method);
}

global::Error ProcessSession::Send(const context::Context& ctx, const std::string& prompt) {
  auto c = client_.lock();
  if (!c) return global::Error::New("Copilot CLI is not running");
  return c->Call(ctx, "session.send", {{"sessionId", ID()}, {"prompt", prompt}}).error();
}

global::Error ProcessSession::Abort(const context::Context& ctx) {
  auto c = client_.lock();
  if (!c) return global::Error::New("Copilot CLI is not running");
  return c->Call(ctx, "session.abort", {{"sessionId", ID()}}).error();
}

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
