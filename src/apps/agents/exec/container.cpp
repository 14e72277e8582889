#include "apps/agents/exec/container.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "clk/clock.hpp"
#include "codec/percent.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/package_log.hpp"
#include "global/random.hpp"

namespace agents::exec {

using global::Error;
using global::Errorf;

namespace {

// The backend's lines go to the plain log, tagged.
const logging::Logger& Log() { return logging::PackageLogger<"agents:exec">(); }

// Answers of ordinary engine requests (inspections, lists) are held to this.
constexpr std::uint64_t kAnswerCap = 4 * 1024 * 1024;
// The wire form of one command's output: the payload cap plus the headers of
// even one-byte frames.
constexpr std::uint64_t kStreamWireCap = 9 * static_cast<std::uint64_t>(kOutputCap) + 64;
constexpr std::chrono::seconds kSweepLimit{10};
constexpr std::chrono::seconds kKillLimit{5};

std::string ShortID(std::string_view id) { return std::string(id.substr(0, 12)); }

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Engine IDs go into request paths: only the characters engines use.
Error CheckID(std::string_view what, const std::string& id) {
  const bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '-' || ch == '.';
  });
  return ok ? Error() : Errorf("engine answered an unusable %s ID", what);
}

// Whether `c` has ended, counting a deadline that has passed before the
// clock's timer got round to cancelling it.
bool Ended(const context::Context& c) {
  if (c.IsDone()) return true;
  auto d = c.Deadline();
  return d && clk::Default().Now() >= *d;
}

// Whether a transfer bound to `c` (see Bind) failed because `c` ended. Its
// time limit is the context's deadline, measured on the HTTP client's own
// clock, so its time-out can come a moment before this clock reaches the
// deadline: a time-out within a second of the deadline counts as the end.
bool EndedDuring(const context::Context& c, const Error& transfer_err) {
  if (Ended(c)) return true;
  auto d = c.Deadline();
  return d && transfer_err.Is(global::errs::kTimeout) && *d - clk::Default().Now() <= std::chrono::seconds(1);
}

Error EndedErr(const context::Context& c) {
  if (Error err = c.Err()) return err;
  return global::errs::kDeadline;
}

// The request gives up when `c` ends: its deadline becomes the transfer's
// limit and its cancellation aborts the transfer.
void Bind(const context::Context& c, httpclient::HTTPRequest& r) {
  if (auto d = c.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - clk::Default().Now());
    r.timeout = std::max(left, std::chrono::milliseconds(1));
  }
  r.should_abort = [c] { return c.IsDone(); };
}

std::string JSONText(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool SameBindSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace

// ---- errors of the engine ----

Error StatusError(int status, Error err) {
  std::string text = err.Text();
  return Error::WithPayload(std::move(text), EngineStatus{status}, std::move(err));
}

int EngineStatusOf(const Error& err) {
  const EngineStatus* s = err.As<EngineStatus>();
  return s != nullptr ? s->status : 0;
}

bool IsStaleContainer(const Error& err) {
  const int s = EngineStatusOf(err);
  return s == 404 || s == 409;
}

std::string EngineErrorBody(std::string_view body) {
  body = body.substr(0, kEngineErrorBodyCap);
  if (body.empty()) return {};
  if (auto v = json::Parse(body); v.ok() && v->is_object()) {
    std::string msg = json::StringOr(*v, "message");
    if (!msg.empty()) return msg;
  }
  return Trim(body);
}

// ---- the multiplexed stream ----

const Error kErrDemuxFull = Error::New("exec output reached its cap");
const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

Error Demuxer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (full_) return kErrDemuxFull;
    if (left_ == 0) {
      const std::size_t take = std::min(bytes.size(), sizeof header_ - header_len_);
      std::copy_n(bytes.data(), take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < sizeof header_) return {};
      header_len_ = 0;
      const std::uint64_t n = (std::uint64_t{header_[4]} << 24) | (std::uint64_t{header_[5]} << 16) |
                              (std::uint64_t{header_[6]} << 8) | std::uint64_t{header_[7]};
      if (n > cap_ || out_.size() + n > cap_) return Errorf("exec output exceeds %d bytes", cap_);
      left_ = n;
      if (n == 0) {
        if (out_.size() == cap_) full_ = true;
        continue;
      }
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
    out_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    left_ -= take;
    if (left_ == 0 && out_.size() == cap_) full_ = true;
  }
  return full_ ? kErrDemuxFull : Error();
}

