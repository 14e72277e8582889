#include "apps/agents/remote/manager.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "global/format.hpp"

namespace agents::remote {

using namespace std::chrono_literals;

namespace internal {

struct ManagerState {
  LookupFunc lookup;
  const clk::Clock* clock;

  mutable std::mutex mu;  // before any record's mutex
  std::map<Conn::Key, std::shared_ptr<Conn>> conns;
  std::string cache_dir;
  HelperStateSink sink;
  std::function<void(std::shared_ptr<Conn>, MachineConfig)> setup;
  bool stopped = false;
  clk::Timer sweep;

  // The tasks of every record (dial loops, keep-alives, helper set-ups),
  // each on a thread of its own for as long as it lasts (a keep-alive as
  // long as its connection), so that Shutdown returns only once none of
  // them touches the lookup, the sink or the clock any more. A task that
  // ended is joined by the next Spawn, every task by JoinTasks.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu;
  std::vector<Task> tasks;  // guarded by tasks_mu
  bool joining = false;     // guarded by tasks_mu

  // False, and `fn` does not run, once JoinTasks has begun.
  bool Spawn(std::function<void()> fn) {
    std::vector<Task> ended;  // joined after the lock is let go
    std::lock_guard lock(tasks_mu);
    if (joining) return false;
    // A task's own entry is not done while it runs, so no task joins itself.
    auto split = std::partition(tasks.begin(), tasks.end(), [](const Task& t) { return !t.done->load(); });
    std::move(split, tasks.end(), std::back_inserter(ended));
    tasks.erase(split, tasks.end());
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds only the task and its flag, never this state: what
    // the task captured goes before the task counts as done.
    tasks.push_back({done, std::jthread([fn = std::move(fn), done]() mutable {
                       fn();
                       fn = nullptr;
                       done->store(true);
                     })});
    return true;
  }

  // Refuses new tasks and joins every task. Not from a task.
  void JoinTasks() {
    std::vector<Task> all;
    {
      std::lock_guard lock(tasks_mu);
      joining = true;
      all.swap(tasks);
    }
    all.clear();
  }

  // Removes `c` from the map if it is still the stored record.
  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    auto it = conns.find(c->ID());
    if (it != conns.end() && it->second == c) conns.erase(it);
  }

  void ScheduleSweep(const std::shared_ptr<ManagerState>& self) {
    std::weak_ptr<ManagerState> weak = self;
    sweep = clock->ScheduleAfter(60s, [weak] {
      if (auto st = weak.lock()) st->Sweep(st);
    });
  }

  void Sweep(const std::shared_ptr<ManagerState>& self) {
    std::vector<std::shared_ptr<Conn>> halted;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      const clk::TimePoint now = clock->Now();
      for (auto it = conns.begin(); it != conns.end();) {
        if (now - it->second->LastUsed() >= kIdleEviction) {
          it->second->Halt();
          halted.push_back(std::move(it->second));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      ScheduleSweep(self);
    }
  }
};

}  // namespace internal

clk::Duration NextBackoff(clk::Duration current) {
  if (current <= clk::Duration::zero()) return 500ms;
  return std::min<clk::Duration>(current * 2, 30s);
}

Conn::Conn(std::shared_ptr<internal::ManagerState> mgr, Key key)
    : key_(std::move(key)), mgr_(std::move(mgr)), last_used_(mgr_->clock->Now()) {}

const clk::Clock& Conn::Clock() const { return *mgr_->clock; }

clk::TimePoint Conn::LastUsed() const {
  std::lock_guard lock(mu_);
  return last_used_;
}

void Conn::Kick() {
  {
    std::lock_guard lock(mu_);
    if (client_ || dialing_ || stop_.stop_requested()) return;
    dialing_ = true;
  }
  if (mgr_->Spawn([self = shared_from_this()] { self->DialLoop(); })) return;
  // The manager is shut down: nothing dials.
  std::lock_guard lock(mu_);
  dialing_ = false;
}

void Conn::DialLoop() {
  for (;;) {
    if (stop_.stop_requested()) {
      std::lock_guard lock(mu_);
      dialing_ = false;
      return;
    }
    auto cfg = DialOnce();
    if (cfg.ok()) {
      std::function<void(std::shared_ptr<Conn>, MachineConfig)> setup;
      {
        std::lock_guard lock(mgr_->mu);
        setup = mgr_->setup;
      }
      if (setup) mgr_->Spawn([setup, self = shared_from_this(), c = std::move(cfg).value()] { setup(self, c); });
      return;
    }
    clk::Duration wait;
    {
      std::lock_guard lock(mu_);
      last_dial_err_ = cfg.error();
      backoff_ = NextBackoff(backoff_);
      wait = backoff_;
    }
    if (cfg.error().Is(global::errs::kNotFound)) {
      // The machine was deleted: the record goes, and with it this loop.
      mgr_->Forget(shared_from_this());
      Halt();
      std::lock_guard lock(mu_);
      dialing_ = false;
      return;
    }
    if (!Clock().SleepFor(wait, stop_.get_token())) {
      std::lock_guard lock(mu_);
      dialing_ = false;
      return;
    }
  }
}

global::Result<MachineConfig> Conn::DialOnce() {
  auto [lc, lcancel] = context::WithTimeout(context::Background(), 10s, Clock());
  auto cfg = mgr_->lookup(lc, key_.user, key_.machine);
  lcancel();
  if (!cfg.ok()) return cfg.error();
  auto key = PrivateKey::Parse(cfg->PrivateKey);
  if (!key.ok()) return global::Errorf("parse private key: %w", key.error());
  DialOptions o;
  o.Host = cfg->Host;
  o.Port = cfg->Port;
  o.User = cfg->User;
  o.Key = *key;
  o.Pin = cfg->KnownFingerprint;
  // A halt during the dial ends it.
  auto [dc, dcancel] = context::WithCancel(context::Background());
  std::stop_callback on_stop(stop_.get_token(), [cancel = dcancel] { cancel(); });
  DialReport rep;
  auto client = SshClient::Dial(dc, o, &rep);
  dcancel();
  if (!client.ok()) return client.error();
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) {
      (*client)->Close();
      return global::Error::New("remote: connection halted");
    }
    client_ = *client;
    helper_ = nullptr;
    helper_active_ = false;
    latency_ = rep.Elapsed;
    // Connected and no longer dialling in one step, so no snapshot sees both.
    dialing_ = false;
    last_dial_err_ = {};
    backoff_ = {};
  }
  mgr_->Spawn([self = shared_from_this(), c = *client] { self->KeepAliveLoop(c); });
  return cfg;
}

