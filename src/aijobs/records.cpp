#include "aijobs/records.hpp"

namespace aijobs {

void Job::Describe(rec::Record<Job>& r) {
  r.Name("aijobs.Job").Table("ai_jobs");
  r.Field("ID", &Job::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Job::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &Job::Name).Json("name").NotNull();
  r.Field("Description", &Job::Description).Json("description");
  r.Field("Prompt", &Job::Prompt).Json("prompt").Type("text");
  r.Field("SystemPrompt", &Job::SystemPrompt).Json("systemPrompt").Type("text");
  r.Field("ScopeKey", &Job::ScopeKey).Json("scopeKey");
  r.Field("EnabledTools", &Job::EnabledTools).Json("enabledTools").JsonColumn();
  r.Field("ToolsFromScope", &Job::ToolsFromScope).Json("toolsFromScope");
  r.Field("ConnectionID", &Job::ConnectionID).Json("connectionId").OmitEmpty();
  r.Field("Model", &Job::Model).Json("model");
  r.Field("ScheduleType", &Job::ScheduleType).Json("scheduleType").Default("'manual'");
  r.Field("Interval", &Job::Interval).Json("interval");
  r.Field("Cron", &Job::Cron).Json("cron");
  r.Field("RunAt", &Job::RunAt).Json("runAt").OmitEmpty();
  r.Field("InjectHistory", &Job::InjectHistory).Json("injectHistory");
  r.Field("NotifyConfig", &Job::NotifyConfig).Json("notifyConfig").OmitEmpty().JsonColumn();
  r.Field("NotificationPrompt", &Job::NotificationPrompt).Json("notificationPrompt").Type("text");
  r.Field("KeepRuns", &Job::KeepRuns).Json("keepRuns");
  r.Field("AllowedURLs", &Job::AllowedURLs).Json("allowedUrls").JsonColumn();
  r.Field("Source", &Job::Source).Json("source").Default("'user'");
  r.Field("BuiltinKey", &Job::BuiltinKey).Json("builtinKey");
  r.Field("LastRunID", &Job::LastRunID).Json("lastRunId").OmitEmpty();
  r.Field("CreatedAt", &Job::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Job::UpdatedAt).Json("updatedAt");
}

void Run::Describe(rec::Record<Run>& r) {
  r.Name("aijobs.Run").Table("ai_job_runs");
  r.Field("ID", &Run::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("JobID", &Run::JobID).Json("jobId").NotNull().Index();
  r.Field("UserID", &Run::UserID).Json("userId").Index();
  r.Field("Input", &Run::Input).Json("input").Type("text");
  r.Field("Output", &Run::Output).Json("output").Type("text");
  r.Field("Reasoning", &Run::Reasoning).Json("reasoning").Type("text");
  r.Field("Notification", &Run::Notification).Json("notification").Type("text");
  r.Field("Usage", &Run::Usage).Json("usage");
  r.Field("Changed", &Run::Changed).Json("changed").OmitEmpty();
  r.Field("ChangeReason", &Run::ChangeReason).Json("changeReason");
  r.Field("Status", &Run::Status).Json("status");
  r.Field("Error", &Run::Error).Json("error");
  r.Field("StartedAt", &Run::StartedAt).Json("startedAt");
  r.Field("CompletedAt", &Run::CompletedAt).Json("completedAt").OmitEmpty();
}

}  // namespace aijobs
