// The routes through which the web client drives its user's tasks.

#include "apps/agents/task_routes.hpp"

#include <charconv>
#include <string_view>

#include "agentcore/confirm.hpp"
#include "agentcore/events.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/context_files.hpp"
#include "apps/agents/durability_routes.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/tools/tools.hpp"
#include "global/readjson.hpp"
#include "db/store.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"
#include "web/blocking.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Body;
using internal::Log;

namespace {

// What one listed event takes in memory besides its texts (the JSON nodes
// and their keys), for the bound on kept poll states.
constexpr std::size_t kKeptEventBytes = 256;

constexpr web::RouteOptions kBody = {.max_body = kTaskBodyMax, .too_large_status = 400};

constexpr web::Route<TaskRoutes> kRoutes[] = {
    {"GET", "/ping", &TaskRoutes::Ping},
    {"GET", "/sessions", &TaskRoutes::ListSessions},
    {"POST", "/sessions", &TaskRoutes::CreateSession, kBody},
    {"POST", "/sessions/{id:string}/messages", &TaskRoutes::SendMessage, kBody},
    {"GET", "/exec/info", &TaskRoutes::ExecInfo},
    {"GET", "/sessions/{id:string}/events", &TaskRoutes::Events},
    {"PUT", "/sessions/{id:string}/queue/{qid:uint64}", &TaskRoutes::ReplaceQueued, kBody},
    {"DELETE", "/sessions/{id:string}/queue/{qid:uint64}", &TaskRoutes::RemoveQueued},
    {"POST", "/sessions/{id:string}/queue/{qid:uint64}/send", &TaskRoutes::SendQueuedNow},
    {"POST", "/sessions/{id:string}/interrupt", &TaskRoutes::Interrupt},
    {"POST", "/sessions/{id:string}/approvals", &TaskRoutes::Approvals, kBody},
    {"PUT", "/sessions/{id:string}/skill", &TaskRoutes::SetSkill, kBody},
    {"PUT", "/sessions/{id:string}", &TaskRoutes::Rename, kBody},
    {"PUT", "/sessions/{id:string}/draft", &TaskRoutes::SaveDraft, kBody},
    {"DELETE", "/sessions/{id:string}", &TaskRoutes::DeleteSession},
    {"POST", "/confirm", &TaskRoutes::Confirm, kBody},
    {"GET", "/search", &TaskRoutes::Search},
    {"GET", "/sessions/{id:string}/context", &TaskRoutes::Context},
};

// A refusal the user caused and reads as it is: answered, not logged.
void Refuse(web::Ctx& c, int code, std::string_view sentence) {
  c.SendJSON(global::FailBody(code, std::string(sentence)));
}

void Fail(web::Ctx& c, int code, std::string_view sentence, const global::Error& cause = {}) {
  global::ReplyFail(c, Log(), code, sentence, cause);
}

// A whole decimal number, or none.
template <class T>
std::optional<T> Decimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> QueueID(web::Ctx& c) { return Decimal<std::uint64_t>(c.Param("qid")); }

json::Value Strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The message's text when the event's data carries a non-empty one.
const std::string* MessageText(const json::Value& data) {
  if (!data.is_object()) return nullptr;
  auto it = data.find("text");
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Whether the context limit of `task` takes a lookup of its connection and
// model entries; without either the run engine answers 0 without one.
bool LimitNeedsLookup(const Session& task) { return !task.Model.empty() && task.ConnectionID != 0; }

// A listed task: the view's keys in their order, then "machine" for a task
// whose workspace lives on a machine.
struct SessionView {
  Session View;
  std::optional<json::Value> Machine;
  static void Describe(rec::Record<SessionView>& r) {
    r.Name("agents.sessionView");
    r.Field("View", &SessionView::View).Embedded();
    r.Field("Machine", &SessionView::Machine).Json("machine").OmitEmpty();
  }
};

}  // namespace

TaskRoutes::TaskRoutes(Store& store, Runner& runner, std::shared_ptr<remote::Manager> machines, Hooks hooks)
    : store_(store), runner_(runner), runs_(runner), projects_(&store, std::move(machines)), hooks_(std::move(hooks)),
      polls_({.total = kPollStatesBytes, .per_user = kPollStatesBytesPerUser, .entry = kPollStateBytesMax}) {}

global::Error TaskRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<TaskRoutes>& self) {
  return web::Mount(api, std::weak_ptr<TaskRoutes>(self), kRoutes);
}

