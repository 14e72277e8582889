// The run of one job: connection and model, prompts, tools, the streamed
// answer pushed to the owner's browsers, the completion tool's report, the
// stored result, pruning and the notification. Every run ends exactly once.

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "aichat/resolve.hpp"
#include "aijobs/aijobs.hpp"
#include "aijobs/internal/log.hpp"
#include "aiproviders/aiproviders.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "datasrc/manager.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "ratelimit/caller_context.hpp"
#include "templater/strtemplate.hpp"
#include "ws/ws.hpp"

namespace aijobs {

using global::Errorf;
using internal::Log;

namespace {

// What one prompt template may spend: prompts are the user's own text.
constexpr templater::Limits kPromptLimits{.max_steps = 100'000, .max_output_bytes = std::size_t{1} << 20};

const std::string_view kToolIntro =
    "\n\nYou are running as an automated AI agent. After completing your full response, call the `aijob_complete` "
    "tool with the following fields:\n";
const std::string_view kToolChangedLine =
    "- \"changed\": true if your response contains information that is meaningfully different from the previous "
    "results provided. Use false only if the information is essentially the same.\n";
const std::string_view kToolReasonLine =
    "- \"changeReason\": briefly explain what changed, or \"no change\".\n";
const std::string_view kToolNotificationLine =
    "- \"notification\": Plain text content for a push notification. Do NOT put JSON or your full response here. ";
const std::string_view kToolOutro =
    "\nDo NOT include any JSON metadata in your response text. Write your response normally, then call the tool.";

void DefaultPush(std::uint64_t user_id, std::string_view event, std::string data) {
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = std::string(event), .RawData = json::Raw{std::move(data)}}.Send();
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<llm::Tool> ToModelTools(std::vector<aichat::ClientTool> tools) {
  std::vector<llm::Tool> out;
  out.reserve(tools.size());
  for (auto& t : tools) {
    auto schema = nlohmann::json::parse(t.InputSchema, nullptr, false);
    if (schema.is_discarded() || !schema.is_object()) schema = nlohmann::json::object();
    out.push_back({.name = std::move(t.Name),
                   .description = std::move(t.Description),
                   .input_schema = std::move(schema),
                   .execute = [fn = std::move(t.Function)](const context::Context& c, const std::string& args) {
                     return fn(c, args);
                   }});
  }
  return out;
}

}  // namespace

// ---- pieces of a run that need nothing but their arguments ----

std::vector<std::string> ModelNames(const json::Value& data) {
  std::vector<std::string> out;
  if (!data.is_object()) return out;
  auto models = data.find("models");
  if (models == data.end() || !models->is_array()) return out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string() && !name->get<std::string>().empty()) out.push_back(*name);
  }
  return out;
}

bool ParseChangedField(std::string_view raw) {
  raw = Trim(raw);
  if (raw.empty() || raw == "true") return true;
  if (raw == "false" || raw == "null") return false;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return !EqualsFold(raw, "false");
}

CompletionInput ReadCompletionInput(const std::optional<std::string>& raw) {
  CompletionInput out;
  if (!raw) return out;
  auto v = nlohmann::json::parse(*raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return out;
  auto text = [&](const char* key, std::string* into) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *into = it->get<std::string>();
    return true;
  };
  CompletionInput decoded;
  if (!text("changeReason", &decoded.ChangeReason) || !text("notification", &decoded.Notification)) return out;
  auto changed = v.find("changed");
  decoded.Changed = ParseChangedField(changed == v.end() ? std::string() : changed->dump());
  return decoded;
}

std::string ToolInstruction(std::int64_t inject_history, std::string_view notification_prompt) {
  std::string out(kToolIntro);
  if (inject_history > 0) {
    out += kToolChangedLine;
    out += kToolReasonLine;
  }
  if (!notification_prompt.empty()) {
    out += kToolNotificationLine;
    out += notification_prompt;
    out += '\n';
  }
  out += kToolOutro;
  return out;
}

std::string NotificationText(std::string_view text) {
  if (text.size() <= kNotificationBytes) return std::string(text);
  return std::string(json::CutUTF8(text, kNotificationBytes)) + "\u2026";
}

