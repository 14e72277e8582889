// Compaction, fork, rewind, export and the usage roll-up of a task's log.

#include "apps/agents/durability.hpp"

#include <chrono>
#include <exception>

#include "agentcore/adapters/adapters.hpp"
#include "agentcore/events.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Blank;
using internal::Log;

const std::string_view kSummarizerDirective =
    "Summarize the conversation above into a dense continuation summary for your future self. Cover the goals, "
    "the decisions made, the current state, the open threads and the exact next steps. Preserve exact file "
    "paths, identifiers and command outputs that will be needed to continue. Output only the summary.";

namespace {

constexpr int kPage = 1000;
constexpr std::string_view kForkSuffix = " (fork)";

std::string Quoted(std::string_view s) {
  return json::Value(std::string(s)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Fork and rewind work only on a task that is neither a chat nor running.
global::Error RefuseWholeLogWork(const AgentSession& row, std::string_view verb) {
  if (row.Kind == kKindChat) return global::Errorf("%w: cannot %s a chat conversation", ErrInvalidInput, verb);
  if (row.Status == kStatusRunning || row.Status == kStatusNeedsAnswer)
    return global::Errorf("%w: cannot %s a running task", ErrInvalidInput, verb);
  return {};
}

// Every event of the task in seq order, a page at a time.
global::Error EachEvent(const Store& store, const context::Context& c, const std::string& id,
                        const std::function<global::Error(const agentcore::Event&)>& fn) {
  std::int64_t after = 0;
  for (;;) {
    auto page = store.ReadBySession(c, id, after, kPage);
    if (!page.ok()) return page.error();
    for (const agentcore::Event& ev : *page)
      if (auto err = fn(ev)) return err;
    if (page->size() < static_cast<std::size_t>(kPage)) return {};
    after = page->back().Seq;
  }
}

}  // namespace

std::int64_t TimeNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

global::Error GuardRunningTask(const RunningTasks* runs, const std::string& session) {
  if (runs == nullptr || !runs->IsRunning(session)) return {};
  return global::Errorf("%w: task is running", ErrInvalidInput);
}

ToolList CompactionTools(const agentcore::Registry* registry, const ToolList* run_tools) {
  if (run_tools != nullptr && !run_tools->empty()) return *run_tools;
  return registry ? registry->List() : ToolList{};
}

Summarizer ModelSummarizer(ModelSources models) {
  return [models = std::move(models)](const context::Context& c, const Session& task, const std::string& system,
                                      const std::vector<agentcore::Message>& messages,
                                      const ToolList& tools) -> global::Result<std::string> {
    auto m = ModelFor(models, task);
    if (!m.ok()) return m.error();
    auto out = agentcore::adapters::RunStep(c, m->model, system, agentcore::adapters::ToProviderMessages(messages),
                                            agentcore::adapters::ToProviderTools(tools), json::Value::object(),
                                            std::nullopt, nullptr);
    if (!out.ok()) return global::Errorf("summarizer step: %w", out.error());
    return out->Text;
  };
}

global::Error Compact(const context::Context& c, const CompactDeps& d, const Session& task, const ToolList& tools) {
  auto log = d.store->ReadBySession(c, task.ID, 0, 0);
  if (!log.ok()) return log.error();
  auto messages = agentcore::DeriveMessages(*log);
  if (!messages.ok()) return messages.error();
  if (messages->size() < kCompactMinMessages) return global::Error::New("nothing to compact");
  // After an earlier compaction the first message is its summary, so the
  // new span covers it too.
  const std::int64_t from = messages->front().Seq;
  const std::int64_t to = messages->back().Seq;
  std::vector<agentcore::Message> request = std::move(messages).value();
  request.push_back(agentcore::Message{.Role = "user", .Text = std::string(kSummarizerDirective)});
  if (!d.summarize) return global::Error::New("no summarizer");
  // A model client or prompt source that throws fails this compaction
  // only, never the run or the request around it.
  global::Result<std::string> summary = global::Error::New("summarizer step: no answer");
  try {
    const std::string system = d.system_prompt ? d.system_prompt(c, task) : std::string();
    summary = d.summarize(c, task, system, request, tools);
  } catch (const std::exception& e) {
    return global::Errorf("summarizer step: %s", e.what());
  }
  if (!summary.ok()) return summary.error();
  if (Blank(*summary)) return global::Error::New("summarizer returned empty summary");
  const json::Value start{{"directive", std::string(kSummarizerDirective)}, {"from", from}, {"to", to}};
  const json::Value message{{"surfaceOp", {{"replace", {{"end", to}, {"start", from}}}}}, {"text", *summary}};
  std::vector<agentcore::Event> batch = {
      {.SessionID = task.ID, .Type = std::string(agentcore::kCompactionStart), .Data = start.dump()},
      {.SessionID = task.ID, .Type = std::string(agentcore::kUserMessage), .Data = message.dump()},
      {.SessionID = task.ID, .Type = std::string(agentcore::kCompactionEnd), .Data = "{}"},
  };
  if (auto err = d.store->Append(c, task.ID, batch)) return err;
  Log().Infof("compacted %s: span [%d..%d] → %d chars", task.ID, from, to,
              static_cast<std::int64_t>(summary->size()));
  return {};
}

std::function<global::Error(const context::Context&, const Session&)> CompactionWithoutRun(
    Store& store, const agentcore::Registry* registry, PromptSources prompts, Summarizer summarize,
    std::function<global::Result<Skill>(const context::Context&, std::uint64_t, const std::string&)> get_skill) {
  return [&store, registry, prompts = std::move(prompts), summarize = std::move(summarize),
          get_skill = std::move(get_skill)](const context::Context& c, const Session& task) {
    CompactDeps d{.store = &store,
                  .summarize = summarize,
                  .system_prompt = [&](const context::Context& pc, const Session& t) {
                    std::optional<Skill> skill;
                    if (!t.SkillID.empty() && get_skill) {
                      auto s = get_skill(pc, t.UserID, t.SkillID);
                      if (s.ok()) skill = std::move(s).value();
                    }
                    return SystemPrompt(pc, prompts, t, skill ? &*skill : nullptr, nullptr);
                  }};
    return Compact(c, d, task, CompactionTools(registry, nullptr));
  };
}

std::string ExportLine(const agentcore::Event& ev) {
  std::string out = "{\"SessionID\":" + Quoted(ev.SessionID) + ",\"Seq\":" + std::to_string(ev.Seq) +
                    ",\"Type\":" + Quoted(ev.Type) + ",\"Time\":" + std::to_string(ev.Time) +
                    ",\"Data\":" + Quoted(ev.Data) + "}\n";
  return out;
}

// ---- Store: fork, rewind, export, usage ----

global::Result<Session> Store::ForkSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                           std::int64_t upto) {
  auto src = GetSessionRow(c, user, id);
  if (!src.ok()) return src.error();
  if (auto err = RefuseWholeLogWork(*src, "fork")) return err;
  auto log = ReadBySession(c, id, 0, 0);
  if (!log.ok()) return log.error();
  std::vector<agentcore::Event> kept;
  for (agentcore::Event& ev : *log) {
    if (upto >= 1 && ev.Seq > upto) break;
    kept.push_back(std::move(ev));
  }
  AgentSession row;
  row.ID = NewSessionID();
  row.ProjectID = src->ProjectID;
  row.WorkspaceID = src->WorkspaceID;
  row.UserID = src->UserID;
  row.Model = src->Model;
  row.ThinkingLevel = src->ThinkingLevel;
  row.ConnectionID = src->ConnectionID;
  row.SkillID = src->SkillID;
  row.DelegationDepth = src->DelegationDepth;
  std::string title = src->Title;
  if (title.ends_with(kForkSuffix)) title.resize(title.size() - kForkSuffix.size());
  // The suffix and the title share the column: a long title gives way, so
  // that the fork is not refused for its own suffix.
  const std::size_t room = static_cast<std::size_t>(rec::Info<AgentSession>().Find("Title")->column.size);
  if (room > kForkSuffix.size() && title.size() + kForkSuffix.size() > room)
    title = std::string(json::CutUTF8(title, room - kForkSuffix.size()));
  row.Title = title + std::string(kForkSuffix);
  row.Status = std::string(kStatusIdle);
  row.CreatedAt = row.UpdatedAt = TimeNow();
  for (agentcore::Event& ev : kept) {
    ev.SessionID = row.ID;
    ev.Seq = 0;
  }
  global::Error err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Insert(row)) return e;
    return AppendTx(tx, row.ID, kept);
  });
  if (err) return err;
  Session view = ViewOf(row);
  view.LastSeq = kept.empty() ? 0 : kept.back().Seq;
  if (!kept.empty()) {
    // The append stamped the row's projection; the view follows it.
    auto fresh = GetSession(c, user, row.ID);
    if (fresh.ok()) view = *fresh;
  }
  return view;
}

