// The spill store, the to-do list, the spill and todo tools and the
// assembly of the tool set.

#include <algorithm>
#include <chrono>

#include "apps/agents/tools/internal/util.hpp"
#include "apps/agents/tools/tools.hpp"
#include "db/store.hpp"
#include "global/format.hpp"

namespace agents::tools {

void ToolSpill::Describe(rec::Record<ToolSpill>& r) {
  r.Name("tools.ToolSpill").Table("agent_tool_spills");
  r.Field("ID", &ToolSpill::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("SessionID", &ToolSpill::SessionID).Json("sessionId").Column("session_id").Size(64).Index();
  // Shell output is bytes; a binary column keeps it unchanged on both databases.
  r.Field("Content", &ToolSpill::Content).Json("content").Column("content").Type("bytea");
  r.Field("CreatedAt", &ToolSpill::CreatedAt).Json("createdAt").Column("created_at");
}

void AgentTodo::Describe(rec::Record<AgentTodo>& r) {
  r.Name("tools.AgentTodo").Table("agent_todos");
  r.Field("SessionID", &AgentTodo::SessionID).Json("sessionId").Column("session_id").Size(64).PrimaryKey();
  r.Field("Seq", &AgentTodo::Seq).Json("seq").Column("seq").PrimaryKey();
  r.Field("Content", &AgentTodo::Content).Json("content").Column("content").Size(1024);
  r.Field("Status", &AgentTodo::Status).Json("status").Column("status").Size(16).Default("'pending'");
}

std::int64_t SpillStore::Put(const std::string& session, std::string_view content) const {
  if (!db_ || content.empty()) return 0;
  const std::string kept(content.substr(0, kSpillMaxBytes));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto rows = db_.Query("INSERT INTO agent_tool_spills (session_id, content, created_at) VALUES (?, ?, ?) RETURNING id",
                        {session, db::Value::Blob(kept), now});
  if (!rows.ok() || rows->empty()) return 0;
  const std::int64_t id = rows->rows[0][0].Int();
  // Pruning is best effort: it never changes the answer.
  (void)db_.Exec(
      "DELETE FROM agent_tool_spills WHERE id IN (SELECT id FROM (SELECT id FROM agent_tool_spills WHERE "
      "session_id = ? ORDER BY id DESC LIMIT 1000 OFFSET ?) AS old)",
      {session, kSpillsPerSession});
  return id;
}

std::pair<std::string, bool> SpillStore::Get(const std::string& session, std::int64_t id) const {
  if (!db_) return {{}, false};
  auto rows = db_.Query("SELECT content FROM agent_tool_spills WHERE id = ? AND session_id = ?", {id, session});
  if (!rows.ok() || rows->empty()) return {{}, false};
  return {rows->rows[0][0].Text(), true};
}

void SpillStore::Release(const std::string& session) const {
  if (db_) (void)db_.Exec("DELETE FROM agent_tool_spills WHERE session_id = ?", {session});
}

std::string SpillNote(std::string_view summary, std::int64_t id) {
  return global::Sprintf("[spilled — %s; read slices with spill {\"id\":%d,\"offset\":<line>}]", summary, id);
}

void Janitor::ReleaseSession(const std::string& session) const {
  if (rs_) rs_->ReleaseSession(session);
  if (spill_) spill_->Release(session);
}

global::Result<std::vector<AgentTodo>> SessionTodos(const db::DB& h, const std::string& session) {
  return h.Find<AgentTodo>("session_id = ?", {session}, db::FindOptions{.order = "seq"});
}

std::string ClampTodoContent(std::string s) {
  if (s.size() <= kTodoContentMax) return s;
  static constexpr std::string_view kTail = " …[truncated]";
  s.resize(internal::CutUTF8(s, kTodoContentMax - kTail.size()).size());
  return s + std::string(kTail);
}

namespace {

class SpillTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit SpillTool(std::shared_ptr<const SpillStore> sp) : sp_(std::move(sp)) {}
  std::string Name() const override { return "spill"; }
  std::string Description() const override {
    return "Read slices of output that a capped tool result spilled (shell runs, wide greps). Pass the spill id from "
           "the truncation note; lines come back N:-prefixed, paged with offset/limit. Spills live for the session "
           "only.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("id":{"type":"integer","description":"Spill id from a truncated tool result."},)"
           R"("offset":{"type":"integer","minimum":1,"description":"1-based line to start from (default 1)."},)"
           R"("limit":{"type":"integer","minimum":1,"description":"Max lines per slice (default 400)."}},)"
           R"("required":["id"]})";
  }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    std::int64_t id = 0, offset = 0, limit = 0;
    ToolResult fail;
    if (!DecodeArgs(req, {{"id", &id}, {"offset", &offset}, {"limit", &limit}}, fail)) return fail;
    if (id <= 0) return Fail("spill: id is required");
    if (offset < 0) return Fail("spill: offset must be >= 0");
    auto [data, found] = sp_ ? sp_->Get(req.SessionID, id) : std::pair<std::string, bool>{};
    if (!found) return Fail(global::Sprintf("spill %d not found or expired", id));
    std::string_view text = data;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (true) {
      const std::size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    const std::int64_t n = static_cast<std::int64_t>(lines.size());
    const std::int64_t first = offset == 0 ? 1 : offset;
    if (n < first)
      return ToolResult{.Text = global::Sprintf("spill %d has %d lines — offset %d is past the end", id, n, first)};
    const std::int64_t max_lines = limit <= 0 ? kSpillPageLines : limit;
    std::string page;
    std::int64_t last = first - 1;
    for (std::int64_t i = first; i <= n && i - first < max_lines; ++i) {
      std::string row = global::Sprintf("%d:%s", i, lines[static_cast<std::size_t>(i - 1)]);
      if (i > first && page.size() + row.size() > kSpillPageBytes) break;
      page += row + "\n";
      last = i;
    }
    std::string out(internal::TrimNewlines(page));
    out += last < n ? global::Sprintf("\n\n[lines %d-%d of %d — raise offset for the next slice]", first, last, n)
                    : global::Sprintf("\n\n[lines %d-%d of %d — end of spill]", first, last, n);
    return ToolResult{.Text = std::move(out)};
  }

 private:
  std::shared_ptr<const SpillStore> sp_;
};

class TodoTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  TodoTool(db::DB h, std::function<void(const std::string&)> on_change)
      : db_(std::move(h)), on_change_(std::move(on_change)) {}
  std::string Name() const override { return "todo"; }
  std::string Description() const override {
    return "Maintain this session's todo list so multi-step work stays tracked. Add a todo when starting a chunk of "
           "work and mark it done when finished.";
  }
  std::string InputSchema() const override {
    return R"({"type":"object","properties":{)"
           R"("action":{"type":"string","enum":["add","update","list"],"description":"add: append a todo; update: change one by id; list: show all."},)"
           R"("content":{"type":"string","description":"Todo text (required for add; optional replacement text for update)."},)"
           R"("id":{"type":"integer","minimum":1,"description":"Todo id (required for update)."},)"
           R"("status":{"type":"string","enum":["pending","done"],"description":"Todo status (optional for add/update; defaults to pending)."}},)"
           R"("required":["action"]})";
  }
  bool IsConcurrencySafe() const override { return false; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }

  global::Result<ToolResult> Execute(const context::Context&, const ToolRequest& req) const override {
    std::string action, content, status;
    std::int64_t id = 0;
    ToolResult fail;
    if (!DecodeArgs(req, {{"action", &action}, {"content", &content}, {"id", &id}, {"status", &status}}, fail))
      return fail;
    if (req.SessionID.empty()) return Fail("todo: no session attached to this call");
    if (!status.empty() && status != "pending" && status != "done")
      return Fail(global::Sprintf("todo: status must be %q or %q", "pending", "done"));
    const db::DB h = db_.WithContext(req.Signal);
    if (action == "list") {
      auto items = SessionTodos(h, req.SessionID);
      if (!items.ok()) return Fail(global::Sprintf("todo list: %v", items.error()));
      if (items->empty()) return ToolResult{.Text = "No todos yet."};
      std::string out;
      for (const AgentTodo& t : *items) {
        if (!out.empty()) out += '\n';
        out += global::Sprintf("%d. [%s] %s", t.Seq, t.Status == "done" ? "x" : " ", t.Content);
      }
      return ToolResult{.Text = std::move(out)};
    }
    if (action == "add") {
      if (internal::Trim(content).empty()) return Fail("todo add: content is required");
      AgentTodo item{.SessionID = req.SessionID, .Content = ClampTodoContent(content),
                     .Status = status.empty() ? "pending" : status};
      global::Error err = h.Transaction([&](const db::DB& tx) -> global::Error {
        auto rows = tx.Query("SELECT COALESCE(MAX(seq), 0) FROM agent_todos WHERE session_id = ?", {req.SessionID});
        if (!rows.ok()) return rows.error();
        item.Seq = (rows->empty() ? 0 : rows->rows[0][0].Int()) + 1;
        return tx.Insert(item);
      });
      if (err) return Fail(global::Sprintf("todo add: %v", err));
      if (on_change_) on_change_(req.SessionID);
      return ToolResult{.Text = global::Sprintf("added todo %d: %s [%s]", item.Seq, item.Content, item.Status)};
    }
    if (action == "update") {
      if (id <= 0) return Fail("todo update: id is required");
      std::string sets;
      db::Args args;
      if (!content.empty()) {
        sets = "content = ?";
        args.emplace_back(ClampTodoContent(content));
      }
      if (!status.empty()) {
        sets += sets.empty() ? "status = ?" : ", status = ?";
        args.emplace_back(status);
      }
      if (sets.empty()) return Fail("todo update: nothing to change — provide content and/or status");
      args.emplace_back(req.SessionID);
      args.emplace_back(id);
      auto n = h.Exec("UPDATE agent_todos SET " + sets + " WHERE session_id = ? AND seq = ?", args);
      if (!n.ok()) return Fail(global::Sprintf("todo update: %v", n.error()));
      if (*n == 0) return Fail(global::Sprintf("todo update: no todo %d in this session", id));
      if (on_change_) on_change_(req.SessionID);
      return ToolResult{.Text = global::Sprintf("updated todo %d", id)};
    }
    return Fail(global::Sprintf("todo: unknown action %q (use add, update or list)", action));
  }

 private:
  db::DB db_;
  std::function<void(const std::string&)> on_change_;
};

}  // namespace