void Conn::KeepAliveLoop(std::shared_ptr<SshClient> client) {
  for (;;) {
    if (!Clock().SleepFor(30s, stop_.get_token())) return;
    {
      std::lock_guard lock(mu_);
      if (client_ != client) return;
    }
    const clk::TimePoint start = Clock().Now();
    auto [kc, kcancel] = context::WithTimeout(context::Background(), 10s, Clock());
    std::stop_callback on_stop(stop_.get_token(), [cancel = kcancel] { cancel(); });
    global::Error err = client->KeepAlive(kc);
    kcancel();
    if (stop_.stop_requested()) return;
    if (err.Is(global::errs::kDeadline)) {
      MarkDead(client, "keepalive timeout");
      return;
    }
    if (err) {
      MarkDead(client, err.Text());
      return;
    }
    std::lock_guard lock(mu_);
    latency_ = Clock().Now() - start;
  }
}

void Conn::MarkDead(const std::shared_ptr<SshClient>& client, const std::string&) {
  {
    std::lock_guard lock(mu_);
    if (!client || client_ != client) return;
    client_ = nullptr;
    helper_ = nullptr;
    helper_active_ = false;
  }
  client->Close();
  Kick();
}

void Conn::Halt() {
  stop_.request_stop();
  std::shared_ptr<SshClient> client;
  std::shared_ptr<HelperClient> helper;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    helper = std::move(helper_);
    client_ = nullptr;
    helper_ = nullptr;
    helper_active_ = false;
  }
  if (helper) helper->Close();
  if (client) client->Close();
}

global::Result<std::shared_ptr<SshClient>> Conn::ClientForOp() {
  std::shared_ptr<SshClient> client;
  global::Error last;
  {
    std::lock_guard lock(mu_);
    last_used_ = Clock().Now();
    client = client_;
    last = last_dial_err_;
  }
  if (client && client->Closed()) {
    // The link broke under the client: drop it and redial.
    MarkDead(client, "connection closed");
    client = nullptr;
  }
  if (client) return client;
  if (AsHostKeyUnknown(last) != nullptr) return last;
  return ErrOffline;
}

Conn::RunResult Conn::Run(const context::Context& c, const std::string* stdin_data, const std::string& command) {
  auto client = ClientForOp();
  if (!client.ok()) return {"", -1, client.error()};
  RunOutput o = (*client)->Run(c, command, stdin_data);
  std::string out = std::move(o.Stdout);
  out += o.Stderr;
  if (!o.Err) return {std::move(out), o.ExitCode, {}};
  if (o.Err.Is(ErrSessionOpen)) {
    MarkDead(*client, o.Err.Text());
    return {"", -1, ErrConnLost};
  }
  if (o.Err.Is(ErrNoExitStatus)) {
    MarkDead(*client, o.Err.Text());
    return {std::move(out), -1, ErrConnLost};
  }
  return {std::move(out), -1, o.Err};
}