global::Result<std::string> RenderPrompt(std::string_view prompt, const global::Time& local_now) {
  if (prompt.empty()) return std::string();
  templater::TemplateSet set("prompt", {}, kPromptLimits);
  if (auto err = set.Parse("prompt", prompt)) return Errorf("failed to parse prompt template: %w", err);
  nlohmann::json data = {{"date", local_now.Format("2006-01-02")},
                         {"time", local_now.Format("15:04")},
                         {"datetime", local_now.Format("2006-01-02 15:04")}};
  auto out = set.Execute("prompt", data);
  if (!out.ok()) return Errorf("failed to execute prompt template: %w", out.error());
  return out;
}

// ---- the run ----

void Manager::Push(std::uint64_t user_id, std::string_view event, std::string data) const {
  if (options_.push) {
    options_.push(user_id, event, std::move(data));
  } else {
    DefaultPush(user_id, event, std::move(data));
  }
}

namespace {

// One "ai-job-run-stream" chunk, written by hand so that its keys keep
// their order; `text` and `raw` are left out when empty.
std::string ChunkJSON(std::uint64_t job_id, std::uint64_t run_id, std::string_view type, std::string_view field,
                      std::string_view text, std::string_view raw_field, std::string_view raw) {
  std::string data = global::Sprintf("{\"jobId\":%d,\"runId\":%d,\"type\":", job_id, run_id);
  json::AppendString(data, type);
  if (!text.empty()) {
    data += ",\"";
    data += field;
    data += "\":";
    json::AppendString(data, text);
  }
  if (!raw.empty()) {
    data += ",\"";
    data += raw_field;
    data += "\":";
    data += raw;
  }
  data += '}';
  return data;
}

}  // namespace

void Manager::PushChunk(const Run& run, std::string_view type, std::string_view field, std::string_view text,
                        std::string_view raw_field, std::string_view raw) const {
  Push(run.UserID, kStreamEvent, ChunkJSON(run.JobID, run.ID, type, field, text, raw_field, raw));
}

void Manager::Finish(Run& run) const {
  if (auto n = Database().Update(run); !n.ok()) Log().Errorf("failed to store run %d: %v", run.ID, n.error());
  Push(run.UserID, kCompletedEvent, rec::ToJSON(run));
}

global::Error Manager::FailRun(Run& run, const std::string& text) const {
  run.Status = std::string(kRunFailed);
  run.Error = text;
  run.CompletedAt = global::Time::FromSys(clock_.Now()).UTC();
  Finish(run);
  Log().Errorf("run %d for job %d failed: %s", run.ID, run.JobID, text);
  return global::Error::New(text);
}

void Manager::CancelledRun(Run& run, std::string output, std::string reasoning) const {
  run.Status = std::string(kRunCancelled);
  run.Output = std::move(output);
  run.Reasoning = std::move(reasoning);
  run.CompletedAt = global::Time::FromSys(clock_.Now()).UTC();
  Finish(run);
  Log().Infof("run %d for job %d cancelled", run.ID, run.JobID);
}

global::Result<std::string> Manager::FirstModel(const context::Context& ctx, std::uint64_t connection_id) const {
  auto ds = datasrc::Manager();
  if (!ds) return global::Error::New("datasrc not initialized");
  auto r = ds->Request(ctx, connection_id, {.Name = "getModels"});
  if (!r.Result) return global::Error::New(r.Error);
  std::vector<std::string> names = ModelNames(r.Data);
  if (names.empty()) return global::Error::New("no models available");
  return std::move(names.front());
}

global::Result<std::pair<std::uint64_t, std::string>> Manager::ConnectionAndModel(const context::Context& ctx,
                                                                                  const Job& job) const {
  std::uint64_t id = job.ConnectionID.value_or(0);
  if (id != 0) {
    auto ds = datasrc::Manager();
    if (!ds) return global::Error::New("datasrc not initialized");
    // Another user's connection is one that does not exist, and the run's
    // error names no other user.
    if (auto owned = ds->OwnedConnection(job.UserID, id); !owned.ok()) return Errorf("connection %d not found", id);
  } else {
    auto first = Database().Find<datasrc::core::Connection>("user_id = ? AND category = ?", {job.UserID, "ai"},
                                                            {.order = "id ASC", .limit = 1});
    if (!first.ok()) return first.error();
    if (first->empty()) {
      return global::Error::New("no AI datasource found. Add an AI connection in Terminal \u2192 Settings \u2192 AI");
    }
    id = first->front().ID;
  }
  if (!job.Model.empty()) return std::pair{id, job.Model};
  auto model = FirstModel(ctx, id);
  if (!model.ok()) {
    return Errorf("no model configured: set a model on the job or ensure the connection has models: %w",
                  model.error());
  }
  return std::pair{id, *model};
}