global::Result<Session> Store::RewindSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                             std::int64_t seq) {
  auto row = GetSessionRow(c, user, id);
  if (!row.ok()) return row.error();
  if (auto err = RefuseWholeLogWork(*row, "rewind")) return err;
  if (seq < 0) seq = 0;
  Session view = ViewOf(*row);
  if (seq >= row->LastSeq) return view;
  // The kept messages, for the search documents rebuilt below.
  std::vector<agentcore::Event> kept;
  if (auto e = EachEvent(*this, c, id, [&](const agentcore::Event& ev) -> global::Error {
        if (ev.Seq <= seq && (ev.Type == agentcore::kUserMessage || ev.Type == agentcore::kAssistantMessage))
          kept.push_back(ev);
        return {};
      }))
    return e;
  const std::int64_t now = TimeNow();
  global::Error err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.Exec("DELETE FROM agent_session_events WHERE session_id = ? AND seq > ?", {id, seq}); !r.ok())
      return global::Errorf("delete rewound events: %w", r.error());
    if (auto r = tx.Exec("DELETE FROM agent_event_htmls WHERE session_id = ? AND seq > ?", {id, seq}); !r.ok())
      return global::Errorf("delete rewound html cache: %w", r.error());
    if (fts_) {
      const char* sql = dialect_ == "postgres" ? "DELETE FROM agent_search_docs WHERE session_id = ?"
                                               : "DELETE FROM agent_search_fts WHERE session_id = ?";
      if (auto r = tx.Exec(sql, {id}); !r.ok()) return global::Errorf("clear search docs: %w", r.error());
      for (const agentcore::Event& ev : kept)
        if (auto e = IndexSearchDoc(tx, id, ev.Type == agentcore::kUserMessage ? "user" : "assistant", ev)) return e;
    }
    auto n = tx.Exec("UPDATE agent_sessions SET last_seq = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                     {seq, now, id, user});
    if (!n.ok()) return n.error();
    return {};
  });
  if (err) return err;
  view.LastSeq = seq;
  view.UpdatedAt = now;
  return view;
}