std::uint64_t TaskRoutes::User(web::Ctx& c) const { return hooks_.user ? hooks_.user(c) : session::GetUserID(c); }

void TaskRoutes::Ping(web::Ctx& c) { global::ReplyOK(c, std::string("agents")); }

void TaskRoutes::ListSessions(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto list = store_.ListSessions(c.Context(), uid, 0, std::string(c.Query("projectID")),
                                  std::string(c.Query("workspaceID")));
  if (!list.ok()) return Fail(c, global::kCodeInternal, "Failed to list sessions.", list.error());
  const auto machines = projects_.SessionMachineSummaries(c.Context(), uid, *list);
  std::vector<SessionView> out;
  out.reserve(list->size());
  for (const Session& s : *list) {
    SessionView v{.View = s};
    if (auto it = machines.find(s.WorkspaceID); it != machines.end() && !it->second.is_null()) v.Machine = it->second;
    out.push_back(std::move(v));
  }
  global::ReplyOK(c, out);
}

void TaskRoutes::CreateSession(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = User(c);
  const std::string skill = json::StringOr(b, "skillID");
  if (!skill.empty()) {
    auto found = hooks_.get_skill ? hooks_.get_skill(c.Context(), uid, skill)
                                  : global::Result<Skill>(global::errs::kNotFound);
    if (!found.ok()) return Refuse(c, global::kCodeInvalidInput, "Unknown skill.");
  }
  Session s{.ProjectID = json::StringOr(b, "projectID"),
            .WorkspaceID = json::StringOr(b, "workspaceID"),
            .UserID = uid,
            .Title = json::StringOr(b, "title"),
            .Model = json::StringOr(b, "model"),
            .SkillID = skill,
            .DelegationDepth = 2,
            .Status = std::string(kStatusIdle)};
  if (s.WorkspaceID.empty()) return Refuse(c, global::kCodeInvalidInput, "workspace is required");
  if (const std::string parent_id = json::StringOr(b, "parentSessionID"); !parent_id.empty()) {
    auto parent = store_.GetSession(c.Context(), uid, parent_id);
    if (!parent.ok()) return ReplyStoreErr(c, parent.error(), "Parent task not found.");
    std::string on = json::StringOr(b, "triggerOn");
    if (on.empty()) on = "success";
    if (on != "success" && on != "failure" && on != "any")
      return Refuse(c, global::kCodeInvalidInput, "triggerOn must be success, failure or any");
    s.ParentSessionID = parent->ID;
    s.TriggerOn = on;
    s.ProjectID = parent->ProjectID;
    s.WorkspaceID = parent->WorkspaceID;
    s.Model = parent->Model;
    s.ConnectionID = parent->ConnectionID;
    s.ThinkingLevel = parent->ThinkingLevel;
  }
  if (auto err = store_.CreateSession(c.Context(), s))
    return Fail(c, global::kCodeInternal, "Failed to create session.", err);
  global::ReplyOK(c, s);
}

std::pair<UserTurnResult, global::Error> TaskRoutes::DeliverToRunner(const context::Context& c, std::uint64_t user,
                                                                     const std::string& session,
                                                                     const std::string& text, const SendOptions& o) {
  auto [delivered, err] = runner_.SendMessageWithOptions(c, user, session, text, o);
  if (err) return {{}, err};
  if (auto derr = store_.SessionDraftWithImages(c, user, session, "", {}))
    Log().Warnf("draft clear %s: %v", session, derr);
  return {UserTurnResult{.queued = delivered}, {}};
}

