#include "global/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <map>
#include <shared_mutex>

namespace logging {

namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> debug_format{false};
  std::shared_mutex mu;  // guards sinks and fatal handler
  std::map<int, std::function<void(const Line&)>> sinks;
  int next_sink = 1;
  std::function<void()> fatal = [] {
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(1);
  };
  std::shared_ptr<spdlog::logger> out;

  State() {
    out = std::make_shared<spdlog::logger>("terminal", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    out->set_level(spdlog::level::trace);
    out->set_pattern("%v");
    out->flush_on(spdlog::level::warn);
  }
};

State& S() {
  static State* s = new State();  // never destroyed: logging works during exit
  return *s;
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// "[INFO] 2025/03/07 09:05:01 " in local time.
std::string LinePrefix(Level l) {
  static const char* const kTitles[] = {"[DBUG] ", "[INFO] ", "[WARN] ", "[ERRO] ", "[FTAL] "};
  std::string out = kTitles[static_cast<int>(l)];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  out += buf;
  return out;
}

std::string BaseName(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

void SetLevel(Level level) { S().level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(S().level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) >= S().level.load(std::memory_order_relaxed); }

void SetLogDebugFormat(bool on) { S().debug_format = on; }

int AddSink(std::function<void(const Line&)> sink) {
  auto& s = S();
  std::unique_lock lock(s.mu);
  int id = s.next_sink++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void RemoveSink(int id) {
  auto& s = S();
  std::unique_lock lock(s.mu);
  s.sinks.erase(id);
}

std::function<void()> SetFatalHandler(std::function<void()> handler) {
  auto& s = S();
  std::unique_lock lock(s.mu);
  std::swap(s.fatal, handler);
  return handler;
}

void Write(Level level, std::string_view message, const std::source_location& loc) {
  auto& s = S();
  if (level != Level::kFatal && !Enabled(level)) return;
  Line line{level, std::string(message), BaseName(loc.file_name()), static_cast<int>(loc.line())};
  if (s.debug_format) {
    std::string shown = "[" + (line.file.empty() ? std::string("???") : line.file) + ":" +
                        std::to_string(line.file.empty() ? 0 : line.line) + "] " + line.message;
    s.out->log(ToSpd(level), LinePrefix(level) + shown);
  } else {
    s.out->log(ToSpd(level), LinePrefix(level) + line.message);
  }
  std::function<void()> fatal;
  {
    std::shared_lock lock(s.mu);
    for (auto& [id, sink] : s.sinks) sink(line);
    if (level == Level::kFatal) fatal = s.fatal;
  }
  if (fatal) fatal();
}

void Logger::Print(Level level, std::string_view message, const std::source_location& loc) const {
  if (prefix_.empty()) {
    Write(level, message, loc);
    return;
  }
  std::string m;
  m.reserve(prefix_.size() + message.size());
  m.append(prefix_).append(message);
  Write(level, m, loc);
}

const Logger& Default() {
  static const Logger* l = new Logger();
  return *l;
}

Capture::Capture() {
  sink_id_ = AddSink([this](const Line& l) {
    std::lock_guard lock(mu_);
    lines_.push_back(l);
  });
  prev_fatal_ = SetFatalHandler([this] {
    std::lock_guard lock(mu_);
    ++fatal_;
  });
}

Capture::~Capture() {
  RemoveSink(sink_id_);
  SetFatalHandler(prev_fatal_);
}

std::vector<Line> Capture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Capture::Contains(Level level, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (auto& l : lines_) {
    if (l.level == level && l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Capture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (auto& l : lines_) out.append(l.message).append("\n");
  return out;
}

int Capture::FatalCount() const {
  std::lock_guard lock(mu_);
  return fatal_;
}

}  // namespace logging
