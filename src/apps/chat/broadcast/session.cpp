#include "apps/chat/broadcast/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "global/random.hpp"

namespace chat::broadcast {

struct Manager::Run {
  Destination dest;
  std::mutex mu;  // state, detail, cancelled
  std::string state = "starting";
  std::string detail;
  bool cancelled = false;
  std::stop_source cancel;
  std::mutex done_mu;  // done, launched
  std::condition_variable done_cv;
  bool done = false;
  bool launched = false;
};

struct Manager::Session {
  CallView call;
  std::uint64_t owner = 0;
  std::mutex stop_mu;  // rebuilds and stops of this session, one at a time
  std::mutex orch_mu;  // timer
  std::optional<clk::Timer> timer;
  std::mutex mu;  // taps, sdp_path, focus, rule_key, runs
  std::vector<Tapped> taps;
  std::string sdp_path;
  std::string focus;
  std::string rule_key;
  int generation = 1;
  std::map<std::uint64_t, std::shared_ptr<Run>> runs;
};

namespace {

int BindUdp(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

global::Error WriteSDP(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return global::Error::New(std::string("write sdp: ") + std::strerror(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      RemoveFile(path);
      return global::Error::New(std::string("write sdp: ") + std::strerror(e));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

RunStatus StatusOf(Manager::Run& r) {
  std::lock_guard lock(r.mu);
  return {r.dest.id, r.dest.platform, r.dest.name, r.state, r.detail};
}

void CancelRun(Manager::Run& r) {
  std::lock_guard lock(r.mu);
  if (r.cancelled) return;
  r.cancelled = true;
  r.cancel.request_stop();
}

}  // namespace

global::Result<int> PickRtpPort() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    int a = BindUdp(0);
    if (a < 0) return global::Error::New(std::string("port probe: ") + std::strerror(errno));
    int port = PortOf(a);
    if (port == 0 || port % 2 != 0 || port >= 65535) {
      ::close(a);
      continue;
    }
    int b = BindUdp(port + 1);
    ::close(a);
    if (b < 0) continue;
    ::close(b);
    return port;
  }
  return global::Error::New("port probe: no even port pair free");
}

Manager::Manager(SessionEnv& env, const clk::Clock& clock, ProcessRunner& runner, std::string sdp_dir)
    : env_(env), clock_(clock), runner_(runner), sdp_dir_(std::move(sdp_dir)) {}

Manager::~Manager() {
  StopAll();
  {
    // Every leg is cancelled by now and ends within one attempt.
    std::unique_lock lock(work_mu_);
    work_cv_.wait(lock, [&] { return work_ == 0; });
  }
  std::vector<OwnThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joined: each is past its work
}

void Manager::Spawn(std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([ended, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    ended->store(true);
  });
  JoinEnded();
  std::lock_guard lock(threads_mu_);
  threads_.push_back({std::move(ended), std::move(thread)});
}

void Manager::JoinEnded() {
  std::vector<OwnThread> gone;  // joined after the lock
  std::lock_guard lock(threads_mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->ended->load()) {
      ++it;
      continue;
    }
    gone.push_back(std::move(*it));
    it = threads_.erase(it);
  }
}

void Manager::WorkBegins(bool stop) {
  std::lock_guard lock(work_mu_);
  ++work_;
  if (stop) ++stops_;
}

void Manager::WorkEnds(bool stop) {
  std::lock_guard lock(work_mu_);
  --work_;
  if (stop) --stops_;
  work_cv_.notify_all();
}

void Manager::Background(std::function<void()> job) {
  WorkBegins(true);
  std::function<void()> run = [this, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it holds goes before the manager may
    WorkEnds(true);
  };
  if (env_.Post(run)) return;
  // The background queue is full: a thread of the manager's, never the
  // caller.
  Spawn(std::move(run));
}

std::shared_ptr<Manager::Session> Manager::Get(const std::string& call_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(call_id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Manager::Has(const std::string& call_id) const { return Get(call_id) != nullptr; }

std::vector<RunStatus> Manager::AllStatuses(Session& s) const {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, r] : s.runs) runs.push_back(r);
  }
  std::vector<RunStatus> out;
  for (auto& r : runs) out.push_back(StatusOf(*r));
  return out;
}

std::vector<RunStatus> Manager::Statuses(const std::string& call_id) const {
  auto s = Get(call_id);
  return s ? AllStatuses(*s) : std::vector<RunStatus>{};
}

std::string Manager::SdpPath(const std::string& call_id) const {
  auto s = Get(call_id);
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->sdp_path;
}

void Manager::SetState(Session& s, Run& r, const std::string& state, const std::string& detail, bool push) {
  {
    std::lock_guard lock(r.mu);
    r.state = state;
    r.detail = detail;
  }
  if (push) env_.Push(s.owner, s.call, {StatusOf(r)});
}

global::Error Manager::Rebuild(Session& s, const CallView& call) {
  std::vector<Tapped> old;
  std::string old_sdp;
  {
    std::lock_guard lock(s.mu);
    old.swap(s.taps);
    old_sdp.swap(s.sdp_path);
  }
  if (!old.empty()) env_.Detach(s.call.id, old);
  RemoveFile(old_sdp);

  auto tracks = env_.Tracks(s.call.id);
  if (tracks.empty()) return global::Error::New("no published media available yet");
  std::vector<Tapped> taps;
  auto fail = [&](global::Error err) {
    if (!taps.empty()) env_.Detach(s.call.id, taps);
    return err;
  };
  for (auto& t : tracks) {
    auto port = PickRtpPort();
    if (!port.ok()) return fail(port.error());
    t.port = *port;
    auto h = env_.Attach(s.call.id, t, *port);
    if (!h.ok()) return fail(h.error());
    taps.push_back({t, *h});
  }
  std::vector<MediaInput> inputs;
  for (auto& t : taps) inputs.push_back(t.input);
  int generation = 0;
  {
    std::lock_guard lock(s.mu);
    generation = ++s.generation;
  }
  // The file name says nothing about the call and cannot be guessed.
  auto name = global::GenerateRandomHexE(12);
  if (!name.ok()) return fail(name.error());
  const std::string path = (std::filesystem::path(sdp_dir_) / fmt::format("{}-{}.sdp", *name, generation)).string();
  if (auto err = WriteSDP(path, SDPText(inputs))) return fail(err);
  std::lock_guard lock(s.mu);
  s.taps = std::move(taps);
  s.sdp_path = path;
  s.rule_key = RuleKey(call.presenting, s.call.stream, s.focus);
  return {};
}

void Manager::Teardown(Session& s) {
  std::vector<Tapped> taps;
  std::string sdp;
  {
    std::lock_guard lock(s.mu);
    taps.swap(s.taps);
    sdp.swap(s.sdp_path);
  }
  if (!taps.empty()) env_.Detach(s.call.id, taps);
  RemoveFile(sdp);
}

void Manager::Launch(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  WorkBegins(false);
  {
    // Under done_mu: a stop may wait for the run from another thread now.
    std::lock_guard lock(r->done_mu);
    r->launched = true;
  }
  Spawn([this, s = s, r = r]() mutable {
    Leg(s, r);
    {
      std::lock_guard lock(r->done_mu);
      r->done = true;
      r->done_cv.notify_all();
    }
    s.reset();
    r.reset();
    WorkEnds(false);
  });
}

void Manager::KeyframesFor(Session& s) {
  std::vector<MediaInput> video;
  {
    std::lock_guard lock(s.mu);
    for (const auto& t : s.taps) {
      if (!t.input.mime_type.starts_with("audio/")) video.push_back(t.input);
    }
  }
  if (!video.empty()) env_.RequestKeyframes(s.call.id, video);
}

void Manager::Leg(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r) {
  {
    auto secrets = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    LegDeps deps{
        .clock = clock_,
        .build = [this, s, r, secrets]() -> global::Result<std::vector<std::string>> {
          Plan plan;
          {
            std::lock_guard lock(s->mu);
            std::vector<MediaInput> inputs;
            for (auto& t : s->taps) inputs.push_back(t.input);
            plan = PlanFor({.stream = s->call.stream,
                            .publisher = s->call.started_by,
                            .rule_key = s->rule_key,
                            .inputs = std::move(inputs),
                            .sdp_path = s->sdp_path});
          }
          std::vector<std::string> found;
          auto args = env_.Arguments(s->call.id, s->owner, r->dest, plan, found);
          std::lock_guard lock(secrets->first);
          secrets->second = std::move(found);
          return args;
        },
        .runner = runner_,
        .set_state =
            [this, s, r](const std::string& st, const std::string& d) {
              SetState(*s, *r, st, d);
              // ffmpeg is up and reads its inputs by now; its picture
              // starts at the next keyframe.
              if (st == "live") KeyframesFor(*s);
            },
        .secrets =
            [secrets] {
              std::lock_guard lock(secrets->first);
              return secrets->second;
            },
    };
    RunLeg(deps, r->cancel.get_token());
  }
}

namespace {

// Waits for the legs to end, at most kLegStopWait in all; a leg still
// running after that ends on its own (its cancel is set). Their threads are
// the manager's, joined once ended.
void WaitLegs(const std::vector<std::shared_ptr<Manager::Run>>& runs) {
  const auto deadline = std::chrono::steady_clock::now() + kLegStopWait;
  for (const auto& r : runs) {
    std::unique_lock lock(r->done_mu);
    if (!r->launched) continue;
    r->done_cv.wait_until(lock, deadline, [&] { return r->done; });
  }
}

}  // namespace

void Manager::StopLegs(Session& s, const std::vector<std::uint64_t>& ids, bool remove) {
  const std::set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, r] : s.runs) {
      if (!wanted.empty() && !wanted.contains(id)) continue;
      CancelRun(*r);
      runs.push_back(r);
    }
  }
  WaitLegs(runs);
  if (!remove) return;
  std::lock_guard lock(s.mu);
  for (auto& r : runs) {
    auto it = s.runs.find(r->dest.id);
    if (it != s.runs.end() && it->second == r) s.runs.erase(it);
  }
}