void TaskRoutes::SendMessage(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  const std::string text = json::StringOr(b, "text");
  const std::vector<std::string> images = internal::OptStrings(b, "images").value_or(std::vector<std::string>{});
  if (text.empty() && images.empty()) return Refuse(c, global::kCodeInvalidInput, "text or images required");
  std::string title;
  if (!json::ValueOr(b, "skipTitle", false) && !text.empty()) {
    auto t = store_.EnsureTitle(c.Context(), uid, id, text);
    if (!t.ok()) return Fail(c, global::kCodeInternal, "Failed to start the run.", t.error());
    title = *t;
  }
  SendOptions o;
  if (auto it = b.find("connectionID"); it != b.end() && it->is_number_unsigned())
    o.ConnectionID = it->get<std::uint64_t>();
  o.Model = json::StringOr(b, "model");
  o.Thinking = json::StringOr(b, "thinking");
  o.Queue = json::ValueOr(b, "queue", false);
  o.SandboxMode = json::StringOr(b, "sandboxMode");
  o.Approvals = json::StringOr(b, "approvals");
  o.Images = images;
  auto [turn, err] = hooks_.handle_user_turn ? hooks_.handle_user_turn(c.Context(), uid, id, text, o)
                                             : DeliverToRunner(c.Context(), uid, id, text, o);
  if (err) {
    if (err.Is(ErrInvalidInput)) return Fail(c, global::kCodeInvalidInput, ValidationMessage(err), err);
    return Fail(c, global::kCodeInternal, "Failed to start the run.", err);
  }
  global::ReplyOK(c, json::Value{{"ok", true},
                                 {"title", title},
                                 {"deferred", turn.deferred},
                                 {"immediate", turn.immediate},
                                 {"queued", turn.queued}});
}

void TaskRoutes::ExecInfo(web::Ctx& c) {
  json::Value info = hooks_.exec_info ? hooks_.exec_info(c.Context(), User(c), std::string(c.Query("workspaceID")))
                                      : json::Value::object();
  global::ReplyOK(c, info);
}

global::Result<std::optional<AgentDeferredMessage>> TaskRoutes::WaitingDeferred(const context::Context& c,
                                                                                const std::string& session) const {
  auto row = store_.DB().WithContext(c).First<AgentDeferredMessage>("session_id = ? AND state = ?",
                                                                    {session, std::string("waiting")});
  if (row.ok()) return std::optional<AgentDeferredMessage>(std::move(row).value());
  if (row.error().Is(global::errs::kNotFound)) return std::optional<AgentDeferredMessage>();
  return row.error();
}

json::Value TaskRoutes::TodoList(const std::string& session, bool& whole) const {
  json::Value out = json::Value::array();
  auto items = tools::SessionTodos(store_.DB(), session);
  if (!items.ok()) {
    Log().Warnf("todos read %s: %v", session, items.error());
    whole = false;
    return out;
  }
  for (const tools::AgentTodo& t : *items)
    out.push_back(json::Value{{"id", t.Seq}, {"content", t.Content}, {"status", t.Status}});
  return out;
}

json::Value TaskRoutes::EventsPage(json::Value events, std::int64_t last_seq, std::uint64_t user,
                                   const std::string& session, const PollState& state, std::int64_t limit) {
  json::Value queued = json::Value::array();
  for (const agentcore::QueuedMessage& q : runner_.QueuedMessages(user, session))
    queued.push_back(json::Value{{"id", q.ID}, {"text", q.Text}});
  json::Value page = json::Value::object();
  page["events"] = std::move(events);
  page["lastSeq"] = last_seq;
  page["running"] = runner_.IsRunning(session);
  page["queued"] = std::move(queued);
  page["context"] = json::Value{{"used", state.used}, {"limit", limit}};
  if (state.form == PageForm::kWeb) {
    page["draft"] = state.draft;
    page["draftImages"] = state.draft_images;
    page["deferred"] = state.deferred;
    page["todos"] = state.todos;
  }
  return page;
}