Error Demuxer::Finish() const { return left_ > 0 ? kErrUnexpectedEOF : Error(); }

// ---- the engine client ----

EngineClient::EngineClient(const std::string& socket) {
  httpclient::StdHTTPClientOptions opts{.timeout = std::chrono::milliseconds(0), .follow_redirects = false};
  if (socket.starts_with("tcp://")) {
    addr_ = socket.substr(6);
    base_url_ = "http://" + addr_;
  } else {
    addr_ = socket;
    base_url_ = "http://docker";
    opts.unix_socket_path = socket;
  }
  hc_.SetBaseClient(httpclient::StdHTTPClient(std::move(opts)));
  hc_.SetBaseURL(base_url_);
}

Error EngineClient::Do(const context::Context& parent, const std::string& method, const std::string& path,
                       const nlohmann::json* body, nlohmann::json* answer) const {
  auto [c, cancel] = context::WithTimeout(parent, kEngineRequestLimit);
  struct Cancel {
    context::CancelFn& f;
    ~Cancel() { f(); }
  } guard{cancel};
  if (Error err = c.Err()) return err;
  httpclient::HTTPRequest req{.method = method, .url = std::string(kEngineVersionPath) + path};
  if (body != nullptr) {
    req.body = JSONText(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  req.max_response_bytes = kAnswerCap;
  Bind(c, req);
  auto res = hc_.Do(std::move(req));
  if (!res.ok()) return res.error();
  if (res->status_code < 200 || res->status_code > 299) {
    return StatusError(res->status_code, Errorf("%s %s: %s", method, path, EngineErrorBody(res->body)));
  }
  if (answer == nullptr || Trim(res->body).empty()) return {};
  auto v = json::Parse(res->body);
  if (!v.ok()) return v.error();
  *answer = std::move(v).value();
  return {};
}

EngineClient::StreamAnswer EngineClient::Stream(const context::Context& c, const std::string& path, std::string body,
                                                const httpclient::BodySink& sink, std::uint64_t max_bytes) const {
  StreamAnswer out;
  if (Error err = c.Err()) {
    out.err = err;
    return out;
  }
  httpclient::HTTPRequest req{.method = "POST", .url = std::string(kEngineVersionPath) + path, .body = std::move(body)};
  req.headers.Set("Content-Type", "application/json");
  req.max_response_bytes = max_bytes;
  Bind(c, req);
  bool good = false;
  req.on_status = [&](int status) {
    out.status = status;
    good = status >= 200 && status <= 299;
  };
  req.body_sink = [&](std::string_view chunk) -> Error {
    if (good) return sink(chunk);
    const std::size_t room = kEngineErrorBodyCap - std::min(kEngineErrorBodyCap, out.error_body.size());
    out.error_body.append(chunk.substr(0, room));
    return {};
  };
  auto res = hc_.Do(std::move(req));
  if (!res.ok()) {
    out.err = res.error();
  } else {
    out.status = res->status_code;
  }
  return out;
}

std::string ContainerName(std::string_view session, std::string_view suffix) {
  return std::string(kContainerPrefix) + std::string(session.substr(0, 12)) + "-" + std::string(suffix);
}

// ---- the manager ----

ContainerManager::ContainerManager(const std::string& socket, std::string image, std::string user,
                                   std::string network_mode)
    : cli_(socket),
      image_(std::move(image)),
      user_(std::move(user)),
      network_mode_(network_mode.empty() ? "none" : std::move(network_mode)) {
  SweepOrphanSessions();
}

void ContainerManager::SweepOrphanSessions() {
  auto [c, cancel] = context::WithTimeout(context::Background(), kSweepLimit);
  const std::string filters = JSONText(nlohmann::json{{"label", nlohmann::json::array({kSessionLabel})}});
  nlohmann::json list;
  if (Error err = cli_.Do(c, "GET", "/containers/json?all=1&filters=" + codec::PercentEncode(filters, codec::kQueryComponent),
                          nullptr, &list)) {
    Log().Printf("startup: orphan sweep unavailable: %v", err);
    cancel();
    return;
  }
  if (list.is_array()) {
    for (const auto& item : list) {
      const std::string id = json::StringOr(item, "Id");
      if (Error err = CheckID("container", id)) {
        Log().Printf("startup: orphan sweep: remove %s: %v", ShortID(id), err);
        continue;
      }
      if (Error err = cli_.Do(c, "DELETE", "/containers/" + id + "?force=1&v=1", nullptr, nullptr)) {
        Log().Printf("startup: orphan sweep: remove %s: %v", ShortID(id), err);
      } else {
        Log().Printf("startup: swept orphaned session container %s", ShortID(id));
      }
    }
  }
  cancel();
}

Error ContainerManager::Ping(const context::Context& c) {
  if (Error err = cli_.Do(c, "GET", "/_ping", nullptr, nullptr)) return Errorf("%w: %v", ErrBackendUnavailable, err);
  return {};
}

std::string ContainerManager::SessionContainer(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  return it == sessions_.end() ? std::string() : it->second.container_id;
}

Error ContainerManager::RemoveContainer(const context::Context& c, const std::string& id) {
  if (Error err = cli_.Do(c, "GET", "/containers/" + id + "/json", nullptr, nullptr)) {
    if (IsStaleContainer(err)) return {};
    return Errorf("inspect before remove: %w", err);
  }
  if (Error err = cli_.Do(c, "DELETE", "/containers/" + id + "?force=1&v=1", nullptr, nullptr)) {
    return Errorf("remove: %w", err);
  }
  return {};
}

Error ContainerManager::ReleaseSession(const context::Context& c, const std::string& session) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return {};
    id = it->second.container_id;
    sessions_.erase(it);
  }
  return RemoveContainer(c, id);
}