std::pair<std::string, bool> Conn::RipgrepVersion() {
  {
    std::lock_guard lock(mu_);
    if (rg_probed_) return {rg_version_, !rg_version_.empty()};
  }
  auto [c, cancel] = context::WithTimeout(context::Background(), 15s, Clock());
  RunResult r = Run(c, nullptr, "command -v rg >/dev/null 2>&1 && rg --version | head -1");
  cancel();
  std::string v;
  if (!r.Err && r.ExitCode == 0) {
    const auto b = r.Output.find_first_not_of(" \t\r\n");
    const auto e = r.Output.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) v = r.Output.substr(b, e - b + 1);
  }
  std::lock_guard lock(mu_);
  if (!rg_probed_) {
    rg_version_ = v;
    rg_probed_ = true;
  }
  return {rg_version_, !rg_version_.empty()};
}

StatusSnapshot Conn::Snapshot() const {
  std::lock_guard lock(mu_);
  StatusSnapshot s;
  s.Online = client_ != nullptr;
  s.Dialing = dialing_;
  if (!s.Online && last_dial_err_) s.LastError = last_dial_err_.Text();
  s.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency_).count();
  return s;
}

void Conn::SetHelperState(std::shared_ptr<HelperClient> helper, bool active) {
  std::lock_guard lock(mu_);
  helper_ = std::move(helper);
  helper_active_ = active && helper_ != nullptr;
}

void Conn::DropHelper(const std::shared_ptr<HelperClient>& helper) {
  std::shared_ptr<SshClient> client;
  {
    std::lock_guard lock(mu_);
    if (!helper || helper_ != helper) return;
    helper_ = nullptr;
    helper_active_ = false;
    client = client_;
  }
  helper->Close();
  if (client) MarkDead(client, "helper stream died");
}

std::string Conn::HelperCacheDir() const {
  std::lock_guard lock(mgr_->mu);
  return mgr_->cache_dir;
}

HelperStateSink Conn::StateSink() const {
  std::lock_guard lock(mgr_->mu);
  return mgr_->sink;
}

std::shared_ptr<HelperClient> Conn::ActiveHelper() const {
  std::lock_guard lock(mu_);
  return helper_active_ ? helper_ : nullptr;
}

namespace {

// The transport a record hands out: the helper's while it runs, plain
// shell commands otherwise, decided anew for each call.
class DispatchTransport final : public Transport,
                                public ShellSessionRunner,
                                public ShellSessionReleaser,
                                public SessionScopeRegistrar {
 public:
  explicit DispatchTransport(std::shared_ptr<Conn> c) : conn_(c), exec_(std::make_shared<ExecTransport>(c)) {}

  ExecResult Exec(const std::string& session, const std::string& workdir, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int timeout_s) override {
    return Pick()->Exec(session, workdir, argv, env, timeout_s);
  }
  global::Result<std::vector<std::string>> Glob(const std::string& pattern) override { return Pick()->Glob(pattern); }
  global::Result<std::vector<GrepMatch>> Grep(const std::string& pattern, const std::vector<std::string>& paths,
                                              GrepOptions opts) override {
    return Pick()->Grep(pattern, paths, opts);
  }
  global::Result<std::vector<FileInfo>> ListDir(const std::string& dir) override { return Pick()->ListDir(dir); }
  global::Result<std::string> ReadFile(const std::string& path) override { return Pick()->ReadFile(path); }
  global::Result<FileStates> Snapshot(const std::vector<std::string>& roots, bool include_ignored) override {
    return Pick()->Snapshot(roots, include_ignored);
  }
  global::Result<FileInfo> Stat(const std::string& path) override { return Pick()->Stat(path); }
  global::Error WriteFile(const std::string& path, const std::string& content, std::uint32_t perm) override {
    return Pick()->WriteFile(path, content, perm);
  }

  // The helper's session operations; without a running helper a shell
  // state cannot be kept, and neither scope nor state needs dropping.
  ShellRunResult ShellRun(const context::Context& c, const std::string& session, const std::string& dir,
                          const std::vector<std::string>& argv, int timeout_s) override {
    if (auto h = Helper()) return h->ShellRun(c, session, dir, argv, timeout_s);
    ShellRunResult r;
    r.Err = ErrOffline;
    return r;
  }
  global::Error ReleaseShellSession(const context::Context& c, const std::string& session) override {
    if (auto h = Helper()) return h->ShellReset(c, session);
    return {};
  }
  global::Error RegisterSessionScope(const context::Context& c, const std::string& session, const std::string& base,
                                     const std::vector<std::string>& roots) override {
    if (auto h = Helper()) return h->RegisterScope(c, session, base, roots);
    return {};
  }

 private:
  std::shared_ptr<Transport> Pick() {
    if (auto h = conn_->ActiveHelper()) {
      if (auto t = h->AsTransport()) return t;
    }
    return exec_;
  }

  std::shared_ptr<HelperProcess> Helper() { return std::dynamic_pointer_cast<HelperProcess>(conn_->ActiveHelper()); }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Transport> exec_;
};

}  // namespace

