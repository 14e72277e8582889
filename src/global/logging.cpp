#include "global/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <shared_mutex>


namespace logging {

namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<bool> debug_format{false};
  std::atomic<bool> terminal{true};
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
    case Level::kPrint: return spdlog::level::info;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    case Level::kFatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// "[INFO] 2025-03-07T09:05:07+01:00 ": local time with seconds and the
// zone offset (Z on a server that runs in UTC), so lines from machines in
// different zones line up and sort; a plain print has no title.
std::string LinePrefix(Level l, std::chrono::system_clock::time_point at) {
  static const char* const kTitles[] = {"[DBUG] ", "[INFO] ", "[WARN] ", "[ERRO] ", "[FTAL] ", ""};
  std::string out = kTitles[static_cast<int>(l)];
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z ";
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld ", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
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
    case Level::kPrint: return "disable";
  }
  return "info";
}

void SetLevel(Level level) { S().level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(S().level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) >= S().level.load(std::memory_order_relaxed); }

void SetLogDebugFormat(bool on) { S().debug_format = on; }

void SetTerminalOutput(bool on) { S().terminal = on; }
bool TerminalOutput() { return S().terminal.load(std::memory_order_relaxed); }

std::string FormatLine(const Line& line) {
  const bool debug = S().debug_format.load(std::memory_order_relaxed);
  std::string out = LinePrefix(line.level, line.time);
  if (debug) {
    out += "[" + (line.file.empty() ? std::string("???") : line.file) + ":" +
           std::to_string(line.file.empty() ? 0 : line.line) + "] ";
  }
  out += line.message;
  out += '\n';
  return out;
}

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
  if (level != Level::kFatal && !Enabled(level)) return;
  Write(Line{level, std::string(message), BaseName(loc.file_name()), static_cast<int>(loc.line()), {},
             std::chrono::system_clock::now()});
}

void Write(Line line) {
  auto& s = S();
  if (line.level != Level::kFatal && !Enabled(line.level)) return;
  if (s.terminal.load(std::memory_order_relaxed)) {
    std::string text = FormatLine(line);
    text.pop_back();  // the sink ends the line itself
    s.out->log(ToSpd(line.level), text);
  }
  std::function<void()> fatal;
  {
    std::shared_lock lock(s.mu);
    for (auto& [id, sink] : s.sinks) sink(line);
    if (line.level == Level::kFatal) fatal = s.fatal;
  }
  if (fatal) fatal();
}

void Logger::Print(Level level, std::string_view message, const std::source_location& loc) const {
  if (prefix_.empty() && app_id_.empty() && hooks_.empty()) {
    Write(level, message, loc);
    return;
  }
  if (level != Level::kFatal && !Enabled(level)) return;
  Line line{level, {}, BaseName(loc.file_name()), static_cast<int>(loc.line()), app_id_, std::chrono::system_clock::now()};
  line.message.reserve(prefix_.size() + message.size());
  line.message.append(prefix_).append(message);
  for (const Hook& hook : hooks_) {
    if (hook(line)) return;
  }
  Write(std::move(line));
}

void Logger::AddHook(Hook hook) { hooks_.push_back(std::move(hook)); }

Logger Logger::WithAppID(std::string app_id) const {
  Logger out = *this;
  out.app_id_ = std::move(app_id);
  return out;
}

void AttachAppID(Logger& logger, std::string app_id) {
  if (app_id.empty()) return;
  logger.AddHook([id = std::move(app_id)](Line& line) {
    if (line.app_id.empty()) line.app_id = id;
    return false;
  });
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