void ContainerManager::DropSession(const context::Context& c, const std::string& session) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    id = it->second.container_id;
    sessions_.erase(it);
  }
  if (Error err = RemoveContainer(c, id)) {
    Log().Printf("session %s: drop stale container %s: %v", session, ShortID(id), err);
  }
}

global::Result<ContainerManager::Session> ContainerManager::SessionContainerFor(const context::Context& c,
                                                                                const Request& req) {
  // Held across the engine's requests: two commands of one session never
  // make two containers.
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(req.SessionID); it != sessions_.end()) {
    const Session& s = it->second;
    if (SameBindSet(s.binds, req.Binds) && s.network == req.Network && s.mode == req.Mode) return s;
    if (Error err = RemoveContainer(c, s.container_id)) {
      Log().Printf("session %s: replace container %s: %v", req.SessionID, ShortID(s.container_id), err);
    }
    sessions_.erase(it);
  }
  if (req.Binds.empty()) return Errorf("%w: no workspace binds to mount", ErrBackendUnavailable);

  auto suffix = global::GenerateRandomHexE(4);
  if (!suffix.ok()) return Errorf("%w: container create: %v", ErrBackendUnavailable, suffix.error());
  nlohmann::json binds = nlohmann::json::array();
  std::vector<std::string> mounted;
  for (const std::string& b : req.Binds) {
    // A bind that is one of the server's own files is not mounted.
    if (files::IsServerPath(b)) continue;
    binds.push_back(b + ":" + b + (req.Mode == kReadOnly ? ":ro" : ""));
    mounted.push_back(files::CleanPath(b));
  }
  if (mounted.empty()) return Errorf("%w: no workspace binds to mount", ErrBackendUnavailable);
  // The server's files inside a bind (an administrator's directory mounted
  // whole) are covered: a directory by an empty read-only tmpfs, a file by
  // /dev/null.
  nlohmann::json masks = nlohmann::json::object();
  for (const std::string& e : files::ServerPaths()) {
    bool inside = false;
    for (const std::string& m : mounted) inside = inside || (e.size() > m.size() && e.compare(0, m.size(), m) == 0 &&
                                                              (m == "/" || e[m.size()] == '/'));
    struct stat st{};
    if (!inside || ::lstat(e.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      masks[e] = "ro,size=4k";
    } else if (!S_ISLNK(st.st_mode)) {
      binds.push_back("/dev/null:" + e + ":ro");
    }
  }
  const bool readonly_root = req.Mode == kReadOnly || req.Mode == kWorkspaceWrite;
  nlohmann::json body = {
      {"Image", image_},
      {"User", user_},
      {"Cmd", {"sleep", "infinity"}},
      {"HostConfig",
       {{"Binds", binds},
        {"ReadonlyRootfs", readonly_root},
        {"NetworkMode", req.Network ? "bridge" : "none"},
        {"AutoRemove", false},
        {"SecurityOpt", {"no-new-privileges"}}}},
      {"Labels", {{kSessionLabel, req.SessionID}}},
  };
  if (!masks.empty()) body["HostConfig"]["Tmpfs"] = std::move(masks);
  const std::string name = ContainerName(req.SessionID, *suffix);
  nlohmann::json created;
  if (Error err = cli_.Do(c, "POST", "/containers/create?name=" + codec::PercentEncode(name, codec::kQueryComponent),
                          &body, &created)) {
    return Errorf("%w: container create: %v", ErrBackendUnavailable, err);
  }
  const std::string id = json::StringOr(created, "Id");
  if (Error err = CheckID("container", id)) return Errorf("%w: container create: %v", ErrBackendUnavailable, err);
  // One that fails to start stays until the next start's sweep.
  if (Error err = cli_.Do(c, "POST", "/containers/" + id + "/start", nullptr, nullptr)) {
    return Errorf("%w: container start: %v", ErrBackendUnavailable, err);
  }
  Session s{.container_id = id, .binds = req.Binds, .network = req.Network, .mode = req.Mode};
  sessions_[req.SessionID] = s;
  return s;
}

