#include "apps/agents/remote/helper_client.hpp"

#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/helper/wire.hpp"
#include "apps/agents/remote/internal/trim.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"

namespace agents::remote {

const global::Error ErrHelperGone = global::Error::New("helper process gone");
const global::Error ErrVersionSkew = global::Error::New("helper protocol version skew");

namespace {
// A refusal of the helper's for a path that is not there; its text is the
// helper's own.
const global::Error ErrHelperNoPath = global::Error::New("helper: no such path");

// The helper's refusals travel as text; the one for a missing path is told
// apart here, where the response is read, and carried as ErrHelperNoPath.
global::Error Refusal(std::string text) {
  if (text.find("no such file or directory") != std::string::npos) {
    return global::Error::WithCause(std::move(text), ErrHelperNoPath);
  }
  return global::Error::New(std::move(text));
}
}  // namespace

namespace {

// The stream as the frame functions read and write it, every wait bounded
// by one context.
class StreamWriter final : public helper::ByteWriter {
 public:
  StreamWriter(SshStream& s, const context::Context& c) : s_(s), c_(c) {}
  global::Error Write(std::string_view data) override { return s_.Write(c_, data); }

 private:
  SshStream& s_;
  const context::Context& c_;
};

class StreamReader final : public helper::ByteReader {
 public:
  StreamReader(SshStream& s, const context::Context& c) : s_(s), c_(c) {}
  global::Result<std::size_t> Read(char* buf, std::size_t n) override { return s_.Read(c_, buf, n); }

 private:
  SshStream& s_;
  const context::Context& c_;
};

template <class T>
global::Error Decode(const std::string& op, const std::string& text, T& out) {
  // Empty lists travel as null.
  if (text.empty() || text == "null") return {};
  if (auto err = rec::FromJSON(text, out)) return global::Errorf("decode %s result: %w", op, err);
  return {};
}

// The remote Transport over one helper process. Each file operation has
// a deadline of its own; a failure that abandoned the process drops the
// helper from its connection and reaches the caller as ErrConnLost.
class HelperTransport final : public Transport, public ShellSessionRunner, public ShellSessionReleaser {
 public:
  HelperTransport(std::shared_ptr<HelperProcess> h, std::weak_ptr<Conn> conn)
      : h_(std::move(h)), conn_(std::move(conn)) {}

  ExecResult Exec(const std::string& session, const std::string& workdir, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int timeout_s) override {
    if (timeout_s <= 0) timeout_s = 30;
    auto [c, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(timeout_s + 2));
    ExecResult out;
    if (auto err = EnsureScope(c, session)) {
      cancel();
      out.Err = MapErr(err);
      return out;
    }
    helper::ExecParams p;
    p.SessionID = session;
    p.Cwd = workdir;
    p.Argv = argv;
    p.Env = env;
    p.TimeoutSec = timeout_s;
    helper::ExecResult r;
    global::Error err = CallTyped(c, "exec", p, &r);
    cancel();
    if (err) {
      out.Err = MapErr(err);
      return out;
    }
    out.Output = std::move(r.Output);
    out.ExitCode = r.ExitCode;
    return out;
  }

  // Runs in the session's own scope, which its owner registered; the
  // caller's context bounds the exchange, the helper the command.
  ShellRunResult ShellRun(const context::Context& c, const std::string& session, const std::string& dir,
                          const std::vector<std::string>& argv, int timeout_s) override {
    ShellRunResult r = h_->ShellRun(c, session, dir, argv, timeout_s);
    r.Err = MapErr(r.Err);
    return r;
  }

  // Forgetting a session's state cannot fail for the caller: a helper that
  // is gone holds no state any more (and is dropped).
  global::Error ReleaseShellSession(const context::Context& c, const std::string& session) override {
    MapErr(h_->ShellReset(c, session));
    return {};
  }

  global::Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    helper::GlobParams p;
    p.Pattern = pattern;
    std::vector<std::string> out;
    if (auto err = Op("glob", p, &out)) return err;
    return out;
  }

  global::Result<std::vector<GrepMatch>> Grep(const std::string& pattern, const std::vector<std::string>& paths,
                                              GrepOptions opts) override {
    helper::GrepParams p;
    p.Pattern = pattern;
    p.Paths = paths;
    p.IgnoreCase = opts.IgnoreCase;
    p.MaxMatches = opts.MaxMatches;
    std::vector<helper::GrepMatch> got;
    if (auto err = Op("grep", p, &got)) return err;
    std::vector<GrepMatch> out;
    out.reserve(got.size());
    for (auto& m : got) out.push_back(GrepMatch{std::move(m.Path), m.Line, std::move(m.Text)});
    return out;
  }