void Manager::DropRuns(Session& s, const std::vector<std::uint64_t>& ids) {
  const std::set<std::uint64_t> wanted(ids.begin(), ids.end());
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.runs.begin(); it != s.runs.end();) {
      if (!wanted.contains(it->first)) {
        ++it;
        continue;
      }
      CancelRun(*it->second);
      runs.push_back(it->second);
      it = s.runs.erase(it);
    }
  }
  if (!runs.empty()) Background([runs] { WaitLegs(runs); });
}

global::Result<std::vector<RunStatus>> Manager::Start(const CallView& call, std::uint64_t owner_user,
                                                      const std::vector<Destination>& destinations) {
  if (destinations.empty() || destinations.size() > kMaxRunsPerSession) {
    return global::Error::New("no usable destinations");
  }
  if (auto s = Get(call.id)) {
    // Swap: runs of destinations no longer listed end, new ones start, the
    // others keep running untouched.
    std::set<std::uint64_t> keep;
    for (const auto& d : destinations) keep.insert(d.id);
    std::vector<std::uint64_t> gone;
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, r] : s->runs) {
        if (!keep.contains(id)) gone.push_back(id);
      }
    }
    if (!gone.empty()) DropRuns(*s, gone);
    std::vector<std::shared_ptr<Run>> fresh;
    {
      std::lock_guard lock(s->mu);
      for (const auto& d : destinations) {
        if (s->runs.contains(d.id)) continue;
        auto r = std::make_shared<Run>();
        r->dest = d;
        s->runs[d.id] = r;
        fresh.push_back(r);
      }
    }
    // Pushed before the new legs start, so "starting" reaches the owner
    // ahead of anything the legs push.
    auto st = AllStatuses(*s);
    env_.Push(s->owner, s->call, st);
    for (auto& r : fresh) Launch(s, r);
    return st;
  }

  std::error_code ec;
  std::filesystem::create_directories(sdp_dir_, ec);
  if (ec) return global::Error::New("broadcast dir: " + ec.message());
  ::chmod(sdp_dir_.c_str(), 0700);

  auto s = std::make_shared<Session>();
  s->call = call;
  s->owner = owner_user;
  for (const auto& d : destinations) {
    auto r = std::make_shared<Run>();
    r->dest = d;
    s->runs[d.id] = r;
  }
  {
    std::lock_guard stop(s->stop_mu);
    if (auto err = Rebuild(*s, call)) {
      Teardown(*s);
      return err;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (sessions_.contains(call.id)) {
      // Another start won the race; this one leaves nothing behind.
      Teardown(*s);
      return global::Error::New("broadcast already starting");
    }
    sessions_[call.id] = s;
  }
  if (!call.stream) {
    const std::string id = call.id;
    env_.OnPublish(id, [this, id] { Published(id); });
  }
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(s->mu);
    for (auto& [id, r] : s->runs) runs.push_back(r);
  }
  auto st = AllStatuses(*s);
  env_.Push(s->owner, s->call, st);
  for (auto& r : runs) Launch(s, r);
  return st;
}

