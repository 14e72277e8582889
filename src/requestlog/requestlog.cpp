#include "requestlog/requestlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/mask.hpp"
#include "global/time.hpp"
#include "program/keys.hpp"
#include "requestlog/internal/log.hpp"
#include "requestlog/internal/redact.hpp"
#include "requestlog/keys.hpp"

namespace requestlog {
namespace {

using server::kDeveloperMode;
constexpr std::size_t kMaxFilenameBytes = 255;
// Rotated files kept beside the current one ("<name>.1" is the newest).
constexpr int kKeptRotations = 3;

// Marks a request the logger has taken already: error responses pass the
// error chain, which carries the logger too.
constexpr web::LocalKey<bool> kTakenLocal{"requestlog.taken"};

// The response headers an entry lists. The request context offers response
// headers by name only, so the entry names those the server and its apps set.
constexpr std::string_view kResponseHeaderNames[] = {
    "Content-Type",          "Content-Length",    "Content-Encoding",           "Content-Disposition",
    "Content-Range",         "Accept-Ranges",     "Cache-Control",              "ETag",
    "Last-Modified",         "Location",          "Set-Cookie",                 "Vary",
    "Allow",                 "Retry-After",       "WWW-Authenticate",           "Content-Security-Policy",
    "Service-Worker-Allowed", "X-Content-Type-Options", "X-Frame-Options",      "Strict-Transport-Security",
    "Cross-Origin-Opener-Policy", "Cross-Origin-Embedder-Policy",
};

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

// Header lines "  Name: v1, v2", one per name (first spelling kept), in the
// order the names first appear.
void AppendHeaders(std::string& out, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : headers) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& m) { return internal::EqualFold(m.first, name); });
    std::string safe = internal::SafeHeaderValue(name, value);
    if (it == merged.end()) {
      merged.emplace_back(name, std::move(safe));
    } else {
      it->second += ", " + safe;
    }
  }
  for (const auto& [name, value] : merged) out += global::Sprintf("  %s: %s\n", name, value);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log file is a plain name inside the core app's data directory: a
// name with a directory part ("../../x.log", "/etc/x") is refused, and the
// open itself cannot leave the directory through a symbolic link.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFilenameBytes || name == "." || name == "..") return false;
  for (char ch : name) {
    if (ch == '/' || ch == '\\' || ch == '\0') return false;
  }
  return true;
}