agentcore::ToolPtr NewSpillTool(std::shared_ptr<const SpillStore> spill) {
  return std::make_shared<SpillTool>(std::move(spill));
}
agentcore::ToolPtr NewTodoTool(db::DB h, std::function<void(const std::string&)> on_change) {
  return std::make_shared<TodoTool>(std::move(h), std::move(on_change));
}

std::pair<std::vector<agentcore::ToolPtr>, std::shared_ptr<Janitor>> New(const NewOptions& opts) {
  auto rs = opts.tracker ? opts.tracker : std::make_shared<ReadStateTracker>();
  std::shared_ptr<const SpillStore> spill;
  if (opts.db != nullptr) {
    db::EnsureTable<ToolSpill>(opts.db);
    spill = std::make_shared<SpillStore>(*opts.db);
  }
  std::vector<agentcore::ToolPtr> list = {NewReadTool(rs), NewWriteTool(rs), NewEditTool(rs), NewGlobTool(),
                                          NewGrepTool(spill)};
  if (opts.db != nullptr) {
    db::EnsureTable<AgentTodo>(opts.db);
    list.push_back(NewTodoTool(*opts.db, opts.on_todos));
    list.push_back(NewSpillTool(spill));
  }
  return {std::move(list), std::make_shared<Janitor>(rs, spill)};
}

}  // namespace agents::tools
