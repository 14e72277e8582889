// The task and project tools of a running task.

#include "apps/agents/tasktools.hpp"

#include <algorithm>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::size_t kTextRunes = 4000;
constexpr std::size_t kLineRunes = 160;
constexpr std::size_t kTitleRunes = 120;
constexpr int kPageEvents = 60;
constexpr int kListTasks = 200;
constexpr int kSearchHits = 20;
constexpr std::size_t kShownFailures = 8;

agentcore::ToolResult Ok(std::string text) { return {.Text = std::move(text)}; }
agentcore::ToolResult Err(std::string text) { return {.Text = std::move(text), .IsError = true}; }

// The byte length of the first `n` code points of `s` (all of it when shorter).
std::size_t RunePrefix(std::string_view s, std::size_t n, std::size_t* runes = nullptr) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  if (runes != nullptr) *runes = count;
  return i;
}

std::string StripTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The words of `s` joined by single blanks.
std::string Collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

// The arguments as an object; "" when they decode, else the cause.
std::optional<std::string> Decode(const std::string& args, json::Value& out) {
  auto v = json::Parse(args.empty() ? std::string_view("{}") : std::string_view(args));
  if (!v.ok()) return v.error().Text();
  if (!v->is_object()) return std::string("arguments must be an object");
  out = std::move(v).value();
  return std::nullopt;
}