void TaskRoutes::Events(web::Ctx& c) { ServeEvents(c, PageForm::kWeb); }

void TaskRoutes::KeyEvents(web::Ctx& c) { ServeEvents(c, PageForm::kKey); }

std::optional<std::int64_t> TaskRoutes::ContextLimit(web::Ctx& c, std::uint64_t user, const std::string& session,
                                                     const std::shared_ptr<const PollState>& state,
                                                     std::uint64_t stamp) {
  if (!LimitNeedsLookup(state->task)) return state->limit;
  // Taken before the lookup, so a commit racing it makes the next page
  // look again.
  const std::optional<std::uint64_t> main = db::MainDB().ChangeStamp();
  if (main && state->limit_stamp == main) return state->limit;
  std::int64_t limit = 0;
  if (!web::RunBlocking(c, [&] { limit = runner_.ContextLimitFor(state->task); })) return std::nullopt;
  if (main) {
    auto fresh = std::make_shared<PollState>(*state);
    fresh->limit = limit;
    fresh->limit_stamp = main;
    polls_.Keep(user, session, stamp, std::move(fresh), state->bytes);
  }
  return limit;
}

void TaskRoutes::ServeEvents(web::Ctx& c, PageForm form) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  const std::int64_t from = Decimal<std::int64_t>(c.Query("fromSeq")).value_or(0);
  const bool md_only = form == PageForm::kKey || c.Query("format") == "md";

  // A poll past the end of the log, when nothing was committed to the
  // store since this task's page was last read, has nothing new: the
  // stamp is taken before the reads, so a commit racing them only makes
  // the next poll read again.
  // A page from where the kept one began has its events.
  const std::optional<std::uint64_t> stamp = store_.DB().ChangeStamp();
  if (stamp)
    if (auto kept = polls_.Find(uid, id, *stamp); kept && kept->form == form) {
      const bool past_end = from >= kept->end;
      if (past_end || (kept->has_events && from == kept->from && md_only == kept->md_only)) {
        const std::optional<std::int64_t> found = ContextLimit(c, uid, id, kept, *stamp);
        if (!found) return c.StopWithStatus(503);
        const std::int64_t limit = *found;
        // An idle task's page is the reply written when it was kept.
        if (const std::string& body = past_end ? kept->end_body : kept->page_body;
            !body.empty() && limit == kept->body_limit && !runner_.IsRunning(id) &&
            runner_.QueuedMessages(uid, id).empty())
          return c.SendJSON(body);
        if (past_end) return global::ReplyOK(c, EventsPage(json::Value::array(), 0, uid, id, *kept, limit));
        return global::ReplyOK(c, EventsPage(kept->events, kept->last_seq, uid, id, *kept, limit));
      }
    }
  if (!web::RunBlocking(c, [&] { ReadEvents(c, form, uid, id, from, md_only, stamp); })) c.StopWithStatus(503);
}

