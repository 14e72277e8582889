#include "aiproviders/catalog/catalog.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "aiproviders/catalog/keys.hpp"
#include "aiproviders/internal/log.hpp"
#include "aiproviders/registry/registry.hpp"
#include "bgjobs/bgjobs.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/slot.hpp"
#include "httpclient/client.hpp"
#include "scheduler/scheduler.hpp"

namespace aiproviders::catalog {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(30);
constexpr auto kSyncEvery = std::chrono::hours(24);

}  // namespace

struct State {
  std::mutex mu;  // guards url
  std::string url;
  // Shared with a forced sync that is still running when the state ends.
  std::shared_ptr<std::atomic<bool>> forced_running = std::make_shared<std::atomic<bool>>(false);
  // A forced sync runs on this one worker under `stop`'s context: the end of
  // the state cancels its download and waits for it, so it never writes to
  // a database or a job list that has already gone.
  std::pair<context::Context, context::CancelFn> stop = context::WithCancel(context::Background());
  concurrency::WorkerPool forced{1, 1};

  ~State() {
    stop.second();
    forced.Stop();
  }
};

namespace {

State& CurrentState() { return global::SlotOf<State>().Get(); }

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::optional<std::int64_t> OptInt(const nlohmann::json& e, const char* k) {
  auto it = e.find(k);
  if (it == e.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}
std::optional<double> OptFloat(const nlohmann::json& e, const char* k) {
  auto it = e.find(k);
  if (it == e.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
bool Flag(const nlohmann::json& e, const char* k) {
  auto it = e.find(k);
  return it != e.end() && it->is_boolean() && it->get<bool>();
}
std::string Text(const nlohmann::json& e, const char* k) {
  auto it = e.find(k);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

global::Result<nlohmann::json> DownloadCatalog(const context::Context& c) {
  httpclient::HTTPRequest req{.method = "GET", .url = ListURL(), .max_response_bytes = kMaxListBytes};
  req.should_abort = [c] { return c.IsDone(); };
  auto res = httpclient::NewStdHTTPClient(kDownloadTimeout).Send(std::move(req));
  if (!res.ok()) return res.error();
  if (res->status_code != 200) return global::Errorf("unexpected HTTP %d from catalog URL", res->status_code);
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return global::Errorf("parse catalog JSON: %w", global::Error::New("not a JSON object"));
  }
  return doc;
}

std::optional<bool> Flagged(const std::string& provider, const std::string& model_id, bool AIModelSpec::*field) {
  auto row = db::MainDB().First<AIModelSpec>("provider = ? AND model_id = ?", {provider, model_id});
  if (!row.ok()) return std::nullopt;
  return (*row).*field;
}

void OnSettingChanged(const events::SettingChanged& ev, const Runner& run) {
  if (ev.Key != conf::Instance(conf::kCoreAppID).FullKey(kForceSync.name)) return;
  std::shared_ptr<std::atomic<bool>> running = CurrentState().forced_running;
  if (running->exchange(true)) return;
  Log().Infof("received force sync event from setting change");
  auto job = bgjobs::JobBuilder(kForceJobID, "Sync AI model catalog")
                 .Icon("scheduler")
                 .Description("Fetching latest models from LiteLLM…")
                 .Progress(-1)
                 .CleanupDelay(std::chrono::seconds(5))
                 .Start();
  if (!job.ok()) {
    Log().Errorf("failed to create force sync bgjob: %v", job.error());
    *running = false;
    return;
  }
  run([running, c = CurrentState().stop.first] {
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{*running};
    if (global::Error err = SyncModels(c, BuiltInProviders())) {
      Log().Errorf("failed to sync models on force sync event: %v", err);
      (void)bgjobs::JobUpdater(kForceJobID).Fail("Sync failed: %s", err.Text()).Apply();
      return;
    }
    auto n = CountModels();
    (void)bgjobs::JobUpdater(kForceJobID).Complete("Synced %d model specs", n.ok() ? *n : 0).Apply();
  });
}

}  // namespace

void AIModelSpec::Describe(rec::Record<AIModelSpec>& r) {
  r.Name("catalog.AIModelSpec").Table("ai_model_specs");
  r.Field("ModelID", &AIModelSpec::ModelID).Json("modelId").Column("model_id").PrimaryKey();
  r.Field("Provider", &AIModelSpec::Provider).Json("provider").Index("idx_ai_model_specs_provider").NotNull();
  r.Field("Mode", &AIModelSpec::Mode).Json("mode");
  r.Field("MaxInputTokens", &AIModelSpec::MaxInputTokens).Json("maxInputTokens").OmitEmpty();
  r.Field("MaxOutputTokens", &AIModelSpec::MaxOutputTokens).Json("maxOutputTokens").OmitEmpty();
  r.Field("InputCostPerToken", &AIModelSpec::InputCostPerToken).Json("inputCostPerToken").OmitEmpty();
  r.Field("OutputCostPerToken", &AIModelSpec::OutputCostPerToken).Json("outputCostPerToken").OmitEmpty();
  r.Field("OutputCostPerReasoningToken", &AIModelSpec::OutputCostPerReasoningToken)
      .Json("outputCostPerReasoningToken")
      .OmitEmpty();
  r.Field("SupportsFunctionCalling", &AIModelSpec::SupportsFunctionCalling).Json("supportsFunctionCalling");
  r.Field("SupportsParallelFunctionCalling", &AIModelSpec::SupportsParallelFunctionCalling)
      .Json("supportsParallelFunctionCalling");
  r.Field("SupportsVision", &AIModelSpec::SupportsVision).Json("supportsVision");
  r.Field("SupportsReasoning", &AIModelSpec::SupportsReasoning).Json("supportsReasoning");
  r.Field("SupportsSystemMessages", &AIModelSpec::SupportsSystemMessages).Json("supportsSystemMessages");
  r.Field("SupportsPromptCaching", &AIModelSpec::SupportsPromptCaching).Json("supportsPromptCaching");
  r.Field("SupportsResponseSchema", &AIModelSpec::SupportsResponseSchema).Json("supportsResponseSchema");
  r.Field("SupportsWebSearch", &AIModelSpec::SupportsWebSearch).Json("supportsWebSearch");
  r.Field("DeprecationDate", &AIModelSpec::DeprecationDate).Json("deprecationDate").OmitEmpty();
  r.Field("UpdatedAt", &AIModelSpec::UpdatedAt).Json("updatedAt");
}

void ModelInfo::Describe(rec::Record<ModelInfo>& r) {
  r.Name("ai.ModelInfo");
  r.Field("Name", &ModelInfo::Name).Json("name");
  r.Field("DisplayName", &ModelInfo::DisplayName).Json("displayName").OmitEmpty();
  r.Field("Description", &ModelInfo::Description).Json("description").OmitEmpty();
  r.Field("SupportsReasoning", &ModelInfo::SupportsReasoning).Json("supportsReasoning").OmitEmpty();
  r.Field("ContextWindow", &ModelInfo::ContextWindow).Json("contextWindow").OmitEmpty();
  r.Field("MaxOutputTokens", &ModelInfo::MaxOutputTokens).Json("maxOutputTokens").OmitEmpty();
  r.Field("ReasoningLevels", &ModelInfo::ReasoningLevels).Json("reasoningLevels").OmitEmpty();
  r.Field("DefaultReasoningLevel", &ModelInfo::DefaultReasoningLevel).Json("defaultReasoningLevel").OmitEmpty();
}

void GetModelsResponse::Describe(rec::Record<GetModelsResponse>& r) {
  r.Name("ai.GetModelsResponse");
  r.Field("Models", &GetModelsResponse::Models).Json("models");
}

ModelInfo ToModelInfo(const AIModelSpec& s) {
  return {.Name = s.ModelID,
          .DisplayName = s.ModelID,
          .SupportsReasoning = s.SupportsReasoning,
          .ContextWindow = s.MaxInputTokens,
          .MaxOutputTokens = s.MaxOutputTokens};
}

global::Installed<State> InstallState() { return global::Install<State>(); }

void SetListURL(std::string url) {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.url = std::move(url);
}

std::string ListURL() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  return s.url.empty() ? kDefaultListURL : s.url;
}

global::Error EnsureTable() {
  db::DB h = db::MainDB();
  if (global::Error err = db::Migrate(h, rec::Info<AIModelSpec>())) {
    return global::Errorf("AutoMigrate failed for %s: %v", "ai_model_specs", err);
  }
  return {};
}

std::vector<AIModelSpec> GetForProvider(const std::string& provider) {
  auto rows = db::MainDB().Find<AIModelSpec>("provider = ?", {provider}, {.order = "model_id ASC"});
  return rows.ok() ? std::move(*rows) : std::vector<AIModelSpec>{};
}

std::optional<bool> SupportsReasoning(const std::string& provider, const std::string& model_id) {
  return Flagged(provider, model_id, &AIModelSpec::SupportsReasoning);
}

std::optional<bool> SupportsVision(const std::string& provider, const std::string& model_id) {
  return Flagged(provider, model_id, &AIModelSpec::SupportsVision);
}

std::vector<std::string> BuiltInProviders() {
  std::vector<std::string> out;
  for (const auto& p : registry::All()) {
    if (std::string id = p->CatalogID(); !id.empty()) out.push_back(std::move(id));
  }
  return out;
}

global::Result<std::int64_t> CountModels() { return db::MainDB().Count<AIModelSpec>(); }

bool IsSyncDue() {
  global::Time last = Core().Get(0, kLastSyncAt);
  bool due = last.IsZero() || global::Time::FromSys(clk::Default().Now()).Sub(last) > kSyncEvery;
  Log().Debugf("last sync was at %v, due: %v", last, due);
  return due;
}

global::Error SyncModels(const context::Context& c, const std::vector<std::string>& providers) {
  std::set<std::string> wanted(providers.begin(), providers.end());
  auto list = DownloadCatalog(c);
  if (!list.ok()) return global::Errorf("download catalog: %w", list.error());
  const global::Time now = global::Time::FromSys(clk::Default().Now());
  std::vector<AIModelSpec> rows;
  for (const auto& [key, e] : list->items()) {
    if (key == "sample_spec" || !e.is_object()) continue;
    std::string provider = Text(e, "litellm_provider");
    if (!wanted.contains(provider)) continue;
    rows.push_back({.ModelID = key,
                    .Provider = provider,
                    .Mode = Text(e, "mode"),
                    .MaxInputTokens = OptInt(e, "max_input_tokens"),
                    .MaxOutputTokens = OptInt(e, "max_output_tokens"),
                    .InputCostPerToken = OptFloat(e, "input_cost_per_token"),
                    .OutputCostPerToken = OptFloat(e, "output_cost_per_token"),
                    .OutputCostPerReasoningToken = OptFloat(e, "output_cost_per_reasoning_token"),
                    .SupportsFunctionCalling = Flag(e, "supports_function_calling"),
                    .SupportsParallelFunctionCalling = Flag(e, "supports_parallel_function_calling"),
                    .SupportsVision = Flag(e, "supports_vision"),
                    .SupportsReasoning = Flag(e, "supports_reasoning"),
                    .SupportsSystemMessages = Flag(e, "supports_system_messages"),
                    .SupportsPromptCaching = Flag(e, "supports_prompt_caching"),
                    .SupportsResponseSchema = Flag(e, "supports_response_schema"),
                    .SupportsWebSearch = Flag(e, "supports_web_search"),
                    .DeprecationDate = Text(e, "deprecation_date"),
                    .UpdatedAt = now});
  }
  if (rows.empty()) {
    Log().Warnf("sync produced no model records — verify provider allow-list");
    return {};
  }
  global::Error err = db::MainDB().WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    for (AIModelSpec& r : rows) {
      if (global::Error e = tx.Save(r)) return e;
    }
    return {};
  });
  if (err) return global::Errorf("upsert model specs: %w", err);
  if (global::Error e = Core().Set(0, kLastSyncAt, now)) {
    Log().Warnf("failed to persist lastSyncAt: %v", e);
  }
  Log().Infof("synced %d model specs (%d providers)", rows.size(), providers.size());
  return {};
}