// A string member; false when it is present with another type.
bool Text(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::vector<std::string> Strings(const std::string& list_json) {
  std::vector<std::string> out;
  auto v = json::Parse(list_json);
  if (v.ok() && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

class TaskTitleTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  TaskTitleTool(Store& store, Runner* runner) : store_(store), runner_(runner) {}
  std::string Name() const override { return "task_set_title"; }
  std::string Description() const override {
    return "Set the title of the CURRENT task (the label in the task rail and run header). Use it when the user asks "
           "to rename or title this task — for example after an auto-title request — with a short, descriptive "
           "phrase of what the task is about. It can only rename the task it is called in.";
  }
  std::string InputSchema() const override {
    return R"js({"type":"object","properties":{"title":{"type":"string","description":"New title: a short single-line phrase (a few words), no surrounding quotes"}},"required":["title"]})js";
  }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override {
    json::Value a;
    std::string title;
    if (auto bad = Decode(req.Args, a)) return Err("task_set_title: invalid arguments: " + *bad);
    if (!Text(a, "title", title)) return Err("task_set_title: invalid arguments: title must be a string");
    title = Collapse(title);
    if (title.empty()) return Err("task_set_title: title must not be empty");
    std::size_t runes = 0;
    const std::size_t cut = RunePrefix(title, kTitleRunes, &runes);
    if (cut < title.size()) title = title.substr(0, cut) + "…";
    if (auto err = store_.SessionTitle(c, req.UserID, req.SessionID, title))
      return Err(global::Sprintf("task_set_title: %v", err));
    if (runner_ != nullptr) runner_->PushTitleChanged(req.SessionID, title);
    return Ok("Title set to: " + title);
  }

 private:
  Store& store_;
  Runner* runner_;
};

class ProjectInfoTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit ProjectInfoTool(Store& store) : store_(store) {}
  std::string Name() const override { return "project_info"; }
  std::string Description() const override {
    return "Get detailed information about the CURRENT project: its workspaces (names and host paths), which "
           "workspace this task runs in, the explicit roots, and every filesystem root mounted into this session. "
           "Use it when you need to know where other workspaces live or what is addressable.";
  }
  std::string InputSchema() const override { return R"js({"type":"object","properties":{}})js"; }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override {
    if (req.ProjectID.empty())
      return Ok("This session has no project — it runs alone in its workspace (or a scratch dir).");
    auto p = store_.GetProject(c, req.UserID, req.ProjectID);
    if (!p.ok()) return Err(global::Sprintf("project_info: %v", p.error()));
    auto ws = store_.ListWorkspaces(c, req.UserID, req.ProjectID);
    if (!ws.ok()) return Err(global::Sprintf("project_info: %v", ws.error()));
    auto mounted = store_.ProjectScopeRoots(c, req.UserID, req.ProjectID);
    if (!mounted.ok()) return Err(global::Sprintf("project_info: %v", mounted.error()));
    std::string out = global::Sprintf("Project %q (id %s)\n", p->Name, p->ID);
    const auto roots = Strings(p->Roots);
    if (!roots.empty()) {
      out += "Explicit roots:\n";
      for (const auto& r : roots) out += "- " + r + "\n";
    } else {
      out += "Explicit roots: none (every workspace is its own implied root)\n";
    }
    out += "Workspaces:\n";
    const AgentWorkspace* mine = nullptr;
    for (const auto& w : *ws) {
      if (w.ID == req.WorkspaceID) {
        mine = &w;
        out += "- " + w.Name + " → " + w.Path + " (this task's workspace)\n";
      } else {
        out += "- " + w.Name + " → " + w.Path + "\n";
      }
    }
    if (!mounted->empty()) {
      out += "Mounted scope (addressable by file tools, writable by shell commands):\n";
      for (const auto& r : *mounted) out += "- " + r + "\n";
    }
    if (mine != nullptr)
      out += global::Sprintf(
          "\nTHIS task runs in workspace %q (%s) — relative paths resolve there; sibling workspaces are addressed by "
          "absolute path.\n",
          mine->Name, mine->Path);
    if (const auto pinned = Strings(p->PinnedContext); !pinned.empty())
      out += "Pinned context: " + Join(pinned, ", ") + "\n";
    return Ok(StripTrailingNewlines(std::move(out)));
  }

 private:
  Store& store_;
};

class ProjectTasksTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit ProjectTasksTool(Store& store) : store_(store) {}
  std::string Name() const override { return "project_tasks"; }
  std::string Description() const override {
    return "Work with the OTHER tasks of the current project (same user): list them with live status (running / "
           "done / error / needs-answer / waiting / interrupted), full-text search across their transcripts, or "
           "read a task's recent activity (last messages, failed tool calls, turn errors; mode=summary gives the "
           "whole-log event histogram) to extract context. Use it to find a task that mentions something and pull "
           "its findings, or to check whether a sibling task is still running or has failed.";
  }
  std::string InputSchema() const override {
    return R"js({"type":"object","properties":{)js"
           R"js("action":{"type":"string","enum":["list","search","read"],"description":"list = tasks with status; search = find tasks mentioning something; read = recent activity of one task"},)js"
           R"js("status":{"type":"string","description":"list only: filter by status (idle, running, waiting, needs-answer, done, error, interrupted)"},)js"
           R"js("query":{"type":"string","description":"search only: text to find"},)js"
           R"js("mode":{"type":"string","enum":["content","user","assistant","title","summary"],"description":"search: what to match (default content = user+assistant messages; title = task titles, always available). read: \"summary\" = whole-log event-type histogram instead of the projected tail (default content)"},)js"
           R"js("taskId":{"type":"string","description":"read only: the task id to read"},)js"
           R"js("fromSeq":{"type":"integer","description":"read only: return events after this log position (paging; default = the tail)"}},)js"
           R"js("required":["action"]})js";
  }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override {
    if (req.ProjectID.empty()) return Ok("This session has no project — there are no sibling tasks to inspect.");
    json::Value a;
    if (auto bad = Decode(req.Args, a)) return Err("project_tasks: invalid arguments: " + *bad);
    std::string action, status, query, mode, task;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"action", &action}, {"status", &status},
                            {"query", &query}, {"mode", &mode}, {"taskId", &task}})
      if (!Text(a, key, *out)) return Err(global::Sprintf("project_tasks: invalid arguments: %s must be a string", key));
    std::int64_t from = 0;
    if (auto it = a.find("fromSeq"); it != a.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Err("project_tasks: invalid arguments: fromSeq must be an integer");
      from = it->get<std::int64_t>();
    }
    if (action == "list") return List(c, req, status);
    if (action == "search") return Search(c, req, query, mode);
    if (action == "read") return Read(c, req, task, from, mode);
    return Err(global::Sprintf("project_tasks: unknown action %q (use list, search, or read)", action));
  }

 private:
  agentcore::ToolResult List(const context::Context& c, const agentcore::ToolRequest& req,
                             const std::string& status) const {
    auto tasks = store_.ProjectSessions(c, req.UserID, req.ProjectID, kListTasks);
    if (!tasks.ok()) return Err(global::Sprintf("project_tasks: %v", tasks.error()));
    std::map<std::string, std::string> names;
    if (auto ws = store_.ListWorkspaces(c, req.UserID, req.ProjectID); ws.ok())
      for (const auto& w : *ws) names[w.ID] = w.Name;
    std::string out;
    int n = 0;
    for (const auto& t : *tasks) {
      if (t.ID == req.SessionID) continue;
      if (!status.empty() && t.Status != status) continue;
      auto name = names.find(t.WorkspaceID);
      out += global::Sprintf("- %s | %s | ws: %s | %s\n", t.ID, t.Status, name == names.end() ? "" : name->second,
                             t.Title.empty() ? "(untitled)" : t.Title);
      ++n;
    }
    if (n == 0)
      return Ok("No other tasks in this project" + (status.empty() ? std::string() : " with status " + status) + ".");
    out += global::Sprintf("\n%d other task(s). Use action=read with a taskId to see a task's recent activity.", n);
    return Ok(StripTrailingNewlines(std::move(out)));
  }

  agentcore::ToolResult Search(const context::Context& c, const agentcore::ToolRequest& req, const std::string& query,
                               const std::string& mode) const {
    if (internal::Blank(query)) return Err("project_tasks: search needs a query");
    const std::string m = mode.empty() ? std::string(kSearchContent) : mode;
    if (m != kSearchContent && m != kSearchUser && m != kSearchAssistant && m != kSearchTitle)
      return Err(global::Sprintf("project_tasks: unknown mode %q", mode));
    if (m != kSearchTitle && !store_.HasFTS())
      return Err(
          "project_tasks: this Terminal build lacks full-text search (sqlite compiled without FTS5) — retry with "
          "mode=\"title\" to search task titles, or list tasks instead.");
    auto hits = store_.Search(c, {.Query = query, .Mode = m, .UserID = req.UserID, .ProjectID = req.ProjectID,
                                  .Limit = kSearchHits});
    if (!hits.ok()) return Err(global::Sprintf("project_tasks: %v", hits.error()));
    if (hits->empty()) return Ok("No tasks match the search.");
    std::set<std::string> seen;
    std::string out;
    for (const auto& h : *hits) {
      if (!seen.insert(h.SessionID).second) continue;
      std::string title = "(untitled)", status = "unknown";
      if (auto t = store_.GetSession(c, req.UserID, h.SessionID); t.ok()) {
        if (!t->Title.empty()) title = t->Title;
        status = t->Status;
      }
      std::string snippet = h.Snippet;
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      out += global::Sprintf("- %s | %s | %s\n  %s\n", h.SessionID, status, title, snippet);
    }
    out += "\nUse action=read with a taskId to pull context from a hit.";
    return Ok(StripTrailingNewlines(std::move(out)));
  }

  agentcore::ToolResult Read(const context::Context& c, const agentcore::ToolRequest& req, const std::string& id_in,
                             std::int64_t from, const std::string& mode) const {
    const std::string id = internal::Trim(id_in);
    if (id.empty()) return Err("project_tasks: read needs a taskId (use action=list or action=search to find one)");
    auto t = store_.GetSession(c, req.UserID, id);
    if (!t.ok()) return Err(global::Sprintf("project_tasks: task %q not found", id));
    if (mode == "summary") return ReadSummary(c, *t);
    if (!mode.empty() && mode != "content")
      return Err(global::Sprintf(
          "project_tasks: unknown read mode %q (use content = projected tail, or summary = event-type histogram)",
          mode));
    auto page = store_.ReadBySession(c, id, from, kPageEvents);
    if (!page.ok()) return Err(global::Sprintf("project_tasks: %v", page.error()));
    std::string out = global::Sprintf("Task %q (id %s, status %s, workspace %s)", t->Title, t->ID, t->Status,
                                      t->WorkspaceID);
    if (page->empty()) {
      if (t->LastSeq > 0)
        out += global::Sprintf(
            ": no events after seq %d (log ends at seq %d) — lower fromSeq, or use mode=\"summary\" for the whole-log "
            "histogram.",
            from, t->LastSeq);
      else
        out += ": the task never ran — no events at all.";
      return Ok(StripTrailingNewlines(std::move(out)));
    }
    out += global::Sprintf(" — events %d..%d:\n", page->front().Seq, page->back().Seq);
    if (t->Status == kStatusRunning) out += "STILL RUNNING — findings are provisional; check again later.\n";
    if (t->Status == "error") out += "ERRORED — the tail below should name the cause.\n";
    out += RenderTaskWindow(ProjectTaskWindow(*page));
    out += global::Sprintf(
        "\n(Paged view: pass fromSeq=%d for the next window. Status was sampled now — a running task may have "
        "advanced.)",
        page->back().Seq);
    return Ok(StripTrailingNewlines(std::move(out)));
  }

  agentcore::ToolResult ReadSummary(const context::Context& c, const Session& t) const {
    auto counts = store_.EventTypeHistogram(c, t.ID);
    if (!counts.ok()) return Err(global::Sprintf("project_tasks: %v", counts.error()));
    std::int64_t total = 0;
    for (const auto& [type, n] : *counts) total += n;
    std::string out = global::Sprintf("Task %q (id %s, status %s) — whole-log histogram: %d events", t.Title, t.ID,
                                      t.Status, total);
    if (total == 0) {
      out += " — the task never ran.";
      return Ok(std::move(out));
    }
    out += global::Sprintf(" (log ends at seq %d):\n", t.LastSeq);
    for (const auto& [type, n] : SortedTaskTypeCounts(*counts)) out += global::Sprintf("- %s: %d\n", type, n);
    out +=
        "\nThe read tail projects only user/assistant messages, turn errors, and failed tool calls — a window "
        "dominated by assistant/chunk deltas (stream replay) reads as empty. Walk regions with fromSeq, or search "
        "for content.";
    return Ok(StripTrailingNewlines(std::move(out)));
  }

  Store& store_;
};

class RequestScopeTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  RequestScopeTool(Store& store, ScopeGate gate) : store_(store), gate_(std::move(gate)) {}
  std::string Name() const override { return "request_scope"; }
  std::string Description() const override {
    return "Request access to another directory for this project: add it as an explicit root (op add_root — the "
           "minimal grant; its files become readable/writable by absolute path) or as a named workspace (op "
           "add_workspace — shows in the task rail as a working directory). Use it when the task legitimately needs "
           "files outside the currently mounted roots. The USER must approve each request in a confirmation dialog "
           "before it takes effect; once approved, the path is addressable on your NEXT tool call — verify with "
           "project_info.";
  }
  std::string InputSchema() const override {
    return R"js({"type":"object","properties":{)js"
           R"js("op":{"type":"string","enum":["add_root","add_workspace"],"description":"add_root = mount the directory as an explicit project root; add_workspace = create a named workspace (needs name)"},)js"
           R"js("path":{"type":"string","description":"Absolute host path of the directory to grant"},)js"
           R"js("name":{"type":"string","description":"add_workspace only: short workspace name shown in the rail"}},)js"
           R"js("required":["op","path"]})js";
  }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAsk; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override {
    if (req.ProjectID.empty()) return Err("request_scope: this session has no project to extend");
    json::Value a;
    if (auto bad = Decode(req.Args, a)) return Err("request_scope: invalid arguments: " + *bad);
    std::string op, path, name;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"op", &op}, {"path", &path}, {"name", &name}})
      if (!Text(a, key, *out)) return Err(global::Sprintf("request_scope: invalid arguments: %s must be a string", key));
    path = internal::Trim(path);
    if (path.empty()) return Err("request_scope: path is required");
    if (gate_)
      if (auto err = gate_(req.UserID, {path})) return Err(global::Sprintf("request_scope: %v", err));
    if (op == "add_root") {
      auto p = store_.GetProject(c, req.UserID, req.ProjectID);
      if (!p.ok()) return Err(global::Sprintf("request_scope: %v", p.error()));
      auto roots = Strings(p->Roots);
      if (std::find(roots.begin(), roots.end(), path) != roots.end())
        return Ok(path + " is already a root of this project — address it directly (verify with project_info).");
      roots.push_back(path);
      if (auto u = store_.UpdateProject(c, req.UserID, req.ProjectID, {.Roots = roots}); !u.ok())
        return Err(global::Sprintf("request_scope: %v", u.error()));
      Log().Infof("scope expansion approved: user %d project %s += root %s (session %s)", req.UserID, req.ProjectID,
                  path, req.SessionID);
      return Ok("Approved: " + path +
                " is now an explicit root of the project. It is addressable by absolute path on your next tool call "
                "— verify with project_info.");
    }
    if (op == "add_workspace") {
      name = internal::Trim(name);
      if (name.empty()) return Err("request_scope: add_workspace needs a short name for the rail");
      if (auto w = store_.CreateWorkspace(c, req.UserID, req.ProjectID, name, path, ""); !w.ok())
        return Err(global::Sprintf("request_scope: %v", w.error()));
      Log().Infof("scope expansion approved: user %d project %s += workspace %q at %s (session %s)", req.UserID,
                  req.ProjectID, name, path, req.SessionID);
      return Ok(global::Sprintf(
          "Approved: workspace %q (%s) added to the project. Address it by absolute path on your next tool call — "
          "verify with project_info.",
          name, path));
    }
    return Err(global::Sprintf("request_scope: unknown op %q (use add_root or add_workspace)", op));
  }

 private:
  Store& store_;
  ScopeGate gate_;
};