bool Manager::Unregister(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->call.id);
  if (it == sessions_.end() || it->second != s) return false;
  sessions_.erase(it);
  // Cleared under mu_: a session started for the call after this keeps
  // the hook it sets once registered.
  if (!s->call.stream) env_.OnPublish(s->call.id, {});
  return true;
}

void Manager::Retire(const std::shared_ptr<Session>& s) {
  if (!Unregister(s)) return;  // another stop has it
  CancelRestart(*s);
  {
    std::lock_guard lock(s->mu);
    for (auto& [id, r] : s->runs) CancelRun(*r);
  }
  Background([this, s] { EndSession(s); });
}

void Manager::EndSession(const std::shared_ptr<Session>& s) {
  (void)Unregister(s);
  std::lock_guard stop(s->stop_mu);
  CancelRestart(*s);
  StopLegs(*s, {}, true);
  Teardown(*s);
  JoinEnded();
}

bool Manager::Stop(const std::string& call_id, const std::vector<std::uint64_t>& ids) {
  auto s = Get(call_id);
  if (!s) return false;
  bool outside = false;
  if (!ids.empty()) {
    const std::set<std::uint64_t> wanted(ids.begin(), ids.end());
    std::lock_guard lock(s->mu);
    for (auto& [id, r] : s->runs) {
      if (!wanted.contains(id)) outside = true;
    }
  }
  if (outside) {
    DropRuns(*s, ids);
  } else {
    Retire(s);
  }
  return true;
}