global::Result<Result> ContainerManager::Run(const context::Context& parent, const Request& req,
                                             std::string* partial) {
  if (req.Mode == kDangerFullAccess) {
    return Errorf("%w: danger-full-access is not served by the container backend", ErrBackendUnavailable);
  }
  context::Context c = parent;
  context::CancelFn cancel = [] {};
  if (req.TimeoutSec >= 1) std::tie(c, cancel) = context::WithTimeout(parent, std::chrono::seconds(req.TimeoutSec));
  struct Cancel {
    context::CancelFn& f;
    ~Cancel() { f(); }
  } guard{cancel};

  auto s = SessionContainerFor(c, req);
  if (!s.ok()) return s.error();
  bool ran = false;
  auto r = RunExec(c, *s, req, partial, &ran);
  if (!r.ok() && !ran && IsStaleContainer(r.error())) {
    // Removed or stopped behind our back: one new container, one more try.
    DropSession(c, req.SessionID);
    s = SessionContainerFor(c, req);
    if (!s.ok()) return s.error();
    if (partial != nullptr) partial->clear();
    r = RunExec(c, *s, req, partial, nullptr);
  }
  return r;
}

global::Result<Result> ContainerManager::RunExec(const context::Context& c, const Session& s, const Request& req,
                                                 std::string* partial, bool* ran) {
  const nlohmann::json body = {
      {"Cmd", req.Argv},      {"AttachStdout", true}, {"AttachStderr", true},
      {"WorkingDir", req.Cwd}, {"User", user_},        {"Env", {"TERM=dumb", "NO_COLOR=1", "LC_ALL=C"}},
  };
  nlohmann::json created;
  if (Error err = cli_.Do(c, "POST", "/containers/" + s.container_id + "/exec", &body, &created)) {
    return Errorf("exec create: %w", err);
  }
  const std::string exec_id = json::StringOr(created, "Id");
  if (Error err = CheckID("exec", exec_id)) return Errorf("exec create: %w", err);

  Demuxer demux;
  Error demux_err;
  auto ans = cli_.Stream(
      c, "/exec/" + exec_id + "/start", R"({"Detach":false,"Tty":false})",
      [&](std::string_view chunk) {
        Error err = demux.Feed(chunk);
        if (err && !err.Is(kErrDemuxFull)) demux_err = err;
        return err;
      },
      kStreamWireCap);
  if (ans.status == 0) {
    if (EndedDuring(c, ans.err)) return TimedOut(c, s, req, exec_id);
    return Errorf("exec start: %w", ans.err);
  }
  if (ans.status < 200 || ans.status > 299) {
    if (EndedDuring(c, ans.err)) return TimedOut(c, s, req, exec_id);
    return StatusError(ans.status, Errorf("exec start: %s", EngineErrorBody(ans.error_body)));
  }
  // From here on the command has run (or runs): it is never sent again.
  if (ran != nullptr) *ran = true;
  Error read_err = demux_err;
  if (!read_err && ans.err && !ans.err.Is(kErrDemuxFull)) read_err = ans.err;
  if (!read_err && !ans.err) read_err = demux.Finish();
  if (EndedDuring(c, ans.err)) {
    if (partial != nullptr) *partial = demux.Output();
    return TimedOut(c, s, req, exec_id);
  }
  if (read_err) {
    KillExecBestEffort(s.container_id, exec_id);
    return Errorf("exec output: %w", read_err);
  }
  nlohmann::json inspected;
  if (Error err = cli_.Do(c, "GET", "/exec/" + exec_id + "/json", nullptr, &inspected)) {
    if (partial != nullptr) *partial = demux.Output();
    return Errorf("exec inspect: %w", err);
  }
  return Result{.Output = demux.Output(),
                .ExitCode = json::ValueOr<int>(inspected, "ExitCode", 0),
                .Enforcement = "full"};
}