void TaskRoutes::ReadEvents(web::Ctx& c, PageForm form, std::uint64_t uid, const std::string& id, std::int64_t from,
                            bool md_only, std::optional<std::uint64_t> stamp) {
  const bool web = form == PageForm::kWeb;
  // The row carries the draft too: one read for both.
  auto row = store_.GetSessionRow(c.Context(), uid, id);
  if (!row.ok()) return Fail(c, global::kCodeNotFound, "Session not found.", row.error());
  auto events = store_.ReadBySession(c.Context(), id, from, 0);
  if (!events.ok()) return Fail(c, global::kCodeInternal, "Failed to read events.", events.error());
  const std::int64_t last_seq = events->empty() ? 0 : events->back().Seq;

  // A full load leaves out the streaming chunks that a finished message
  // already holds; chunks after the last finished message stay.
  std::int64_t cut = 0;
  if (from < 1)
    for (auto it = events->rbegin(); it != events->rend(); ++it)
      if (it->Type == agentcore::kAssistantMessage) {
        cut = it->Seq;
        break;
      }

  // Renderings already cached come in one read; the others are made one by one.
  std::map<std::int64_t, std::string> cached;
  if (!md_only && !events->empty()) {
    auto got = store_.CachedEventHTMLs(c.Context(), id, from);
    if (got.ok()) cached = std::move(got).value();
  }

  json::Value list = json::Value::array();
  std::size_t list_bytes = 0;  // about what the list takes in memory
  for (const agentcore::Event& ev : *events) {
    if (ev.Type == agentcore::kAssistantChunk && ev.Seq < cut) continue;
    auto data = json::Parse(ev.Data);
    json::Value payload(nullptr);
    if (data.ok() && (web || data->is_object())) payload = std::move(data).value();
    json::Value entry{{"seq", ev.Seq}, {"type", ev.Type}, {"time", ev.Time}, {"data", std::move(payload)}};
    if (!md_only && (ev.Type == agentcore::kUserMessage || ev.Type == agentcore::kAssistantMessage))
      if (const std::string* text = MessageText(entry["data"])) {
        if (auto hit = cached.find(ev.Seq); hit != cached.end()) {
          entry["html"] = std::move(hit->second);
        } else if (auto [html, ok] = store_.EnsureEventHTML(c.Context(), id, ev.Seq, *text); ok) {
          entry["html"] = std::move(html);
        }
      }
    list_bytes += kKeptEventBytes + ev.Type.size() + 2 * ev.Data.size();
    if (auto html = entry.find("html"); html != entry.end() && html->is_string())
      list_bytes += html->get_ref<const std::string&>().size();
    list.push_back(std::move(entry));
  }

  // Side reads that fail are warnings and leave their part empty; such a
  // page is not kept for polls. The key holder's page shows none of the
  // composer's parts, so it does not read them.
  bool whole = true;
  auto state = std::make_shared<PollState>();
  state->form = form;
  state->md_only = md_only;
  state->end = events->empty() ? from : last_seq;
  state->from = from;
  state->last_seq = last_seq;
  state->task = ViewOf(*row);
  if (web) {
    state->draft = row->Draft;
    state->draft_images = Strings(DraftImageList(row->DraftImages));
    state->deferred = json::Value(nullptr);
    if (auto d = WaitingDeferred(c.Context(), id); !d.ok()) {
      Log().Warnf("deferred read %s: %v", id, d.error());
      whole = false;
    } else if (d->has_value()) {
      state->deferred = rec::ToValue(**d);
    }
    state->todos = TodoList(id, whole);
  }
  auto used = runner_.ContextUsed(c.Context(), id);
  if (used.ok())
    state->used = *used;
  else
    whole = false;
  if (LimitNeedsLookup(state->task)) state->limit_stamp = db::MainDB().ChangeStamp();
  state->limit = runner_.ContextLimitFor(state->task);

  // A long list is not kept, so that the rest of the state still is.
  state->has_events = list_bytes <= kPollStateBytesMax / 2;
  if (!state->has_events) list_bytes = 0;
  if (stamp && whole && state->has_events) state->events = list;
  json::Value page = EventsPage(std::move(list), last_seq, uid, id, *state, state->limit);
  std::string body = global::OkBody(page);
  if (stamp && whole) {
    state->bytes = sizeof(PollState) + list_bytes + state->draft.size() + json::Dump(state->draft_images).size() +
                   json::Dump(state->deferred).size() + json::Dump(state->todos).size();
    // With no run and nothing queued the replies stay as written until
    // one starts: they are kept as bytes, each only while the state stays
    // within its bound with it (the state is kept without them too).
    if (!page["running"].get<bool>() && page["queued"].empty()) {
      state->body_limit = state->limit;
      if (state->has_events && state->bytes + body.size() <= kPollStateBytesMax) {
        state->page_body = body;
        state->bytes += body.size();
      }
      page["events"] = json::Value::array();
      page["lastSeq"] = 0;
      if (std::string end = global::OkBody(page); state->bytes + end.size() <= kPollStateBytesMax) {
        state->bytes += end.size();
        state->end_body = std::move(end);
      }
    }
    const std::size_t bytes = state->bytes;
    polls_.Keep(uid, id, *stamp, std::move(state), bytes);
  }
  c.SendJSON(std::move(body));
}