global::Error SetupSync(Runner run) {
  if (!run) {
    run = [](std::function<void()> fn) {
      // Refused only while the state ends; the flag then no longer matters.
      if (!CurrentState().forced.Submit(std::move(fn))) Log().Warnf("forced sync not started: shutting down");
    };
  }
  events::Default().Subscribe<events::SettingChanged>(
      [run](const events::SettingChanged& ev) { OnSettingChanged(ev, run); });
  scheduler::Scheduler* s = scheduler::Main();
  global::Error err = s == nullptr ? global::Error::New("no scheduler")
                                   : s->RegisterCallback(kTaskID, [](const context::Context& c, const std::string&,
                                                                     const scheduler::TaskData&) -> global::Error {
                                       // Read at each run, so switching it needs no restart.
                                       if (!Core().Get(0, kModelSyncEnabled)) return {};
                                       if (!IsSyncDue()) return {};
                                       return SyncModels(c, BuiltInProviders());
                                     });
  if (err) {
    Log().Errorf("failed to register sync callback: %v", err);
    return {};
  }
  err = scheduler::CreateTaskRetrying([&] {
    return s->CreateRepeatingTaskWithInterval(kTaskID, "Data Sources: Sync AI Model Catalog", std::chrono::seconds(3600),
                                              {scheduler::WithLocking(true), scheduler::WithImmediate(true),
                                               scheduler::WithTimeout(120)});
  });
  if (err) Log().Errorf("failed to create sync task: %v", err);
  // The task exists either way: switching the setting on needs no restart.
  if (Core().Get(0, kModelSyncEnabled)) {
    logging::Infof("outbound: AI model catalog sync once a day from %s (turn off: set %s to false)", ListURL(),
                   kModelSyncEnabled.name);
  } else {
    logging::Infof("outbound: AI model catalog sync is off (turn on: set %s to true)",
                   kModelSyncEnabled.name);
  }
  return {};
}

}  // namespace aiproviders::catalog