std::shared_ptr<Transport> Conn::DispatchTransport() {
  return std::make_shared<remote::DispatchTransport>(shared_from_this());
}

Manager::Manager(LookupFunc lookup, const clk::Clock& clock) : st_(std::make_shared<internal::ManagerState>()) {
  st_->lookup = std::move(lookup);
  st_->clock = &clock;
  std::lock_guard lock(st_->mu);
  st_->ScheduleSweep(st_);
}

Manager::~Manager() { Shutdown(); }

void Manager::SetHelperCacheDir(std::string dir) {
  std::lock_guard lock(st_->mu);
  st_->cache_dir = std::move(dir);
}

std::string Manager::HelperCacheDir() const {
  std::lock_guard lock(st_->mu);
  return st_->cache_dir;
}

void Manager::SetHelperStateSink(HelperStateSink sink) {
  std::lock_guard lock(st_->mu);
  st_->sink = std::move(sink);
}

void Manager::SetHelperSetup(std::function<void(std::shared_ptr<Conn>, MachineConfig)> setup) {
  std::lock_guard lock(st_->mu);
  st_->setup = std::move(setup);
}

std::shared_ptr<Conn> Manager::ConnFor(std::uint64_t user, const std::string& machine) {
  std::lock_guard lock(st_->mu);
  Conn::Key key{user, machine};
  auto it = st_->conns.find(key);
  if (it != st_->conns.end()) return it->second;
  auto c = std::make_shared<Conn>(st_, key);
  // After Shutdown a record is born halted: nothing dials it.
  if (st_->stopped) c->Halt();
  else st_->conns.emplace(std::move(key), c);
  return c;
}

std::shared_ptr<Transport> Manager::TransportFor(std::uint64_t user, const std::string& machine) {
  auto c = ConnFor(user, machine);
  c->Kick();
  return c->DispatchTransport();
}

StatusSnapshot Manager::Status(std::uint64_t user, const std::string& machine) const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->conns.find(Conn::Key{user, machine});
    if (it == st_->conns.end()) return {};
    c = it->second;
  }
  return c->Snapshot();
}

std::pair<std::shared_ptr<Transport>, bool> Manager::HelperTransport(std::uint64_t user,
                                                                     const std::string& machine) const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->conns.find(Conn::Key{user, machine});
    if (it == st_->conns.end()) return {nullptr, false};
    c = it->second;
  }
  auto h = c->ActiveHelper();
  if (!h) return {nullptr, false};
  auto t = h->AsTransport();
  return {t, t != nullptr};
}


global::Error Manager::RemoveHelper(const context::Context& c, std::uint64_t user, const std::string& machine) {
  auto conn = ConnFor(user, machine);
  conn->Kick();
  auto t = conn->DispatchTransport();
  auto home = ProbeHome(*t);
  if (!home.ok()) return home.error();
  ExecResult r = t->Exec("remove-helper", "", {"rm", "-rf", "--", *home + "/.brimel-agent"}, {}, 30);
  if (r.Err) return global::Errorf("remove helper payload: %w", r.Err);
  std::shared_ptr<HelperClient> helper;
  std::shared_ptr<SshClient> client;
  {
    std::lock_guard lock(conn->mu_);
    helper = std::move(conn->helper_);
    conn->helper_ = nullptr;
    conn->helper_active_ = false;
    client = conn->client_;
  }
  if (helper) helper->Close();
  if (client) conn->MarkDead(client, "helper removed");
  HelperStateSink sink;
  {
    std::lock_guard lock(st_->mu);
    sink = st_->sink;
  }
  if (sink) return sink(c, user, machine, "", "");
  return {};
}

void Manager::Shutdown() {
  std::map<Conn::Key, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    st_->sweep.Stop();
    for (auto& [k, c] : st_->conns) c->Halt();
    conns.swap(st_->conns);
  }
  st_->JoinTasks();
}

std::size_t Manager::Size() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

}  // namespace agents::remote