  global::Result<std::vector<FileInfo>> ListDir(const std::string& dir) override {
    helper::ListParams p;
    p.Path = dir;
    std::vector<helper::FileInfo> got;
    if (auto err = Op("list", p, &got)) return err;
    std::vector<FileInfo> out;
    out.reserve(got.size());
    for (auto& f : got) out.push_back(Copy(f));
    return out;
  }

  global::Result<std::string> ReadFile(const std::string& path) override {
    helper::StatParams p;
    p.Path = path;
    helper::ReadResult r;
    if (auto err = Op("read", p, &r)) return err;
    return std::move(r.Data.data);
  }

  global::Result<FileStates> Snapshot(const std::vector<std::string>& roots, bool include_ignored) override {
    helper::SnapshotParams p;
    p.Roots = roots;
    p.IncludeIgnored = include_ignored;
    std::map<std::string, helper::FileState> got;
    if (auto err = Op("snapshot", p, &got)) return err;
    FileStates out;
    for (auto& [path, s] : got) out.emplace(path, FileState{s.Exists, s.Size, s.MtimeUnix, std::move(s.Sha256)});
    return out;
  }

  global::Result<FileInfo> Stat(const std::string& path) override {
    helper::StatParams p;
    p.Path = path;
    helper::FileInfo f;
    if (auto err = Op("stat", p, &f)) {
      // A missing path is an answer, not a broken helper.
      if (err.Is(ErrHelperNoPath)) return NotExist(path);
      return err;
    }
    return Copy(f);
  }

  global::Error WriteFile(const std::string& path, const std::string& content, std::uint32_t perm) override {
    helper::WriteParams p;
    p.Path = path;
    p.Data.data = content;
    p.Mode = perm;
    return Op<helper::WriteParams, helper::OkResult>("write", p, nullptr);
  }

 private:
  static FileInfo Copy(helper::FileInfo& f) {
    return FileInfo{std::move(f.Name), std::move(f.Path), f.IsDir, f.IsSymlink, f.Size, f.MtimeUnix};
  }

  template <class P, class R>
  global::Error CallTyped(const context::Context& c, const std::string& op, const P& params, R* result) {
    std::string text;
    if (auto err = h_->Call(c, op, rec::ToJSON(params), result != nullptr ? &text : nullptr)) return err;
    if (result != nullptr) return Decode(op, text, *result);
    return {};
  }

  // One file operation in the default scope, within its own deadline
  // (registration and request share it).
  template <class P, class R>
  global::Error Op(const std::string& op, const P& params, R* result) {
    auto [c, cancel] = context::WithTimeout(context::Background(), kHelperOpLimit);
    global::Error err = EnsureScope(c, "");
    if (!err) err = CallTyped(c, op, params, result);
    cancel();
    return MapErr(err);
  }

  global::Error EnsureScope(const context::Context& c, const std::string& session) {
    const std::string key = session.empty() ? std::string(helper::kDefaultSession) : session;
    return h_->RegisterScope(c, key, h_->Home(), {h_->Home()});
  }

  global::Error MapErr(const global::Error& err) {
    if (!err.Is(ErrHelperGone)) return err;
    if (auto conn = conn_.lock()) conn->DropHelper(h_);
    return global::Errorf("%w: %s", ErrConnLost, err.Text());
  }

  std::shared_ptr<HelperProcess> h_;
  std::weak_ptr<Conn> conn_;
};

}  // namespace

HelperProcess::~HelperProcess() { stream_->Close(); }

global::Error HelperProcess::Gone(global::Error reason) {
  closed_ = true;
  last_err_ = std::move(reason);
  stream_->Close();
  return ErrHelperGone;
}