void AbsorbToolResult(TaskWindow& w, const agentcore::Event& e, const json::Value& d,
                      const std::map<std::string, std::pair<std::string, std::string>>& calls) {
  auto b = d.find("isError");
  if (b == d.end() || !b->is_boolean() || !b->get<bool>()) return;
  std::string id, name, args, text;
  (void)Text(d, "callID", id);
  (void)Text(d, "name", name);
  (void)Text(d, "text", text);
  if (auto it = calls.find(id); !id.empty() && it != calls.end()) std::tie(name, args) = it->second;
  w.failedCalls.push_back(global::Sprintf("@%d %s(%s) → %s", e.Seq, name, OneLineTaskText(args, kLineRunes),
                                          OneLineTaskText(text, kLineRunes)));
  w.readable = true;
}

}  // namespace

std::string OneLineTaskText(const std::string& text, std::size_t limit) {
  std::string one = Collapse(text);
  const std::size_t cut = RunePrefix(one, limit);
  if (cut < one.size()) return one.substr(0, cut) + "…";
  return one;
}

std::string TruncateTaskText(const std::string& text) {
  std::string t = internal::Trim(text);
  const std::size_t cut = RunePrefix(t, kTextRunes);
  if (cut < t.size()) return t.substr(0, cut) + global::Sprintf("\n…[truncated at %d runes]", kTextRunes);
  return t;
}