void TaskRoutes::ReplaceQueued(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  auto qid = QueueID(c);
  if (!qid) return Refuse(c, global::kCodeInvalidInput, "invalid queue id");
  if (!runner_.ReplaceQueued(User(c), std::string(c.Param("id")), *qid, json::StringOr(b, "text")))
    return Refuse(c, global::kCodeInvalidInput, "already delivered");
  global::ReplyOK(c);
}

void TaskRoutes::RemoveQueued(web::Ctx& c) {
  auto qid = QueueID(c);
  if (!qid) return Refuse(c, global::kCodeInvalidInput, "invalid queue id");
  if (!runner_.RemoveQueued(User(c), std::string(c.Param("id")), *qid))
    return Refuse(c, global::kCodeInvalidInput, "already delivered");
  global::ReplyOK(c);
}

void TaskRoutes::SendQueuedNow(web::Ctx& c) {
  auto qid = QueueID(c);
  if (!qid) return Refuse(c, global::kCodeInvalidInput, "invalid queue id");
  auto [taken, err] = runner_.SteerQueuedNow(c.Context(), User(c), std::string(c.Param("id")), *qid);
  if (err) return Fail(c, global::kCodeInternal, "Failed to deliver the message.", err);
  if (!taken) return Refuse(c, global::kCodeInvalidInput, "already delivered");
  global::ReplyOK(c);
}

void TaskRoutes::Interrupt(web::Ctx& c) {
  if (!runner_.InterruptAsUser(c.Context(), User(c), std::string(c.Param("id"))))
    return Refuse(c, global::kCodeInvalidInput, "no active run");
  global::ReplyOK(c, json::Value{{"ok", true}});
}

void TaskRoutes::Approvals(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::string mode = json::StringOr(b, "mode");
  if (!mode.empty() && mode != "never") return Refuse(c, global::kCodeInvalidInput, "mode must be '' or 'never'");
  const bool applied = SetLiveApprovals(c.Context(), store_, runs_, hooks_.allow_yolo, User(c),
                                        std::string(c.Param("id")), mode == "never");
  global::ReplyOK(c, json::Value{{"applied", applied}});
}

global::Error TaskRoutes::SetSessionSkill(const context::Context& c, std::uint64_t user, const std::string& session,
                                          const std::string& skill) const {
  if (!skill.empty()) {
    if (!hooks_.get_skill) return global::Errorf("skill %q: %w", skill, global::errs::kNotFound);
    if (auto found = hooks_.get_skill(c, user, skill); !found.ok())
      return global::Errorf("skill %q: %w", skill, found.error());
  }
  auto n = store_.DB().WithContext(c).Exec(
      "UPDATE agent_sessions SET skill_id = ?, updated_at = ? WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
      {skill, TimeNow(), session, user});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::errs::kNotFound;
  return {};
}

void TaskRoutes::SetSkill(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  if (SetSessionSkill(c.Context(), User(c), std::string(c.Param("id")), internal::Trim(json::StringOr(b, "skillID"))))
    return Refuse(c, global::kCodeInvalidInput, "Unknown skill or session.");
  global::ReplyOK(c);
}

void TaskRoutes::Rename(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  if (auto err = store_.SessionTitle(c.Context(), User(c), std::string(c.Param("id")), json::StringOr(b, "title")))
    return Fail(c, global::kCodeInternal, "Failed to rename.", err);
  global::ReplyOK(c);
}

