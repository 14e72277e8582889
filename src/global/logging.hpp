#pragma once
// The process-wide leveled logger (fatal, error, warn, info, debug).
//
//   logging::Infof("Application data directory: %s", dir);
//   Log().Warnf("...");  // a package's tagged logger (global/package_log.hpp)
//
// Messages use the system's printf (global/format.hpp). A fatal line ends the
// process with exit status 1. Safe for concurrent use. Tests capture lines
// with `logging::Capture`.
//
// The terminal line is "[INFO] 2025-03-04T09:05:07+01:00 message" (local
// time, RFC 3339 with seconds; the caller's "[file:line] " in the debug
// format); a plain print has no title.
// A logger may carry an app ID (`AttachAppID`), which sinks see on each line.

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "global/format.hpp"

namespace logging {

/// kPrint is the level-less print: always written, shown without a title.
enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPrint = 5 };

/// "debug" ... "fatal"; "disable" for the level-less print.
std::string_view LevelName(Level l);

/// A format text that remembers where it was written (for the debug format).
struct FmtLoc {
  std::string_view fmt;
  std::source_location loc;
  FmtLoc(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  FmtLoc(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
  FmtLoc(const std::string& f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}  // NOLINT
};

/// One written line as hooks, sinks and captures see it.
struct Line {
  Level level;
  std::string message;  // prefix included, debug location excluded
  std::string file;     // source file's last path element
  int line = 0;
  std::string app_id;   // the entry's app ID field; empty when it has none
  std::chrono::system_clock::time_point time{};  // when it was written (wall clock)
};

/// Runs on a logger's line before it is written, in the order the hooks were
/// added; it may change the message and the app ID. Returning true stops the
/// line there (nothing is written).
using Hook = std::function<bool(Line&)>;

/// Sets the lowest level written (info by default).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

/// Switches the process logger to the debug format: each message prefixed
/// with "[file:line] ".
void SetLogDebugFormat(bool on = true);

/// Switches the terminal output on or off (on by default). Sinks receive
/// every line either way.
void SetTerminalOutput(bool on);
bool TerminalOutput();

/// The terminal text of `line` with its line feed, in the current format.
std::string FormatLine(const Line& line);

/// Registers a function that receives every written line (the backend log
/// store uses it). Returns an ID for RemoveSink.
int AddSink(std::function<void(const Line&)> sink);
void RemoveSink(int id);

/// Replaces what a fatal line does after writing (default: exit status 1).
/// Tests use it; returns the previous handler.
std::function<void()> SetFatalHandler(std::function<void()> handler);

/// Writes one line at `level`; the formatted message goes through sinks.
void Write(Level level, std::string_view message, const std::source_location& loc);
/// Writes a line built by a logger (hooks already run).
void Write(Line line);

/// A logger with a fixed prefix (a package's tag, see Tagged); the default has none.
/// A copy is a child: it keeps the hooks the parent had when it was copied.
class Logger {
 public:
  explicit Logger(std::string prefix = "") : prefix_(std::move(prefix)) {}

  template <class... A>
  void Debugf(FmtLoc f, const A&... a) const { Emit(Level::kDebug, f, a...); }
  template <class... A>
  void Infof(FmtLoc f, const A&... a) const { Emit(Level::kInfo, f, a...); }
  template <class... A>
  void Warnf(FmtLoc f, const A&... a) const { Emit(Level::kWarn, f, a...); }
  template <class... A>
  void Errorf(FmtLoc f, const A&... a) const { Emit(Level::kError, f, a...); }
  template <class... A>
  void Fatalf(FmtLoc f, const A&... a) const { Emit(Level::kFatal, f, a...); }
  /// The level-less print.
  template <class... A>
  void Printf(FmtLoc f, const A&... a) const { Emit(Level::kPrint, f, a...); }

  /// Adds a hook run on each of this logger's lines (not thread-safe
  /// against this logger's own use: add hooks before sharing it).
  void AddHook(Hook hook);
  /// A copy whose lines carry `app_id` as their app ID from the start (hooks
  /// then see it already set).
  Logger WithAppID(std::string app_id) const;

  /// Writes an already formatted message.
  void Print(Level level, std::string_view message,
             const std::source_location& loc = std::source_location::current()) const;

  const std::string& prefix() const { return prefix_; }

 private:
  template <class... A>
  void Emit(Level level, const FmtLoc& f, const A&... a) const {
    if (level != Level::kFatal && !Enabled(level)) return;
    Print(level, global::Sprintf(f.fmt, a...), f.loc);
  }
  std::string prefix_;
  std::string app_id_;
  std::vector<Hook> hooks_;
};

/// Gives `logger`'s lines the app ID `app_id` unless a line already has one
/// (a hook; never stops a line). Does nothing for an empty app ID.
void AttachAppID(Logger& logger, std::string app_id);

/// The process logger.
const Logger& Default();

template <class... A>
void Debugf(FmtLoc f, const A&... a) { Default().Debugf(f, a...); }
template <class... A>
void Infof(FmtLoc f, const A&... a) { Default().Infof(f, a...); }
template <class... A>
void Warnf(FmtLoc f, const A&... a) { Default().Warnf(f, a...); }
template <class... A>
void Errorf(FmtLoc f, const A&... a) { Default().Errorf(f, a...); }
template <class... A>
void Fatalf(FmtLoc f, const A&... a) { Default().Fatalf(f, a...); }
template <class... A>
void Printf(FmtLoc f, const A&... a) { Default().Printf(f, a...); }

/// Collects the lines written while it lives (tests). Fatal lines do not end
/// the process while a capture is active.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> Lines() const;
  /// True when a line at `level` contains `text`.
  bool Contains(Level level, std::string_view text) const;
  /// Joined messages, one per line.
  std::string Text() const;
  int FatalCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  int sink_id_;
  int fatal_ = 0;
  std::function<void()> prev_fatal_;
};

}  // namespace logging
