#include "applog/applog.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "accessctl/access.hpp"
#include "applog/internal/log.hpp"
#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace applog {

void AppLogMsg::Describe(rec::Record<AppLogMsg>& r) {
  r.Name("applog.AppLogMsg").Table("app_log_msgs");
  r.Field("ID", &AppLogMsg::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Data", &AppLogMsg::Data).Json("data").Type("text");
  r.Field("Ts", &AppLogMsg::Ts).Json("ts").Index();
  r.Field("Level", &AppLogMsg::Level).Json("level");
  r.Field("Tags", &AppLogMsg::Tags).Json("tags").Type("text");
}

namespace {

// What the purge task reaches. The task holds it by shared pointer, and the
// state marks it dead under the lock before it ends, so a purge that the
// executor started just before the cancel never runs on an ended state.
struct PurgeTarget {
  std::mutex mu;
  bool alive = true;
  const clk::Clock* clock = nullptr;
};

void PurgeOld(PurgeTarget& target) {
  std::lock_guard lk(target.mu);
  if (!target.alive) return;
  Log().Infof("Purging old applog entries");
  const global::Time cutoff = global::Time::FromSys(target.clock->Now()).Add(-kRetention);
  (void)PurgeBefore(cutoff);  // the next hour tries again
}

}  // namespace

struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    std::unique_ptr<concurrency::Executor> own;
    concurrency::TaskId purge_id = 0;
    concurrency::Executor* timers = nullptr;
    {
      std::lock_guard lk(mu);
      own = std::move(own_timers);
      purge_id = purge_task;
      timers = executor;
    }
    if (purge) {
      std::lock_guard lk(purge->mu);
      purge->alive = false;
    }
    if (timers != nullptr && purge_id != 0) timers->Cancel(purge_id);
    own.reset();
    // The writer stores what is still queued, then sees the queue closed.
    queue.Close();
    if (writer.joinable()) writer.join();
  }

  const clk::Clock& Clock() const {
    const clk::Clock* c = clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : clk::Default();
  }

  void StartWriter() {
    std::lock_guard lk(mu);
    if (writer.joinable()) return;
    writer = std::thread([this] { WriterLoop(); });
  }

  void WriterLoop() {
    const context::Context background = context::Background();
    for (;;) {
      auto next = queue.Receive(background);
      if (!next.ok()) return;  // closed and drained
      AppLogMsg msg = std::move(*next);
      // Shown at once, before the row exists: the pushed record has ID 0.
      ws::Broadcast(kRoom, kEvent, rec::ToValue(msg));
      if (auto err = Write(msg)) Log().Errorf("Failed to store applog msg: %v", err);
    }
  }

  concurrency::Channel<AppLogMsg> queue{kQueueCapacity};
  std::atomic<const clk::Clock*> clock{nullptr};

  std::mutex mu;  // guards the members below
  bool started = false;
  std::thread writer;
  std::unique_ptr<concurrency::Executor> own_timers;
  concurrency::Executor* executor = nullptr;
  concurrency::TaskId purge_task = 0;
  std::shared_ptr<PurgeTarget> purge;
};

namespace {

State& St() { return global::SlotOf<State>().Get(); }

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    out += tags[i];
  }
  return out;
}

// The routes show every user's reports, so only allow-all roles reach them,
// answered like the access middleware's administrative prefixes.
void ListRoute(web::Ctx& c) {
  auto rows = List();
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch applog records", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void ClearRoute(web::Ctx& c) {
  if (auto err = Purge()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to purge applog records", err);
    return;
  }
  global::ReplyOK(c);
}

constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};

constexpr web::Route<> kRoutes[] = {
    {"GET", "/applog/list", &ListRoute, {}, kAdminOnly},
    {"POST", "/applog/clear", &ClearRoute, {}, kAdminOnly},
};

}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

void Init(const InitOptions& options) {
  db::EnsureTable<AppLogMsg>();
  State& st = St();
  bool start_writer = false;
  {
    std::lock_guard lk(st.mu);
    if (st.started) return;
    st.started = true;
    if (options.clock != nullptr) st.clock.store(options.clock, std::memory_order_release);
    const clk::Clock& clock = st.Clock();
    st.executor = options.executor;
    if (st.executor == nullptr) {
      st.own_timers = std::make_unique<concurrency::Executor>(clock);
      st.executor = st.own_timers.get();
    }
    st.purge = std::make_shared<PurgeTarget>();
    st.purge->clock = &clock;
    st.purge_task = st.executor->Every(kPurgeInterval, [target = st.purge] { PurgeOld(*target); });
    start_writer = options.start_writer;
  }
  if (start_writer) st.StartWriter();
}

void StartWriter() { St().StartWriter(); }

void SendText(std::string_view level, std::string data, const std::vector<std::string>& tags) {
  // The app's own text, echoed to the process log as it was sent.
  if (level == kLevelError) {
    logging::Errorf("%v", data);
  } else if (level == kLevelWarning) {
    logging::Warnf("%v", data);
  }
  State& st = St();
  AppLogMsg msg;
  msg.Data = std::move(data);
  msg.Ts = global::Time::FromSys(st.Clock().Now()).UTC();
  msg.Level = std::string(level);
  msg.Tags = JoinTags(tags);
  if (!st.queue.TrySend(msg)) Log().Warnf("App log channel full. Discarding value.");
}

global::Error Write(AppLogMsg& msg) { return db::MainDB().Insert(msg); }

global::Result<std::vector<AppLogMsg>> List() {
  return db::MainDB().Find<AppLogMsg>({}, {}, {.order = "\"ts\" DESC, \"id\" DESC"});
}

global::Error Purge() {
  auto n = db::MainDB().DeleteWhere<AppLogMsg>({});
  return n.ok() ? global::Error{} : n.error();
}

global::Error PurgeBefore(const global::Time& cutoff) {
  auto n = db::MainDB().DeleteWhere<AppLogMsg>("ts < ?", {cutoff.UTC()});
  return n.ok() ? global::Error{} : n.error();
}

std::array<std::string, 4> StringSlice(const AppLogMsg& msg) {
  return {msg.Ts.Format("2006-01-02 15:04:05.999999999 -0700 MST"), msg.Level, msg.Tags, msg.Data};
}

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

}  // namespace applog