void TaskRoutes::SaveDraft(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  auto stored = store_.GetDraftWithImages(c.Context(), uid, id);
  if (!stored.ok()) return Fail(c, global::kCodeInternal, "Failed to save the draft.", stored.error());
  std::vector<std::string> images = stored->second;
  if (auto it = b.find("images"); it != b.end() && it->is_array())
    images = SanitizeDraftImages(internal::OptStrings(b, "images").value_or(std::vector<std::string>{}));
  if (auto err = store_.SessionDraftWithImages(c.Context(), uid, id, json::StringOr(b, "text"), images))
    return Fail(c, global::kCodeInternal, "Failed to save the draft.", err);
  global::ReplyOK(c);
}

void TaskRoutes::DeleteSession(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  const bool children = c.Query("children") == "true";
  std::vector<std::string> ids{id};
  if (children) {
    auto below = store_.SessionDescendantIDs(c.Context(), uid, id);
    if (!below.ok()) return Fail(c, global::kCodeInternal, "Failed to delete the task.", below.error());
    ids.insert(ids.end(), below->begin(), below->end());
  }
  for (const std::string& each : ids)
    if (auto err = GuardRunningTask(&runs_, each)) return ReplyStoreErr(c, err, "Session not found.");
  if (auto err = store_.SoftDeleteSession(c.Context(), uid, id, children)) {
    if (err.Is(global::errs::kNotFound)) return Fail(c, global::kCodeNotFound, "Session not found.", err);
    return Fail(c, global::kCodeInternal, "Failed to delete the task.", err);
  }
  if (hooks_.purge_schedules_for) hooks_.purge_schedules_for(ids);
  for (const std::string& each : ids) polls_.Forget(each);
  if (hooks_.forget_session)
    for (const std::string& each : ids) hooks_.forget_session(each);
  global::ReplyOK(c);
}

void TaskRoutes::Confirm(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const agentcore::Decision decision = json::ValueOr(b, "allow", false) ? agentcore::kAllowedOnce : agentcore::kRejected;
  if (!runner_.Gate().Resolve(json::StringOr(b, "confirmID"), User(c), decision))
    return Refuse(c, global::kCodeNotFound, "unknown or already resolved confirmation");
  global::ReplyOK(c);
}

void TaskRoutes::Search(web::Ctx& c) {
  std::string mode(c.Query("mode"));
  if (mode != kSearchUser && mode != kSearchContent && mode != kSearchAssistant) mode = kSearchTitle;
  SearchQuery q{.Query = std::string(c.Query("query")),
                .Mode = mode,
                .UserID = User(c),
                .ProjectID = std::string(c.Query("projectID")),
                .WorkspaceID = std::string(c.Query("workspaceID")),
                .Limit = Decimal<int>(c.Query("limit")).value_or(0)};
  auto hits = store_.Search(c.Context(), q);
  if (!hits.ok()) return Fail(c, global::kCodeInternal, "Search failed.", hits.error());
  json::Value out = json::Value::array();
  for (const SearchHit& h : *hits)
    out.push_back(json::Value{{"SessionID", h.SessionID}, {"Role", h.Role}, {"Snippet", h.Snippet}});
  global::ReplyOK(c, out);
}

void TaskRoutes::Context(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  auto task = store_.GetSession(c.Context(), uid, std::string(c.Param("id")));
  if (!task.ok()) return ReplyStoreErr(c, task.error(), "Session not found.");
  auto files = ResolveContext(c.Context(), store_, uid, task->WorkspaceID, "");
  if (!files.ok()) {
    if (files.error().Is(global::errs::kNotFound)) return global::ReplyOK(c, json::Value{{"files", json::Value::array()}});
    return Fail(c, global::kCodeInternal, "Failed to resolve context.", files.error());
  }
  global::ReplyOK(c, json::Value{{"files", Strings(*files)}});
}

}  // namespace agents
