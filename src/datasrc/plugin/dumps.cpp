// The data sources' debugging settings, dump files and the HTTP dump's
// auto-deactivation.
#include "datasrc/plugin/dumps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "pluginmgr/ws/dumper.hpp"
#include "datasrc/internal/log.hpp"

namespace datasrc::plugin {
namespace {

// The HTTP dump's switch-off timer.
const ::logging::Logger& DumpLog() { return ::logging::PackageLogger<"datasrc:dump">(); }

constexpr const char* kCategory = "Debugging";
constexpr const char* kEnabledFullKey = "datasrc.http.dump.enabled";

conf::Setting Define(std::string_view key, const char* type, json::Value value, const char* label, int order,
                     const char* description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(value));
  s.Label = label;
  s.Order = order;
  s.Category = kCategory;
  s.Description = description;
  s.AppID = "datasrc";
  s.Advanced = true;
  return s;
}

conf::DependencyRule DimUnless(const char* full_key) {
  return {.Key = full_key, .Value = true, .Effect = "dim"};
}

// Opens `path` for appending, creating it 0600; an older file is narrowed
// to 0600 too. A symbolic link there is refused, as the WebSocket dump
// refuses it: the dump's bodies would go wherever the link points.
global::Result<int> OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return global::Error::New(std::strerror(errno));
  (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  std::vector<conf::Setting> defs;
  auto enabled = Define(kHTTPDumpEnabled.name, "bool", false, "Enable HTTP Dump", 1,
                        "Enable dumping of all HTTP requests and responses made by data source plugins to a file. "
                        "This is useful for debugging but may impact performance and create large files.");
  enabled.Version = 2;
  defs.push_back(enabled);
  auto after = Define(kHTTPDumpDeactivateAfter.name, "int", kHTTPDumpDeactivateAfter.fallback,
                      "Auto-Deactivate After (Minutes)", 2,
                      "Automatically disable HTTP dump logging after this many minutes to prevent accidentally "
                      "leaving it on. Set to 0 to disable auto-deactivation.");
  after.Options = {{"unit", "min"}};
  after.ValidationRules = {{.Rule = "min", .Value = 0, .Message = "Value must be 0 (disabled) or greater."},
                           {.Rule = "max",
                            .Value = 1440,
                            .Message = "Auto-deactivation period must be at most 1440 minutes (24 hours)."}};
  after.Dependencies = {DimUnless(kEnabledFullKey)};
  defs.push_back(after);
  auto at = Define(kHTTPDumpActivatedAt, "time", global::Time().Format(global::kRFC3339), "HTTP Dump Activated At", 0,
                   "Tracks when HTTP dump logging was last activated. Used internally for auto-deactivation.");
  at.Advanced = false;
  at.HideFromSettingsUI = true;
  at.Confidential = true;
  defs.push_back(at);
  auto file = Define(kHTTPDumpFilename.name, "string", std::string(kHTTPDumpFilename.fallback), "HTTP Dump Filename", 3,
                     "The filename for HTTP dumps. File will be created in the datasrc data directory. Requests and "
                     "responses will be appended to this file with sensitive headers redacted.");
  file.Version = 2;
  file.Dependencies = {DimUnless(kEnabledFullKey)};
  defs.push_back(file);
  defs.push_back(Define(kWSDumpEnabled.name, "bool", false, "Enable WebSocket Dump", 0,
                        "Enable dumping of all WebSocket traffic for data source streams to a file. This includes full "
                        "payloads and may contain sensitive data. Dumps are appended and can grow large."));
  auto ws_file = Define(kWSDumpFilename.name, "string", std::string(kWSDumpFilename.fallback),
                        "WebSocket Dump Filename", 0,
                        "The filename for WebSocket dumps. File will be created in the datasrc data directory. All "
                        "WebSocket frames (direction, type, and full payload) are appended.");
  ws_file.Dependencies = {DimUnless("datasrc.ws.dump.enabled")};
  defs.push_back(ws_file);
  return defs;
}

void DeclareSettings(conf::Config& cfg) { cfg.EnsureSettings(SettingDefinitions()); }

std::string DumpPath(const std::string& dir, const std::string& name, std::string_view fallback) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
  return (std::filesystem::path(dir) / (plain ? name : std::string(fallback))).string();
}