Error ContainerManager::TimedOut(const context::Context& c, const Session& s, const Request& req,
                                 const std::string& exec_id) {
  if (!KillExecBestEffort(s.container_id, exec_id)) {
    // Engines report host PIDs: a kill inside the container may miss. A
    // command that still runs must not live on, so its container goes and
    // the session's next command gets a new one.
    DropSession(context::Background(), req.SessionID);
  }
  const Error cause = EndedErr(c);
  if (req.TimeoutSec > 0) return Errorf("killed after %ds: %w", req.TimeoutSec, cause);
  return Errorf("exec killed: %w", cause);
}

bool ContainerManager::KillExecBestEffort(const std::string& container_id, const std::string& exec_id) {
  auto [c, cancel] = context::WithTimeout(context::Background(), kKillLimit);
  struct Cancel {
    context::CancelFn& f;
    ~Cancel() { f(); }
  } guard{cancel};
  nlohmann::json info;
  if (Error err = cli_.Do(c, "GET", "/exec/" + exec_id + "/json", nullptr, &info)) {
    Log().Printf("timeout: inspect exec %s: %v", ShortID(exec_id), err);
    return false;
  }
  const std::int64_t pid = json::ValueOr<std::int64_t>(info, "Pid", 0);
  if (!json::ValueOr<bool>(info, "Running", false)) return true;
  if (pid <= 0) return false;
  const nlohmann::json body = {
      {"Cmd", {"kill", "-9", std::to_string(pid)}}, {"AttachStdout", false}, {"AttachStderr", false}};
  nlohmann::json created;
  if (Error err = cli_.Do(c, "POST", "/containers/" + container_id + "/exec", &body, &created)) {
    Log().Printf("timeout: kill exec create (pid %d): %v", pid, err);
    return false;
  }
  const std::string kill_id = json::StringOr(created, "Id");
  if (Error err = CheckID("exec", kill_id)) {
    Log().Printf("timeout: kill exec create (pid %d): %v", pid, err);
    return false;
  }
  // The detached start's answer is not read; it is bounded like the rest.
  auto ans = cli_.Stream(c, "/exec/" + kill_id + "/start", R"({"Detach":true,"Tty":false})",
                         [](std::string_view) { return Error(); }, kEngineErrorBodyCap);
  if (ans.status == 0 || ans.status < 200 || ans.status > 299) {
    Error err = ans.err ? ans.err : Errorf("%d %s", ans.status, EngineErrorBody(ans.error_body));
    Log().Printf("timeout: kill exec start (pid %d): %v", pid, err);
    return false;
  }
  // Give the kill a moment to land, then look again.
  for (int i = 0; i < 10 && !c.IsDone(); ++i) {
    nlohmann::json again;
    if (cli_.Do(c, "GET", "/exec/" + exec_id + "/json", nullptr, &again)) return false;
    if (!json::ValueOr<bool>(again, "Running", false)) return true;
    c.Wait(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace agents::exec