global::Error HelperProcess::Call(const context::Context& c, const std::string& op, const std::string& params,
                                  std::string* result) {
  // Wait for the turn, but no longer than the caller may: a caller whose
  // time ran out behind a long command leaves the process to the others.
  {
    auto wake = c.OnCancel([this] {
      std::lock_guard lock(mu_);
      turn_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    turn_cv_.wait(lock, [&] { return !busy_ || c.IsDone(); });
    if (busy_) return c.Err();
    busy_ = true;
  }
  struct Release {
    HelperProcess* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      self->busy_ = false;
      self->turn_cv_.notify_one();
    }
  } release{this};

  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrHelperGone;
    id = next_id_++;
  }
  // Only this exchange touches the stream while it holds the turn.
  StreamWriter w(*stream_, c);
  if (auto err = helper::WriteRequest(w, id, op, params)) {
    std::lock_guard lock(mu_);
    return Gone(global::Errorf("write %s request: %w", op, err));
  }
  StreamReader r(*stream_, c);
  auto resp = helper::ReadResponse(r);
  std::lock_guard lock(mu_);
  if (!resp.ok()) return Gone(global::Errorf("read %s response: %w", op, resp.error()));
  if (resp->ID != id) return Gone(global::Errorf("response id %d, want %d", resp->ID, id));
  if (!resp->Ok) return Refusal(std::string(internal::Trim(resp->Error)));
  if (result != nullptr) *result = resp->Result.text;
  return {};
}

global::Error HelperProcess::RegisterScope(const context::Context& c, const std::string& key,
                                           const std::string& base, const std::vector<std::string>& roots) {
  {
    std::lock_guard lock(mu_);
    if (known_.contains(key)) return {};
  }
  helper::RegisterParams p;
  p.SessionID = key;
  p.Base = base;
  p.Roots = roots;
  if (auto err = Call(c, "scope.register", rec::ToJSON(p))) return err;
  std::lock_guard lock(mu_);
  known_.insert(key);
  return {};
}

ShellRunResult HelperProcess::ShellRun(const context::Context& c, const std::string& session,
                                       const std::string& dir, const std::vector<std::string>& argv, int timeout_s) {
  helper::ShellParams p;
  p.SessionID = session;
  p.Action = "run";
  p.Dir = dir;
  p.Argv = argv;
  p.TimeoutSec = timeout_s;
  std::string text;
  ShellRunResult out;
  out.Err = Call(c, "shell", rec::ToJSON(p), &text);
  if (out.Err) return out;
  helper::ExecResult r;
  if ((out.Err = Decode("shell", text, r))) return out;
  out.Output = std::move(r.Output);
  out.ExitCode = r.ExitCode;
  out.Truncated = r.Truncated;
  out.TimedOut = r.TimedOut;
  return out;
}

global::Error HelperProcess::ShellEnv(const context::Context& c, const std::string& session, const std::string& key,
                                      const std::string& value, bool unset) {
  helper::ShellParams p;
  p.SessionID = session;
  p.Action = "env";
  p.Key = key;
  p.Value = value;
  p.Unset = unset;
  return Call(c, "shell", rec::ToJSON(p));
}

global::Error HelperProcess::ShellReset(const context::Context& c, const std::string& session) {
  helper::ShellParams p;
  p.SessionID = session;
  p.Action = "reset";
  return Call(c, "shell", rec::ToJSON(p));
}

std::shared_ptr<Transport> HelperProcess::AsTransport() {
  return std::make_shared<HelperTransport>(shared_from_this(), conn_);
}

void HelperProcess::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  stream_->Close();
}

bool HelperProcess::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

global::Error HelperProcess::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

std::int64_t HelperProcess::NextID() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

global::Result<std::shared_ptr<HelperProcess>> StartHelper(const context::Context& c,
                                                           const std::shared_ptr<SshClient>& client,
                                                           const std::string& home, std::weak_ptr<Conn> conn,
                                                           const clk::Clock& clock) {
  auto stream = client->Start(c, ShellQuote(home + "/.brimel-agent/helper") + " --serve");
  if (!stream.ok()) return global::Errorf("start helper: %w", stream.error());
  auto [hc, cancel] = context::WithTimeout(c, kHelperHelloLimit, clock);
  StreamReader r(**stream, hc);
  auto hello = helper::ReadHello(r);
  const bool timed_out = hc.IsDone();
  global::Error ended = hc.Err();
  cancel();
  if (!hello.ok()) {
    (*stream)->Close();
    return global::Errorf("helper hello: %w", timed_out ? ended : hello.error());
  }
  if (hello->ProtocolVersion != helper::kProtocolVersion) {
    (*stream)->Close();
    return global::Error::WithCause(global::Sprintf("helper protocol version %d, server speaks %d — redeploy needed",
                                                    hello->ProtocolVersion, helper::kProtocolVersion),
                                    ErrVersionSkew);
  }
  return std::shared_ptr<HelperProcess>(new HelperProcess(std::move(*stream), home, std::move(conn)));
}

}  // namespace agents::remote