TaskWindow ProjectTaskWindow(const std::vector<agentcore::Event>& page) {
  TaskWindow w;
  std::map<std::string, std::pair<std::string, std::string>> calls;
  for (const auto& e : page) {
    ++w.events;
    ++w.counts[e.Type];
    auto parsed = json::Parse(e.Data);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const json::Value& d = *parsed;
    if (e.Type == agentcore::kTurnEnd) {
      std::string err;
      if (Text(d, "error", err) && !err.empty()) {
        w.turnErrors.push_back(TruncateTaskText(err));
        w.readable = true;
      }
    } else if (e.Type == agentcore::kToolCall) {
      std::string id, name, args;
      (void)Text(d, "callID", id);
      (void)Text(d, "name", name);
      if (auto it = d.find("args"); it != d.end()) args = it->is_string() ? it->get<std::string>() : json::Dump(*it);
      if (!name.empty()) w.tools.insert(name);
      if (!id.empty()) calls[id] = {name, args};
    } else if (e.Type == agentcore::kToolResult) {
      AbsorbToolResult(w, e, d, calls);
    } else if (e.Type == agentcore::kUserMessage || e.Type == agentcore::kAssistantMessage) {
      std::string text;
      if (Text(d, "text", text) && !internal::Blank(text)) {
        (e.Type == agentcore::kUserMessage ? w.lastUser : w.lastAssistant) = TruncateTaskText(text);
        w.readable = true;
      }
    }
  }
  return w;
}