std::string Manager::HistoryText(const Job& job) const {
  auto runs = Database().Find<Run>("job_id = ? AND status = ?", {job.ID, std::string(kRunCompleted)},
                                   {.order = "id DESC", .limit = static_cast<int>(std::min<std::int64_t>(
                                                             job.InjectHistory, kMaxInjectHistory))});
  if (!runs.ok() || runs->empty()) return {};
  std::string out = "Previous results for comparison (most recent first):\n";
  int n = 0;
  for (const Run& r : *runs) {
    out += global::Sprintf("---\nRun %d (%s):\n%s\n", ++n, r.StartedAt.Format("2006-01-02 15:04"), r.Output);
  }
  out += "---";
  return out;
}

void Manager::Notify(const Job& job, const std::string& text) const {
  const notifications::NotificationConfig& cfg = *job.NotifyConfig;
  auto service = notifications::DefaultRegistry().GetForUser(job.UserID, cfg.ID);
  if (!service.ok()) {
    Log().Errorf("notification service %d not found: %v", cfg.ID, service.error());
    return;
  }
  const std::string summary = NotificationText(text);
  auto built = notifications::MessageBuilder()
                   .SetTitle(cfg.Config.Title)
                   .SetMessage(cfg.Config.Message)
                   .SetRcpt(cfg.Config.Rcpt)
                   .SetContext({{"summary", summary}})
                   .Build();
  if (auto err = (*service)->Send(built.title, built.message.empty() ? summary : built.message, built.rcpt)) {
    Log().Errorf("failed to send notification: %v", err);
  }
}

void Manager::ReleaseCancel(std::uint64_t run_id) {
  context::CancelFn cancel;
  {
    std::lock_guard lk(mu_);
    if (auto it = cancels_.find(run_id); it != cancels_.end()) {
      cancel = std::move(it->second);
      cancels_.erase(it);
    }
  }
  if (cancel) cancel();
}

global::Error Manager::RunJob(const context::Context& ctx, const Job& job, Run& run) {
  try {
    return RunSteps(ctx, job, run);
  } catch (const std::exception& e) {
    ReleaseCancel(run.ID);
    return FailRun(run, global::Sprintf("panic: %s", e.what()));
  } catch (...) {
    ReleaseCancel(run.ID);
    return FailRun(run, "panic: unknown exception");
  }
}