global::Result<int> OpenLogFile(const std::string& dir, const std::string& name) {
  if (!IsPlainFileName(name)) return global::Errorf("%q is not a plain file name", name);
  auto root = files::OpenDirectory(dir);
  if (!root.ok()) return root.error();
  auto fd = files::OpenBeneath(root->Get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  // A file made earlier with wider rights is narrowed: entries hold request data.
  ::fchmod(fd->Get(), 0600);
  return fd->Release();
}

// The current file moves to "<name>.1", each older one a number up, the
// oldest kept one is overwritten. False when the current file could not be
// moved away (the caller empties it instead).
bool Rotate(const std::string& dir, const std::string& name) {
  auto root = files::OpenDirectory(dir);
  if (!root.ok()) return false;
  const int d = root->Get();
  for (int i = kKeptRotations - 1; i >= 1; --i) {
    const std::string from = name + "." + std::to_string(i);
    const std::string to = name + "." + std::to_string(i + 1);
    (void)::renameat(d, from.c_str(), d, to.c_str());
  }
  const std::string first = name + ".1";
  return ::renameat(d, name.c_str(), d, first.c_str()) == 0;
}

using Patterns = std::vector<std::unique_ptr<const re2::RE2>>;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  ~Logger() {
    if (timer_) timer_->Stop();
    if (fd_ >= 0) ::close(fd_);
  }

  void Subscribe() {
    std::weak_ptr<Logger> weak = weak_from_this();
    events::Default().Subscribe<events::SettingChanged>([weak](const events::SettingChanged& e) {
      if (auto self = weak.lock()) self->OnSettingChanged(e);
    });
  }

  // Re-reads the settings and brings the logger in line. At start-up the
  // stored activation time is left alone and no timer is armed; the start-up
  // check decides about both.
  void Reload(bool at_startup) {
    conf::Config& cfg = Core();
    const bool enabled = cfg.Get(0, kEnabled);
    const bool log_request = cfg.Get(0, kLogRequestPayload);
    const bool log_response = cfg.Get(0, kLogResponsePayload);
    const std::string filename = cfg.Get(0, kFilename);
    const std::int64_t max_kb = std::max<std::int64_t>(cfg.Get(0, kMaxFileSizeKB), 64);
    std::vector<std::string> rules = cfg.Get(0, kRules);

    auto patterns = std::make_shared<Patterns>();
    for (const std::string& rule : rules) {
      std::string_view trimmed = rule;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
      if (trimmed.empty()) continue;
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<const re2::RE2>(re2::StringPiece(trimmed.data(), trimmed.size()), options);
      if (!re->ok()) {
        Log().Warnf("invalid regex pattern %q: %v", std::string(trimmed), re->error());
        continue;
      }
      patterns->push_back(std::move(re));
    }

    bool went_on = false;
    bool went_off = false;
    std::optional<clk::Timer> cancelled;
    {
      std::unique_lock lock(mu_);
      if (enabled) {
        if (fd_ < 0 || filename != filename_) {
          if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
          }
          if (auto err = files::EnsureAppDir(conf::kCoreAppID); err) {
            Log().Errorf("failed to ensure app dir: %v", err);
          }
          const std::string dir = files::AppDataDir(conf::kCoreAppID);
          const std::string path = files::JoinPath({dir, filename});
          auto opened = OpenLogFile(dir, filename);
          if (!opened.ok()) {
            filename_.clear();
            Log().Errorf("failed to open log file %s: %v", path, opened.error());
            enabled_ = false;
            UpdateActive();
            return;
          }
          fd_ = *opened;
          filename_ = filename;
          dir_ = dir;
          struct stat st {};
          size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
          Log().Infof("writing to %s", path);
        }
      } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        filename_.clear();
      }
      const bool was_enabled = enabled_;
      enabled_ = enabled;
      log_request_ = log_request;
      log_response_ = log_response;
      max_bytes_ = static_cast<std::uint64_t>(max_kb) * 1024;
      patterns_ = std::move(patterns);
      pattern_strings_ = std::move(rules);
      went_on = !was_enabled && enabled;
      went_off = was_enabled && !enabled;
      if (went_off && timer_) {
        cancelled = std::move(timer_);
        timer_.reset();
      }
      UpdateActive();
    }
    if (cancelled) cancelled->Stop();
    if (at_startup) return;

    if (went_on) {
      if (auto err = cfg.Set(0, kActivatedAt, global::Time::Now()); err) {
        Log().Errorf("failed to store the activation time: %v", err);
      }
      const std::int64_t window = cfg.Get(0, kDeactivateAfter);
      if (window > 0) ScheduleDeactivation(std::chrono::minutes(window));
    } else if (went_off) {
      if (auto err = cfg.Set(0, kActivatedAt, global::Time{}); err) {
        Log().Errorf("failed to clear the activation time: %v", err);
      }
    }
  }

  // At start-up: a log left on keeps the rest of its window from the stored
  // activation time, or goes off when that has passed.
  void CheckAutoDeactivate() {
    conf::Config& cfg = Core();
    if (!cfg.Get(0, kEnabled)) return;
    const std::int64_t window = cfg.Get(0, kDeactivateAfter);
    if (window <= 0) return;
    const global::Time now = global::Time::Now();
    global::Time activated = cfg.Get(0, kActivatedAt);
    if (activated.IsZero()) {
      if (auto err = cfg.Set(0, kActivatedAt, now); err) {
        Log().Errorf("failed to store the activation time: %v", err);
      }
      activated = now;
    }
    const auto elapsed = now.Sub(activated);
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(window));
    if (elapsed < length) {
      ScheduleDeactivation(length - elapsed);
      return;
    }
    Log().Infof("auto-deactivating after %d minutes (activated at %s).", window,
                   activated.In(global::Location::Local()).Format(global::kRFC3339));
    Disable();
  }

  // Arms the one deactivation timer; a pending one is cancelled.
  void ScheduleDeactivation(clk::Duration d) {
    std::weak_ptr<Logger> weak = weak_from_this();
    std::optional<clk::Timer> previous;
    {
      std::unique_lock lock(mu_);
      previous = std::move(timer_);
      timer_ = clk::Default().ScheduleAfter(d, [weak] {
        if (auto self = weak.lock()) {
          Log().Infof("auto-deactivation timer fired, disabling request logging.");
          self->Disable();
        }
      });
    }
    if (previous) previous->Stop();
    Log().Infof("will auto-deactivate in %s.",
                   global::FormatDuration(std::chrono::round<std::chrono::seconds>(d)));
  }

  void OnSettingChanged(const events::SettingChanged& e) {
    const std::string prefix = std::string(conf::kCoreAppID) + ".";
    if (e.Key == prefix + std::string(kDeveloperMode.name)) {
      conf::Config& cfg = Core();
      if (!cfg.Get(0, kDeveloperMode) && cfg.Get(0, kEnabled)) {
        Log().Warnf("Developer mode turned off, disabling request logging for safety.");
        Disable();
      }
      return;
    }
    const std::string ours = prefix + "requestlog.";
    if (e.Key.starts_with(ours) && e.Key != prefix + std::string(kActivatedAt.name)) Reload(false);
  }

  void Handle(web::Ctx& c) {
    if (!active_.load(std::memory_order_acquire) || c.Get(kTakenLocal) != nullptr) {
      c.Next();
      return;
    }
    std::shared_ptr<const Patterns> patterns;
    bool log_request = false;
    bool log_response = false;
    {
      std::shared_lock lock(mu_);
      if (!enabled_ || fd_ < 0 || !patterns_ || patterns_->empty()) {
        lock.unlock();
        c.Next();
        return;
      }
      patterns = patterns_;
      log_request = log_request_;
      log_response = log_response_;
    }
    const std::string path(c.Path());
    bool selected = false;
    for (const auto& re : *patterns) {
      if (re2::RE2::PartialMatch(path, *re)) {
        selected = true;
        break;
      }
    }
    if (!selected) {
      c.Next();
      return;
    }
    c.Set(kTakenLocal, true);

    const global::Time start = global::Time::Now();
    const auto started = clk::Default().Now();
    // The body stays readable for the handlers: reading it does not consume
    // it. Only a text body is copied; of the others the entry gives the size.
    std::string request_body;
    std::size_t request_size = 0;
    const std::string request_type(c.Header("Content-Type"));
    if (log_request) {
      const std::string_view body = c.Body();
      request_size = body.size();
      if (internal::TextBody(request_type, body)) request_body = std::string(body);
    }
    c.Next();
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::Default().Now() - started);

    std::string entry;
    entry.reserve(1024);
    entry += global::Sprintf("=== %s ===\n", start.In(global::Location::Local()).Format(global::kRFC3339));
    entry += global::Sprintf("%-10s %s\n", "Method:", c.Method());
    entry += global::Sprintf("%-10s %s\n", "Path:", path);
    entry += global::Sprintf("%-10s %s\n", "Client:", c.ClientIP());
    entry += global::Sprintf("%-10s %d\n", "Status:", c.StatusCode());
    entry += global::Sprintf("%-10s %s\n", "Duration:", global::FormatDuration(duration));
    entry += "--- Request Headers ---\n";
    std::vector<std::pair<std::string, std::string>> headers;
    c.ForEachHeader([&](std::string_view name, std::string_view value) { headers.emplace_back(name, value); });
    AppendHeaders(entry, headers);
    entry += "--- Response Headers ---\n";
    headers.clear();
    for (std::string_view name : kResponseHeaderNames) {
      std::string_view value = c.ResponseHeader(name);
      if (!value.empty()) headers.emplace_back(name, value);
    }
    AppendHeaders(entry, headers);
    if (log_request && request_size > 0) {
      entry += "--- Request Body ---\n";
      if (request_body.empty()) {
        entry += internal::UnloggedBody(path, request_type, request_size);
      } else {
        entry += internal::LoggedBody(path, request_type, request_body, conf::IsEncrypted);
      }
      entry += '\n';
    }
    if (log_response && !c.HasFileBody()) {
      std::string_view body = c.ResponseBody();
      if (!body.empty()) {
        entry += "--- Response Body ---\n";
        entry += internal::LoggedBody(path, c.ResponseHeader("Content-Type"), body, conf::IsEncrypted);
        entry += '\n';
      }
    }
    entry += '\n';

    // One write per entry under the lock: entries of concurrent requests
    // never interleave, and the size count stays true. An entry of a
    // request that outlived the switch-off is dropped.
    std::unique_lock lock(mu_);
    if (fd_ < 0) return;
    if (size_ > 0 && size_ + entry.size() > max_bytes_) RotateLocked();
    if (fd_ < 0) return;
    WriteAll(fd_, entry);
    size_ += entry.size();
  }

 private:
  void Disable() {
    if (auto err = Core().Set(0, kEnabled, false); err) {
      Log().Errorf("failed to disable request logging: %v", err);
    }
  }

  // Called with mu_ held for writing: the full file is moved aside and a
  // new one opened; when it cannot be moved it is emptied, so the size
  // stays bounded either way.
  void RotateLocked() {
    ::close(fd_);
    fd_ = -1;
    const bool moved = Rotate(dir_, filename_);
    auto opened = OpenLogFile(dir_, filename_);
    if (!opened.ok()) {
      Log().Errorf("failed to open log file %s: %v", files::JoinPath({dir_, filename_}), opened.error());
      UpdateActive();
      return;
    }
    fd_ = *opened;
    if (!moved && ::ftruncate(fd_, 0) != 0) {
      Log().Errorf("failed to rotate %s: %v", files::JoinPath({dir_, filename_}), std::strerror(errno));
    }
    size_ = 0;
  }

  // Called with mu_ held for writing.
  void UpdateActive() {
    active_.store(enabled_ && fd_ >= 0 && patterns_ && !patterns_->empty(), std::memory_order_release);
  }

  std::shared_mutex mu_;
  std::atomic<bool> active_{false};
  bool enabled_ = false;
  bool log_request_ = false;
  bool log_response_ = false;
  std::shared_ptr<const Patterns> patterns_;
  std::vector<std::string> pattern_strings_;
  int fd_ = -1;
  std::string filename_;
  std::string dir_;             // where filename_ was opened
  std::uint64_t size_ = 0;      // bytes in the current file
  std::uint64_t max_bytes_ = 0;  // rotation size
  std::optional<clk::Timer> timer_;
};

}  // namespace

struct State {
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
};

global::Installed<State> InstallState() { return global::Install<State>(); }

web::Handler Init() {
  // A fresh logger each time: a second Init (a restarted server in the same
  // process) starts from the settings as they are stored.
  auto logger = std::make_shared<Logger>();
  global::SlotOf<State>().Get().logger = logger;
  logger->Reload(true);
  logger->Subscribe();
  logger->CheckAutoDeactivate();
  return [logger](web::Ctx& c) { logger->Handle(c); };
}

}  // namespace requestlog
