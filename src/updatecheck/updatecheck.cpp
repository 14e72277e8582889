#include "updatecheck/updatecheck.hpp"

#include <atomic>
#include <chrono>

#include "applog/applog.hpp"
#include "cmd/flags.hpp"
#include "codec/percent.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "httpclient/client.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "online_services/client.hpp"
#include "types/types.hpp"
#include "updatecheck/internal/log.hpp"
#include "updatecheck/keys.hpp"

namespace updatecheck {
namespace {

constexpr auto kInterval = std::chrono::hours(2);
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr std::uint64_t kMaxReplyBytes = 1 << 20;

std::string Running(const Options& o) { return o.version.empty() ? std::string(cmd::kVersion) : o.version; }

void NotifyAvailable(const std::string& tag, const std::string& running) {
  const auto ed = edition::Current();
  applog::SendText("Info",
                   global::Sprintf("%s %s is available (you are running %s). Pull the new Docker image and restart "
                                   "your container.",
                                   ed.Branding.ProductName, tag, running),
                   {"update"});
  auto users = db::MainDB().Find<types::User>("active = ?", {true});
  if (!users.ok()) {
    Log().Errorf("fetch users: %v", users.error());
    return;
  }
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  for (const auto& u : *users) {
    const std::string text = core.Get(u.ID, kNotifyPhone);
    if (text.empty() || text == "{}") continue;
    notifications::NotificationConfig cfg;
    if (auto err = rec::FromJSON(text, cfg); err) {
      Log().Warnf("parse phone notification config: %v", err);
      continue;
    }
    if (cfg.ID == 0) continue;
    // Only a channel of the user's own.
    auto svc = notifications::DefaultRegistry().GetForUser(u.ID, cfg.ID);
    if (!svc.ok() || !*svc) continue;
    auto built = notifications::NewMessage()
                     .SetTitle(cfg.Config.Title)
                     .SetMessage(cfg.Config.Message)
                     .SetRcpt(cfg.Config.Rcpt)
                     .SetContext({{"version", tag}, {"currentVersion", running}})
                     .Build();
    if (auto err = (*svc)->Send(built.title, built.message, built.rcpt); err) {
      Log().Warnf("phone notification for user %d: %v", u.ID, err);
    }
  }
}

}  // namespace

std::string_view ReleaseChannel() { return TERMINAL_RELEASE_CHANNEL; }

bool IsNewer(const global::Semver& release, const global::Semver& running) {
  if (release.major != running.major) return running.major < release.major;
  if (release.minor != running.minor) return running.minor < release.minor;
  return running.patch < release.patch;
}

global::Result<std::optional<Latest>> CheckLatest(const context::Context& ctx, std::string_view base_url,
                                                  std::string_view channel, const global::Semver& running) {
  const auto ed = edition::Current();
  const std::string url = global::Sprintf("%s/public/releases/%s/channels/%s/containers/latest?repository=%s",
                                          base_url, ed.DockerUpdateProductSlug, channel,
                                          codec::PercentEncode(ed.DockerImageRepository, codec::kQueryComponent));
  static const httpclient::StdHTTPClient client = httpclient::NewStdHTTPClient(kRequestTimeout);
  httpclient::HTTPRequest req;
  req.url = url;
  req.max_response_bytes = kMaxReplyBytes;
  req.should_abort = [&ctx] { return ctx.IsDone(); };
  auto resp = client.Send(std::move(req));
  if (!resp.ok()) return global::Errorf("request %s: %w", url, resp.error());
  if (resp->status_code == 404 || resp->status_code == 429) {
    Log().Infof("%s: %s", url, resp->status);
    return std::optional<Latest>();
  }
  if (resp->status_code != 200) return global::Errorf("unexpected status %s from %s", resp->status, url);
  auto body = json::Parse(resp->body);
  if (!body.ok()) return global::Errorf("decode response from %s: %w", url, body.error());
  const json::Value& j = *body;
  if (!j.is_object()) return global::Errorf("decode response from %s: %w", url, global::Error::New("not an object"));
  auto result = j.find("result");
  if (result == j.end() || !result->is_boolean() || !result->get<bool>()) return std::optional<Latest>();
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::optional<Latest>();
  auto tag_it = data->find("tag");
  if (tag_it == data->end() || !tag_it->is_string()) return std::optional<Latest>();
  std::string tag = tag_it->get<std::string>();
  if (tag.empty()) return std::optional<Latest>();
  auto release = global::ParseSemver(tag);
  if (!release.ok()) return std::optional<Latest>();
  return std::optional<Latest>(Latest{tag, IsNewer(*release, running)});
}

void Check(const context::Context& ctx, const Options& options) {
  const std::string running_text = Running(options);
  auto running = global::ParseSemver(running_text);
  if (!running.ok()) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      Log().Warnf("running version %q is not semver; update checks disabled", running_text);
    }
    return;
  }
  std::string base = options.base_url ? options.base_url() : online_services::EffectiveBaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto latest = CheckLatest(ctx, base, options.channel, *running);
  if (!latest.ok()) {
    Log().Warnf("%v", latest.error());
    return;
  }
  if (!*latest || !(*latest)->newer) return;
  const std::string& tag = (*latest)->tag;
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  const std::string last = core.Get(0, kLastNotified);
  if (!last.empty() && last == tag) return;
  NotifyAvailable(tag, running_text);
  if (auto err = core.Set(0, kLastNotified, tag); err) {
    Log().Warnf("persist watermark: %v", err);
  }
}

void Init(scheduler::Scheduler* s, Options options) {
  if (options.channel.empty()) {
    logging::Infof("outbound: release update check is off (this build follows no release channel)");
    return;
  }
  if (s == nullptr) return;
  if (conf::Instance(conf::kCoreAppID).Get(0, kEnabled)) {
    logging::Infof("outbound: release update check every 2 h to the online services (turn off: set %s to false)",
                   kEnabled.name);
  } else {
    logging::Infof("outbound: release update check is off (turn on: set %s to true)",
                   kEnabled.name);
  }
  if (auto err = s->RegisterCallback(std::string(kTaskID),
                                     [options](const context::Context& ctx, const std::string&, const scheduler::TaskData&) {
                                       // Read at each run, so switching it needs no restart.
                                       if (conf::Instance(conf::kCoreAppID).Get(0, kEnabled)) {
                                         Check(ctx, options);
                                       }
                                       return global::Error{};
                                     });
      err) {
    // A second Init in one process keeps the first callback: nothing to report.
    if (err.Is(scheduler::kCallbackExists)) {
      Log().Debugf("register callback: %v", err);
    } else {
      Log().Warnf("register callback: %v", err);
    }
    return;
  }
  auto has = s->HasTask(std::string(kTaskID));
  if (!has.ok()) {
    Log().Warnf("task check: %v", has.error());
    return;
  }
  if (*has) return;
  if (auto err = scheduler::CreateTaskRetrying([&] {
        return s->CreateRepeatingTaskWithInterval(std::string(kTaskID), "Update Check", kInterval,
                                                  {scheduler::WithLocking(true), scheduler::WithImmediate(true)});
      })) {
    Log().Warnf("create task: %v", err);
  }
}

}  // namespace updatecheck