std::string RenderTaskWindow(const TaskWindow& w) {
  std::string out;
  for (const auto& e : w.turnErrors) out += "turn error: " + e + "\n";
  if (!w.lastUser.empty()) out += "\n[last user message]\n" + w.lastUser + "\n";
  if (!w.lastAssistant.empty()) out += "\n[last assistant message]\n" + w.lastAssistant + "\n";
  if (!w.failedCalls.empty()) {
    out += "\n[failed tool calls]\n";
    for (std::size_t i = 0; i < w.failedCalls.size() && i < kShownFailures; ++i) out += w.failedCalls[i] + "\n";
    if (w.failedCalls.size() > kShownFailures)
      out += global::Sprintf("(+%d more failed calls in this window)\n", w.failedCalls.size() - kShownFailures);
  }
  if (!w.tools.empty())
    out += "\nTools seen in the window: " + Join(std::vector<std::string>(w.tools.begin(), w.tools.end()), ", ") + "\n";
  if (!w.readable)
    out += global::Sprintf(
        "\nEMPTY WINDOW — none of the %d events here project into readable content (%s).\nUse mode=\"summary\" for "
        "the whole-log histogram, or step fromSeq forward to reach message/turn events.\n",
        w.events, TaskTypeBreakdown(w.counts));
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> SortedTaskTypeCounts(const std::map<std::string, std::int64_t>& c) {
  std::vector<std::pair<std::string, std::int64_t>> out(c.begin(), c.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string TaskTypeBreakdown(const std::map<std::string, std::int64_t>& c) {
  const auto sorted = SortedTaskTypeCounts(c);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < sorted.size() && i < 4; ++i)
    parts.push_back(global::Sprintf("%d %s", sorted[i].second, sorted[i].first));
  if (sorted.size() > 4) parts.push_back(global::Sprintf("+%d more event types", sorted.size() - 4));
  return Join(parts, ", ");
}

std::vector<agentcore::ToolPtr> TaskTools(Store& store, Runner* runner, ScopeGate gate) {
  return {std::make_shared<TaskTitleTool>(store, runner), std::make_shared<ProjectInfoTool>(store),
          std::make_shared<ProjectTasksTool>(store), std::make_shared<RequestScopeTool>(store, std::move(gate))};
}

}  // namespace agents
