#pragma once
// The stored records of AI jobs: a saved prompt with its tools, connection,
// model, schedule and notification target (table "ai_jobs"), and one run of
// it (table "ai_job_runs").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "notifications/types.hpp"

namespace aijobs {

inline constexpr std::string_view kScheduleManual = "manual";
inline constexpr std::string_view kScheduleCron = "cron";
inline constexpr std::string_view kScheduleOnce = "once";
inline constexpr std::string_view kScheduleInterval = "interval";

inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";

/// One saved AI job of a user.
struct Job {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Description;
  /// A text template; the user prompt of each run.
  std::string Prompt;
  /// Empty: the scope's assembled context.
  std::string SystemPrompt;
  /// Empty: "aijobs".
  std::string ScopeKey;
  /// Absent (null) and empty differ: absent offers the scope's tools, empty
  /// none beyond the always-on ones.
  std::optional<std::vector<std::string>> EnabledTools;
  std::string ToolsFromScope;
  /// Absent or 0: the user's first AI connection.
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  std::string ScheduleType;
  std::string Interval;
  std::string Cron;
  std::optional<global::Time> RunAt;
  std::int64_t InjectHistory = 0;
  std::optional<notifications::NotificationConfig> NotifyConfig;
  std::string NotificationPrompt;
  /// Runs kept after each completed run; 0 or less keeps all.
  std::int64_t KeepRuns = 0;
  std::vector<std::string> AllowedURLs;
  std::string Source;
  std::string BuiltinKey;
  std::optional<std::uint64_t> LastRunID;
  global::Time CreatedAt;
  global::Time UpdatedAt;

  static void Describe(rec::Record<Job>& r);
};

/// One execution of a job; ends exactly once in "completed", "failed" or
/// "cancelled".
struct Run {
  std::uint64_t ID = 0;
  std::uint64_t JobID = 0;
  std::uint64_t UserID = 0;
  std::string Input;
  std::string Output;
  std::string Reasoning;
  std::string Notification;
  /// {"promptTokens", "responseTokens", "totalTokens"} as JSON text, or empty.
  std::string Usage;
  std::optional<bool> Changed;
  std::string ChangeReason;
  std::string Status;
  std::string Error;
  global::Time StartedAt;
  std::optional<global::Time> CompletedAt;

  static void Describe(rec::Record<Run>& r);
};

}  // namespace aijobs