global::Error Manager::RunSteps(const context::Context& ctx, const Job& job, Run& run) {
  const conf::Config& core = conf::Instance(conf::kCoreAppID);
  if (!core.Get(job.UserID, conf::keys::kAIEnabled)) return FailRun(run, "AI features are disabled");

  auto target = ConnectionAndModel(ctx, job);
  if (!target.ok()) return FailRun(run, target.error().Text());
  const auto [connection_id, model_id] = *target;

  std::string system = job.SystemPrompt;
  if (system.empty()) {
    system = aichat::AssembleContext(ctx, job.ScopeKey.empty() ? kScopeKey : std::string_view(job.ScopeKey),
                                     job.UserID);
  }
  auto prompt = RenderPrompt(job.Prompt, global::Time::FromSys(clock_.Now()).In(global::Location::Local()));
  if (!prompt.ok()) return FailRun(run, global::Sprintf("template error: %v", prompt.error()));
  std::string user_prompt = std::move(prompt).value();
  if (job.InjectHistory > 0) {
    if (std::string history = HistoryText(job); !history.empty()) user_prompt += "\n\n" + history;
  }
  if (job.InjectHistory >= 1 || !job.NotificationPrompt.empty()) {
    system += ToolInstruction(job.InjectHistory, job.NotificationPrompt);
  }

  auto collector = std::make_shared<aichat::ToolUseCollector>();
  std::vector<std::string> allowed = core.Get(job.UserID, conf::keys::kAIAllowedURLs);
  allowed.insert(allowed.end(), job.AllowedURLs.begin(), job.AllowedURLs.end());
  // A tool may still report after the run ended (its stream is cancelled,
  // not joined): the emit function holds copies only.
  collector->SetEmitFunc([push = options_.push, user = run.UserID, job_id = run.JobID,
                          run_id = run.ID](const aichat::ToolUseEvent& ev) {
    std::string data = ChunkJSON(job_id, run_id, "tool-use", {}, {}, "toolUse", rec::ToJSON(ev));
    if (push) {
      push(user, kStreamEvent, std::move(data));
    } else {
      DefaultPush(user, kStreamEvent, std::move(data));
    }
  });
  const aichat::TurnOptions turn{.user_id = job.UserID, .collector = collector, .allowed_urls = std::move(allowed)};
  std::vector<aichat::ClientTool> tools = job.ToolsFromScope.empty()
                                              ? aichat::ResolveToolsByName(job.EnabledTools, turn)
                                              : aichat::ResolveTools(job.ToolsFromScope, job.EnabledTools, turn);

  const pluginmgr::types::Command cmd{
      .Name = "sendPromptStream",
      .Params = {{"model", model_id},
                 {"systemInstruction", system},
                 {"messages", json::Value::array({{{"role", "user"}, {"content", user_prompt}}})}}};
  run.Input = user_prompt;

  auto ds = datasrc::Manager();
  if (!ds) return FailRun(run, "datasrc not initialized");
  auto conn = ds->GetDecryptedConnection(connection_id);
  if (!conn.ok()) return FailRun(run, conn.error().Text());
  auto model = aiproviders::NewLanguageModel(conn->Service, model_id, conn->Configuration);
  if (!model.ok()) return FailRun(run, model.error().Text());

  auto [stream_ctx, stop_stream] = context::WithCancel(ctx);
  struct StopOnReturn {
    context::CancelFn& stop;
    ~StopOnReturn() { stop(); }
  } stop_on_return{stop_stream};
  const context::Context limited =
      ratelimit::WithCaller(stream_ctx, {.Kind = "builtin",
                                         .ConnectionID = connection_id,
                                         .Component = "ai/" + conn->Service,
                                         .Class = ratelimit::Class("background")});
  auto queue = aiproviders::StartStream(limited, *model, cmd, ToModelTools(std::move(tools)));
  if (!queue.ok()) return FailRun(run, queue.error().Text());

  Drained drained = Drain(limited, *queue, run);
  ReleaseCancel(run.ID);
  if (drained.error) {
    if (drained.error.Is(global::errs::kCanceled)) {
      CancelledRun(run, std::move(drained.answer), std::move(drained.reasoning));
      return drained.error;
    }
    (void)FailRun(run, drained.error.Text());
    return drained.error;
  }

  const CompletionInput done = ReadCompletionInput(collector->Input(kCompleteToolName));
  run.Output = std::move(drained.answer);
  run.Reasoning = std::move(drained.reasoning);
  run.Notification = done.Notification;
  run.ChangeReason = done.ChangeReason;
  run.Changed = done.Changed;
  run.Usage = drained.usage ? drained.usage->ToJSON().dump() : std::string();
  run.Status = std::string(kRunCompleted);
  run.CompletedAt = global::Time::FromSys(clock_.Now()).UTC();
  if (auto n = Database().Update(run); !n.ok()) Log().Errorf("failed to store run %d: %v", run.ID, n.error());
  Prune(job.ID, job.KeepRuns);
  if (job.NotifyConfig && done.Changed) Notify(job, run.Notification.empty() ? run.Output : run.Notification);
  Push(run.UserID, kCompletedEvent, rec::ToJSON(run));
  return {};
}

Manager::Drained Manager::Drain(const context::Context& ctx, const aiproviders::StreamQueue& queue,
                                const Run& run) const {
  Drained out;
  for (;;) {
    auto chunk = queue->Receive(ctx);
    if (!chunk.ok()) {
      if (!chunk.error().Is(global::errs::kClosed)) out.error = chunk.error();
      return out;
    }
    if (chunk->Error) {
      PushChunk(run, "error", "error", chunk->Error.Text());
      out.error = chunk->Error;
      return out;
    }
    if (chunk->Done) {
      out.usage = chunk->Usage;
      PushChunk(run, "done", {}, {}, "usage", chunk->Usage ? chunk->Usage->ToJSON().dump() : std::string());
      return out;
    }
    if (!chunk->Reasoning.empty()) {
      out.reasoning += chunk->Reasoning;
      PushChunk(run, "reasoning", "reasoning", chunk->Reasoning);
    } else {
      out.answer += chunk->Delta;
      PushChunk(run, "delta", "delta", chunk->Delta);
    }
  }
}

}  // namespace aijobs