httpclient::HTTPClient GetHTTPClient(conf::Config& cfg, const std::string& data_dir) {
  httpclient::HTTPClient client;
  if (!cfg.Get(0, kHTTPDumpEnabled)) return client;
  const std::string path = DumpPath(data_dir, cfg.Get(0, kHTTPDumpFilename), kHTTPDumpFilename.fallback);
  auto fd = OpenAppend(path);
  if (!fd.ok()) {
    Log().Errorf("Failed to open HTTP dump file %s: %v", path, fd.error());
    return client;
  }
  // The file lives as long as a copy of the client does.
  auto file = std::shared_ptr<int>(new int(*fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  client.SetDumpWriter([file](std::string_view block) {
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t n = ::write(*file, block.data() + done, block.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  return client;
}

global::Error SetupWSDump(conf::Config& cfg, const std::string& data_dir, pluginmgr::ws::Manager& ws) {
  if (!cfg.Get(0, kWSDumpEnabled)) return {};
  const std::string path = DumpPath(data_dir, cfg.Get(0, kWSDumpFilename), kWSDumpFilename.fallback);
  auto dumper = pluginmgr::ws::WSDumper::OpenFile(path);
  if (!dumper.ok()) return global::Errorf("open ws dump file %s: %w", path, dumper.error());
  ws.SetDumper(*dumper);
  Log().Infof("WebSocket dump enabled: %s", path);
  return {};
}

DumpAutoOff::~DumpAutoOff() { Cancel(); }

std::shared_ptr<DumpAutoOff> DumpAutoOff::Start(conf::Config& cfg, const clk::Clock& clock) {
  auto self = std::make_shared<DumpAutoOff>(cfg, clock);
  std::weak_ptr<DumpAutoOff> weak = self;
  events::Default().Subscribe<events::SettingChanged>([weak](const events::SettingChanged& e) {
    if (auto s = weak.lock()) s->OnSettingChanged(e.Key);
  });
  self->Check();
  return self;
}

void DumpAutoOff::Check() {
  if (!cfg_.Get(0, kHTTPDumpEnabled)) return;
  const std::int64_t minutes = cfg_.Get(0, kHTTPDumpDeactivateAfter);
  if (minutes <= 0) return;
  global::Time at = cfg_.GetTime(0, kHTTPDumpActivatedAt);
  const global::Time now = global::Time::FromSys(clock_.Now());
  if (at.IsZero()) {
    at = now;
    (void)cfg_.SetTime(0, kHTTPDumpActivatedAt, at);
  }
  const clk::Duration period = std::chrono::minutes(minutes);
  const clk::Duration passed = clock_.Now() - at.ToSys();
  if (passed < period) {
    Schedule(period - passed);
    return;
  }
  DumpLog().Infof("auto-deactivating after %d minutes (activated at %s).", minutes, at.Format(global::kRFC3339));
  SwitchOff();
}

void DumpAutoOff::OnSettingChanged(const std::string& full_key) {
  if (full_key != kEnabledFullKey) return;
  if (cfg_.Get(0, kHTTPDumpEnabled)) {
    (void)cfg_.SetTime(0, kHTTPDumpActivatedAt, global::Time::FromSys(clock_.Now()));
    const std::int64_t minutes = cfg_.Get(0, kHTTPDumpDeactivateAfter);
    if (minutes > 0) Schedule(std::chrono::minutes(minutes));
    return;
  }
  (void)cfg_.SetTime(0, kHTTPDumpActivatedAt, global::Time());
  Cancel();
}

bool DumpAutoOff::Pending() const {
  std::lock_guard lk(mu_);
  return timer_.Pending();
}

void DumpAutoOff::Schedule(clk::Duration d) {
  std::lock_guard lk(mu_);
  timer_.Stop();
  DumpLog().Infof("will auto-deactivate in %s.",
                  global::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d)));
  std::weak_ptr<DumpAutoOff> weak = weak_from_this();
  timer_ = clock_.ScheduleAfter(d, [weak] {
    auto s = weak.lock();
    if (!s) return;
    DumpLog().Infof("auto-deactivation timer fired, disabling.");
    s->SwitchOff();
  });
}

void DumpAutoOff::Cancel() {
  std::lock_guard lk(mu_);
  timer_.Stop();
  timer_ = clk::Timer();
}

void DumpAutoOff::SwitchOff() { (void)cfg_.SetBool(0, kHTTPDumpEnabled.name, false); }

}  // namespace datasrc::plugin