void Manager::StopCall(const std::string& call_id) {
  if (auto s = Get(call_id)) Retire(s);
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) EndSession(s);
  std::unique_lock lock(work_mu_);
  work_cv_.wait(lock, [&] { return stops_ == 0; });
}

void Manager::CancelRestart(Session& s) {
  std::lock_guard lock(s.orch_mu);
  if (s.timer) s.timer->Stop();
  s.timer.reset();
}

void Manager::ArmRestart(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(s->orch_mu);
  if (s->timer && s->timer->Pending()) return;
  std::weak_ptr<Session> weak = s;
  s->timer = clock_.Schedule(clock_.Now() + kRestartQuiet, [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->orch_mu);
      s->timer.reset();
    }
    Background([this, s] { RestartNow(s); });
  });
}

void Manager::RuleMaybeChanged(const std::shared_ptr<Session>& s, const std::string& rule) {
  bool changed = false;
  {
    std::lock_guard lock(s->mu);
    changed = rule != s->rule_key;
  }
  if (changed) ArmRestart(s);
}

void Manager::Focus(const std::string& call_id, const std::string& pubkey) {
  auto s = Get(call_id);
  if (!s) return;
  auto call = env_.Call(call_id);
  const bool presenting = call && call->presenting;
  std::string rule;
  {
    std::lock_guard lock(s->mu);
    s->focus = pubkey;
    rule = RuleKey(presenting, s->call.stream, s->focus);
  }
  RuleMaybeChanged(s, rule);
}

void Manager::BumpRule(const std::string& call_id) {
  auto s = Get(call_id);
  if (!s) return;
  auto call = env_.Call(call_id);
  const bool presenting = call && call->presenting;
  CancelRestart(*s);
  std::string rule;
  {
    std::lock_guard lock(s->mu);
    rule = RuleKey(presenting, s->call.stream, s->focus);
  }
  RuleMaybeChanged(s, rule);
}

void Manager::Published(const std::string& call_id) {
  auto s = Get(call_id);
  if (!s) return;
  CancelRestart(*s);
  ArmRestart(s);
}

void Manager::RestartNow(const std::shared_ptr<Session>& s) {
  auto call = env_.Call(s->call.id);
  if (!call) return EndSession(s);
  std::lock_guard stop(s->stop_mu);
  if (Get(s->call.id) != s) return;
  std::vector<std::shared_ptr<Run>> old;
  {
    std::lock_guard lock(s->mu);
    for (auto& [id, r] : s->runs) {
      CancelRun(*r);
      old.push_back(r);
    }
  }
  WaitLegs(old);
  if (auto err = Rebuild(*s, *call)) {
    for (auto& r : old) SetState(*s, *r, "error", "media unavailable");
    return;
  }
  std::vector<std::shared_ptr<Run>> fresh;
  {
    std::lock_guard lock(s->mu);
    for (auto& r : old) {
      auto it = s->runs.find(r->dest.id);
      if (it == s->runs.end() || it->second != r) continue;
      auto n = std::make_shared<Run>();
      n->dest = r->dest;
      it->second = n;
      fresh.push_back(n);
    }
  }
  for (auto& r : fresh) {
    SetState(*s, *r, "reconnecting", "", false);
    Launch(s, r);
  }
  env_.Push(s->owner, s->call, AllStatuses(*s));
}

}  // namespace chat::broadcast