global::Error Store::ExportJSONL(const context::Context& c, const std::string& id,
                                 const std::function<global::Error(std::string_view)>& write) const {
  return EachEvent(*this, c, id, [&](const agentcore::Event& ev) { return write(ExportLine(ev)); });
}

json::Value Store::SessionUsage::ToJSON() const {
  json::Value out = json::Value::object();
  out["inputTokens"] = InputTokens;
  out["outputTokens"] = OutputTokens;
  out["totalTokens"] = TotalTokens;
  out["reasoningTokens"] = ReasoningTokens;
  out["cacheReadTokens"] = CacheReadTokens;
  out["cacheWriteTokens"] = CacheWriteTokens;
  out["steps"] = Steps;
  return out;
}

global::Result<Store::SessionUsage> Store::UsageRollup(const context::Context& c, const std::string& id) const {
  SessionUsage u;
  auto err = EachEvent(*this, c, id, [&](const agentcore::Event& ev) -> global::Error {
    if (ev.Type != agentcore::kAssistantMessage) return {};
    auto data = json::Parse(ev.Data);
    if (!data.ok() || !data->is_object()) return {};
    const auto it = data->find("usage");
    if (it == data->end() || !it->is_object()) return {};
    const json::Value& usage = *it;
    u.InputTokens += json::ValueOr<std::int64_t>(usage, "inputTokens", 0);
    u.OutputTokens += json::ValueOr<std::int64_t>(usage, "outputTokens", 0);
    u.TotalTokens += json::ValueOr<std::int64_t>(usage, "totalTokens", 0);
    u.ReasoningTokens += json::ValueOr<std::int64_t>(usage, "reasoningTokens", 0);
    u.CacheReadTokens += json::ValueOr<std::int64_t>(usage, "cacheReadTokens", 0);
    u.CacheWriteTokens += json::ValueOr<std::int64_t>(usage, "cacheWriteTokens", 0);
    ++u.Steps;
    return {};
  });
  if (err) return err;
  return u;
}

}  // namespace agents
