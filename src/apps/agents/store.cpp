// The agents store: its tables, the event log's append and readers, and
// the creation, listing and lookup of sessions.

#include "apps/agents/store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/schedules.hpp"
#include "apps/agents/tools/tools.hpp"
#include "clk/clock.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "db/dialect.hpp"
#include "db/fits.hpp"
#include "db/like.hpp"
#include "db/metrics.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

const global::Error ErrInvalidInput = global::Error::New("invalid");
const global::Error ErrSessionDeleted = global::Error::New("session deleted");
// Defined here, after ErrInvalidInput, so that they wrap it whatever the
// order in which the program's files are initialised.
const global::Error ErrMachineOffline = global::Errorf("%w: machine offline", ErrInvalidInput);
const global::Error ErrMachineUnreachable = global::Errorf("%w: machine unreachable", ErrInvalidInput);

void AgentSession::Describe(rec::Record<AgentSession>& r) {
  r.Name("agents.AgentSession").Table("agent_sessions");
  r.Field("ID", &AgentSession::ID).Column("id").Size(64).PrimaryKey();
  r.Field("ProjectID", &AgentSession::ProjectID).Column("project_id").Size(64).Default("''").Index();
  r.Field("WorkspaceID", &AgentSession::WorkspaceID).Column("workspace_id").Size(64).Default("''").Index();
  r.Field("UserID", &AgentSession::UserID).Column("user_id").Index();
  r.Field("Title", &AgentSession::Title).Column("title").Size(255).Default("''");
  r.Field("TitleCustom", &AgentSession::TitleCustom).Column("title_custom").Default("false");
  r.Field("Model", &AgentSession::Model).Column("model").Size(128).Default("''");
  r.Field("ThinkingLevel", &AgentSession::ThinkingLevel).Column("thinking_level").Size(16).Default("''");
  r.Field("ConnectionID", &AgentSession::ConnectionID).Column("connection_id").Default("0");
  r.Field("SkillID", &AgentSession::SkillID).Column("skill_id").Size(64).Default("''");
  r.Field("DelegationDepth", &AgentSession::DelegationDepth).Column("delegation_depth");
  r.Field("ParentSessionID", &AgentSession::ParentSessionID)
      .Column("parent_session_id")
      .Size(64)
      .Default("''")
      .Index();
  r.Field("TriggerOn", &AgentSession::TriggerOn).Column("trigger_on").Size(16).Default("''");
  r.Field("Draft", &AgentSession::Draft).Column("draft").Type("TEXT");
  r.Field("DraftImages", &AgentSession::DraftImages).Column("draft_images").Type("TEXT");
  r.Field("Kind", &AgentSession::Kind).Column("kind").Size(16).Default("'task'").Index();
  r.Field("Scope", &AgentSession::Scope).Column("scope").Size(64).Default("''");
  r.Field("SystemInstruction", &AgentSession::SystemInstruction).Column("system_instruction").Type("TEXT");
  r.Field("Favorited", &AgentSession::Favorited).Column("favorited").Default("false");
  r.Field("HarnessBinding", &AgentSession::HarnessBinding).Column("harness_binding").Type("TEXT");
  r.Field("Status", &AgentSession::Status).Column("status").Size(32).Default("'idle'").Index();
  r.Field("LastSeq", &AgentSession::LastSeq).Column("last_seq").Default("0");
  r.Field("CreatedAt", &AgentSession::CreatedAt).Column("created_at");
  r.Field("UpdatedAt", &AgentSession::UpdatedAt).Column("updated_at");
  r.Field("DeletedAt", &AgentSession::DeletedAt).Column("deleted_at").Index().SoftDelete();
}

void AgentSessionEvent::Describe(rec::Record<AgentSessionEvent>& r) {
  r.Name("agents.AgentSessionEvent").Table("agent_session_events");
  r.Field("SessionID", &AgentSessionEvent::SessionID).Column("session_id").Size(64).PrimaryKey();
  r.Field("Seq", &AgentSessionEvent::Seq).Column("seq").PrimaryKey();
  r.Field("Type", &AgentSessionEvent::Type).Column("type").Size(64).Index();
  r.Field("Time", &AgentSessionEvent::Time).Column("time");
  r.Field("Data", &AgentSessionEvent::Data).Column("data");
}

void AgentKV::Describe(rec::Record<AgentKV>& r) {
  r.Name("agents.AgentKV").Table("agent_kv");
  r.Field("UserID", &AgentKV::UserID).Column("user_id").PrimaryKey();
  r.Field("Key", &AgentKV::Key).Column("key").Size(255).PrimaryKey();
  r.Field("Value", &AgentKV::Value).Column("value").Type("TEXT");
  r.Field("UpdatedAt", &AgentKV::UpdatedAt).Column("updated_at");
}

void AgentEventHTML::Describe(rec::Record<AgentEventHTML>& r) {
  r.Name("agents.AgentEventHTML").Table("agent_event_htmls");
  r.Field("SessionID", &AgentEventHTML::SessionID).Column("session_id").Size(64).PrimaryKey();
  r.Field("Seq", &AgentEventHTML::Seq).Column("seq").PrimaryKey();
  r.Field("HTML", &AgentEventHTML::HTML).Column("html").Type("TEXT");
  r.Field("Version", &AgentEventHTML::Version).Column("version").Size(64).Default("''");
  r.Field("CreatedAt", &AgentEventHTML::CreatedAt).Column("created_at");
}

void AgentFileChange::Describe(rec::Record<AgentFileChange>& r) {
  r.Name("agents.AgentFileChange").Table("agent_file_changes");
  r.Field("ID", &AgentFileChange::ID).Column("id").PrimaryKey().AutoIncrement();
  r.Field("SessionID", &AgentFileChange::SessionID)
      .Column("session_id")
      .Size(64)
      .Index("idx_agent_changes_session_seq");
  r.Field("Seq", &AgentFileChange::Seq).Column("seq").Index("idx_agent_changes_session_seq");
  r.Field("CallID", &AgentFileChange::CallID).Column("call_id").Size(64).Index();
  r.Field("WorkspaceID", &AgentFileChange::WorkspaceID).Column("workspace_id").Size(64).Default("''");
  r.Field("RootPath", &AgentFileChange::RootPath).Column("root_path").Size(1024).Default("''");
  r.Field("Tool", &AgentFileChange::Tool).Column("tool").Size(16);
  r.Field("Path", &AgentFileChange::Path).Column("path").Size(1024);
  r.Field("Op", &AgentFileChange::Op).Column("op").Size(16);
  r.Field("BeforeHash", &AgentFileChange::BeforeHash).Column("before_hash").Size(72).Default("''");
  r.Field("AfterHash", &AgentFileChange::AfterHash).Column("after_hash").Size(72).Default("''");
  r.Field("BeforeSize", &AgentFileChange::BeforeSize).Column("before_size");
  r.Field("AfterSize", &AgentFileChange::AfterSize).Column("after_size");
  r.Field("Reverted", &AgentFileChange::Reverted).Column("reverted").Default("false");
  r.Field("CreatedAt", &AgentFileChange::CreatedAt).Column("created_at");
}

void AgentChangeBlob::Describe(rec::Record<AgentChangeBlob>& r) {
  r.Name("agents.AgentChangeBlob").Table("agent_change_blobs");
  r.Field("Hash", &AgentChangeBlob::Hash).Column("hash").Size(72).PrimaryKey();
  r.Field("Size", &AgentChangeBlob::Size).Column("size");
  // Binary on both databases (SQLite keeps a bound blob as one).
  r.Field("Data", &AgentChangeBlob::Data).Column("data").Type("BYTEA");
}

void AgentDeferredMessage::Describe(rec::Record<AgentDeferredMessage>& r) {
  r.Name("agents.AgentDeferredMessage").Table("agent_deferred_messages");
  r.Field("ID", &AgentDeferredMessage::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("SessionID", &AgentDeferredMessage::SessionID).Json("sessionID").Column("session_id").Size(64).Index();
  r.Field("UserID", &AgentDeferredMessage::UserID).Json("userID").Column("user_id").Index();
  r.Field("TriggerSessionID", &AgentDeferredMessage::TriggerSessionID)
      .Json("triggerSessionID")
      .Column("trigger_session_id")
      .Size(64)
      .Index();
  r.Field("TriggerOn", &AgentDeferredMessage::TriggerOn).Json("triggerOn").Column("trigger_on").Size(16);
  r.Field("Text", &AgentDeferredMessage::Text).Json("text").Column("text").Type("TEXT");
  r.Field("ConnectionID", &AgentDeferredMessage::ConnectionID).Json("connectionID").Column("connection_id");
  r.Field("Model", &AgentDeferredMessage::Model).Json("model").Column("model").Size(128);
  r.Field("Thinking", &AgentDeferredMessage::Thinking).Json("thinking").Column("thinking").Size(16);
  r.Field("State", &AgentDeferredMessage::State).Json("state").Column("state").Size(16).Index();
  r.Field("CreatedAt", &AgentDeferredMessage::CreatedAt).Json("createdAt").Column("created_at");
  r.Field("UpdatedAt", &AgentDeferredMessage::UpdatedAt).Json("updatedAt").Column("updated_at");
}

Session ViewOf(const AgentSession& s) {
  return Session{.ID = s.ID,
                 .ProjectID = s.ProjectID,
                 .WorkspaceID = s.WorkspaceID,
                 .UserID = s.UserID,
                 .Title = s.Title,
                 .Model = s.Model,
                 .ConnectionID = s.ConnectionID,
                 .ThinkingLevel = s.ThinkingLevel,
                 .SkillID = s.SkillID,
                 .DelegationDepth = s.DelegationDepth,
                 .Status = s.Status,
                 .ParentSessionID = s.ParentSessionID,
                 .TriggerOn = s.TriggerOn,
                 .CreatedAt = s.CreatedAt,
                 .UpdatedAt = s.UpdatedAt,
                 .LastSeq = s.LastSeq};
}

void Session::Describe(rec::Record<Session>& r) {
  r.Name("agents.Session");
  r.Field("ID", &Session::ID).Json("ID");
  r.Field("ProjectID", &Session::ProjectID).Json("ProjectID");
  r.Field("WorkspaceID", &Session::WorkspaceID).Json("WorkspaceID");
  r.Field("UserID", &Session::UserID).Json("UserID");
  r.Field("Title", &Session::Title).Json("Title");
  r.Field("Model", &Session::Model).Json("Model");
  r.Field("ConnectionID", &Session::ConnectionID).Json("ConnectionID");
  r.Field("ThinkingLevel", &Session::ThinkingLevel).Json("ThinkingLevel");
  r.Field("SkillID", &Session::SkillID).Json("SkillID");
  r.Field("DelegationDepth", &Session::DelegationDepth).Json("DelegationDepth");
  r.Field("Status", &Session::Status).Json("Status");
  r.Field("ParentSessionID", &Session::ParentSessionID).Json("ParentSessionID");
  r.Field("TriggerOn", &Session::TriggerOn).Json("TriggerOn");
  r.Field("CreatedAt", &Session::CreatedAt).Json("CreatedAt");
  r.Field("UpdatedAt", &Session::UpdatedAt).Json("UpdatedAt");
  r.Field("LastSeq", &Session::LastSeq).Json("LastSeq");
}

json::Value ToJSON(const Session& s) {
  json::Value out = json::Value::object();
  out["ID"] = s.ID;
  out["ProjectID"] = s.ProjectID;
  out["WorkspaceID"] = s.WorkspaceID;
  out["UserID"] = s.UserID;
  out["Title"] = s.Title;
  out["Model"] = s.Model;
  out["ConnectionID"] = s.ConnectionID;
  out["ThinkingLevel"] = s.ThinkingLevel;
  out["SkillID"] = s.SkillID;
  out["DelegationDepth"] = s.DelegationDepth;
  out["Status"] = s.Status;
  out["ParentSessionID"] = s.ParentSessionID;
  out["TriggerOn"] = s.TriggerOn;
  out["CreatedAt"] = s.CreatedAt;
  out["UpdatedAt"] = s.UpdatedAt;
  out["LastSeq"] = s.LastSeq;
  return out;
}

namespace internal {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::Default().Now().time_since_epoch()).count();
}

int ListLimit(int limit) { return limit > 0 ? limit : 200; }

global::Result<agentcore::Event> EventFromRow(const std::vector<db::Value>& row) {
  agentcore::Event ev{.SessionID = row[0].Text(),
                      .Seq = row[1].Int(),
                      .Type = row[2].Text(),
                      .Time = row[3].Int(),
                      .Data = row[4].Text()};
  if (auto err = agentcore::Validate(ev)) return err;
  return ev;
}

global::Result<std::vector<agentcore::Event>> EventsFromRows(const db::Rows& rows) {
  std::vector<agentcore::Event> out;
  out.reserve(rows.size());
  for (const auto& row : rows.rows) {
    auto ev = EventFromRow(row);
    if (!ev.ok()) return ev.error();
    out.push_back(std::move(ev).value());
  }
  return out;
}

}  // namespace internal

using internal::NowMillis;

namespace {

constexpr std::string_view kEventColumns = R"(session_id, seq, "type", "time", data)";

// The event table is written by hand so that its payload is JSONB on
// PostgreSQL (which then refuses text that is not JSON) and JSON-typed on
// SQLite; the record adds the type index and any later column.
global::Error CreateEventsTable(const db::DB& h) {
  const bool pg = h.GetDialect() == db::Dialect::kPostgres;
  const std::string sql = std::string("CREATE TABLE IF NOT EXISTS agent_session_events (") +
                          (pg ? "session_id VARCHAR(64) NOT NULL, seq BIGINT NOT NULL, \"type\" VARCHAR(64), "
                                "\"time\" BIGINT, data JSONB, "
                              : "session_id TEXT NOT NULL, seq INTEGER NOT NULL, \"type\" TEXT, \"time\" INTEGER, "
                                "data JSON, ") +
                          "PRIMARY KEY (session_id, seq))";
  if (auto r = h.Exec(sql); !r.ok()) return r.error();
  // The newest event of one type in one session (compactions, the last
  // approval): without the type beside the session the planner, once it
  // has table statistics, walks the type's rows of every session instead.
  if (auto r = h.Exec("CREATE INDEX IF NOT EXISTS idx_agent_session_events_session_type_seq "
                      "ON agent_session_events (session_id, \"type\", seq)");
      !r.ok())
    return r.error();
  return db::Migrate(h, rec::Info<AgentSessionEvent>());
}

}  // namespace

Store::Store(db::DB h)
    : db_(std::move(h)), dialect_(db_ && db_.GetDialect() == db::Dialect::kPostgres ? "postgres" : "sqlite") {}

global::Error Store::Migrate() {
  auto tables = [&]() -> global::Error {
    if (auto err = db::Migrate(db_, rec::Info<AgentSession>())) return err;
    if (auto err = CreateEventsTable(db_)) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentKV>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentEventHTML>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentFileChange>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentChangeBlob>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentProject>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<AgentWorkspace>())) return err;
    // The tool kit's to-do rows go with their session on deletion.
    return db::Migrate(db_, rec::Info<tools::AgentTodo>());
  };
  if (auto err = tables()) return global::Errorf("migrate agents schema: %w", err);
  if (auto err = db::Migrate(db_, rec::Info<AgentDeferredMessage>()))
    return global::Errorf("migrate trigger schema: %w", err);
  if (auto r = db_.Exec("CREATE UNIQUE INDEX IF NOT EXISTS uq_agent_deferred_waiting ON agent_deferred_messages "
                        "(session_id) WHERE state = 'waiting'");
      !r.ok())
    Log().Warnf("deferred waiting index: %v", r.error());
  if (auto err = db::Migrate(db_, rec::Info<AgentSchedule>())) return global::Errorf("migrate schedules schema: %w", err);
  if (auto err = EnsureMachineTables()) return global::Errorf("migrate machines schema: %w", err);
  return InitSearch();
}

global::Result<std::unique_ptr<Store>> OpenStore(std::string_view app_id) {
  auto h = db::OpenAppStore(app_id, "agents", "agents.db");
  if (!h.ok()) return h.error();
  db::RegisterCallbacks(*h, "agents");
  auto st = std::make_unique<Store>(*h);
  if (auto err = st->Migrate()) return err;
  return st;
}

std::string NewSessionID() {
  std::array<std::uint8_t, 16> b{};
  if (!crypto::RandomBytes(b)) {
    Log().Errorf("%v", global::Errorf("generate session id: %w", global::Error::New("random source failed")));
    std::abort();
  }
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// ---- the event log ----

global::Error Store::Append(const context::Context& c, const std::string& session,
                            std::vector<agentcore::Event>& events) {
  if (events.empty()) return {};
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].SessionID != session)
      return global::Errorf("append: event %d carries session id %q, expected %q", i, events[i].SessionID, session);
  return db_.WithContext(c).Transaction([&](const db::DB& tx) { return AppendTx(tx, session, events); });
}

global::Error Store::AppendTx(const db::DB& tx, const std::string& session, std::vector<agentcore::Event>& events) {
  if (events.empty()) return {};
  if (tx.GetDialect() == db::Dialect::kPostgres) {
    // Orders concurrent batches of this session; a session without a row
    // has nothing to lock, and the primary key guards it instead.
    auto lock = tx.Query("SELECT id FROM agent_sessions WHERE id = ? AND deleted_at IS NULL FOR UPDATE", {session});
    if (!lock.ok()) return global::Errorf("lock session for append: %w", lock.error());
  }
  auto last = tx.Query("SELECT COALESCE(MAX(seq), 0) FROM agent_session_events WHERE session_id = ?", {session});
  if (!last.ok()) return global::Errorf("read last seq: %w", last.error());
  const std::int64_t base = last->empty() ? 0 : last->rows[0][0].Int();
  const std::int64_t now = NowMillis();
  // Checked and numbered first, then written with one multi-row INSERT per
  // chunk: a batch of streamed chunks costs one statement, not one each.
  std::vector<std::string> data(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    agentcore::Event& ev = events[i];
    if (auto err = agentcore::Validate(ev)) return err;
    const std::int64_t seq = base + static_cast<std::int64_t>(i) + 1;
    if (ev.Seq != 0 && ev.Seq != seq) return global::Errorf("seq gap: got %d, expected %d for %s", ev.Seq, seq, ev.Type);
    // Invalid UTF-8 (a tool's raw output, say) would make PostgreSQL refuse
    // the JSON and lose the event: it is replaced before the write.
    data[i] = json::ValidUTF8(ev.Data);
  }
  constexpr std::size_t kChunk = 100;
  for (std::size_t from = 0; from < events.size(); from += kChunk) {
    const std::size_t to = std::min(events.size(), from + kChunk);
    std::string sql = std::string("INSERT INTO agent_session_events (") + std::string(kEventColumns) + ") VALUES ";
    db::Args args;
    args.reserve((to - from) * 5);
    for (std::size_t i = from; i < to; ++i) {
      sql += i == from ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      args.emplace_back(session);
      args.emplace_back(base + static_cast<std::int64_t>(i) + 1);
      args.emplace_back(events[i].Type);
      args.emplace_back(events[i].Time == 0 ? now : events[i].Time);
      args.emplace_back(data[i]);
    }
    if (auto r = tx.Exec(sql, args); !r.ok())
      return global::Errorf("append %s @%d: %w", events[from].Type, base + static_cast<std::int64_t>(from) + 1,
                            r.error());
    for (std::size_t i = from; i < to; ++i) {
      agentcore::Event& ev = events[i];
      ev.Seq = base + static_cast<std::int64_t>(i) + 1;
      if (ev.Time == 0) ev.Time = now;
      ev.Data = std::move(data[i]);
      std::string_view role;
      if (ev.Type == agentcore::kUserMessage) role = "user";
      if (ev.Type == agentcore::kAssistantMessage) role = "assistant";
      if (!role.empty())
        if (auto err = IndexSearchDoc(tx, session, role, ev)) return err;
    }
  }
  return MaintainProjection(tx, session, events.back().Seq, now);
}

global::Error Store::MaintainProjection(const db::DB& tx, const std::string& session, std::int64_t last_seq,
                                        std::int64_t now) const {
  auto n = tx.Exec("UPDATE agent_sessions SET last_seq = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                   {last_seq, now, session});
  if (!n.ok()) return global::Errorf("update session projection: %w", n.error());
  if (*n > 0) return {};
  auto row = tx.Query("SELECT deleted_at FROM agent_sessions WHERE id = ?", {session});
  if (!row.ok()) return global::Errorf("update session projection: %w", row.error());
  if (!row->empty() && !row->rows[0][0].IsNull())
    return global::Errorf("append to deleted session %s: %w", session, ErrSessionDeleted);
  AgentSession s;
  s.ID = session;
  s.LastSeq = last_seq;
  s.CreatedAt = s.UpdatedAt = now;
  if (auto err = tx.Insert(s)) return global::Errorf("create session projection: %w", err);
  return {};
}

global::Result<std::vector<agentcore::Event>> Store::ReadBySession(const context::Context& c,
                                                                   const std::string& session, std::int64_t after,
                                                                   int limit) const {
  // Read straight into records, whose texts then move into the events.
  auto rows = db_.WithContext(c).Find<AgentSessionEvent>("session_id = ? AND seq > ?", {session, after},
                                                         {.order = "\"seq\"", .limit = limit > 0 ? limit : 0});
  if (!rows.ok()) return rows.error();
  std::vector<agentcore::Event> out;
  out.reserve(rows->size());
  for (AgentSessionEvent& r : *rows) {
    agentcore::Event ev{.SessionID = std::move(r.SessionID),
                        .Seq = r.Seq,
                        .Type = std::move(r.Type),
                        .Time = r.Time,
                        .Data = std::move(r.Data)};
    if (auto err = agentcore::Validate(ev)) return err;
    out.push_back(std::move(ev));
  }
  return out;
}

global::Result<std::optional<agentcore::Event>> Store::LastEventOfType(const context::Context& c,
                                                                       const std::string& session,
                                                                       std::string_view type) const {
  auto rows = db_.WithContext(c).Query(std::string("SELECT ") + std::string(kEventColumns) +
                                           " FROM agent_session_events WHERE session_id = ? AND \"type\" = ? "
                                           "ORDER BY seq DESC LIMIT 1",
                                       {session, type});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<agentcore::Event>();
  auto ev = internal::EventFromRow(rows->rows[0]);
  if (!ev.ok()) return ev.error();
  return std::optional<agentcore::Event>(std::move(ev).value());
}

global::Result<std::map<std::string, std::int64_t>> Store::EventTypeHistogram(const context::Context& c,
                                                                              const std::string& session) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT \"type\", COUNT(*) AS count FROM agent_session_events WHERE session_id = ? GROUP BY \"type\"",
      {session});
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::int64_t> out;
  for (const auto& r : rows->rows) out[r[0].Text()] = r[1].Int();
  return out;
}

global::Result<std::int64_t> Store::CompactionCount(const context::Context& c, const std::string& session) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT COUNT(*) FROM agent_session_events WHERE session_id = ? AND \"type\" = ?",
      {session, agentcore::kCompactionEnd});
  if (!rows.ok()) return rows.error();
  return rows->empty() ? 0 : rows->rows[0][0].Int();
}

global::Error Store::Scan(const context::Context& c,
                          const std::function<global::Error(const agentcore::Event&)>& fn) const {
  const db::DB h = db_.WithContext(c);
  const std::string sql = std::string("SELECT ") + std::string(kEventColumns) +
                          " FROM agent_session_events WHERE \"time\" > ? OR (\"time\" = ? AND session_id > ?) OR "
                          "(\"time\" = ? AND session_id = ? AND seq > ?) ORDER BY \"time\", session_id, seq "
                          "LIMIT 1000";
  std::int64_t time = 0, seq = 0;
  std::string session;
  for (;;) {
    auto rows = h.Query(sql, {time, time, session, time, session, seq});
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return {};
    for (const auto& row : rows->rows) {
      auto ev = internal::EventFromRow(row);
      if (!ev.ok()) return ev.error();
      if (auto err = fn(*ev)) return err;
      time = ev->Time;
      session = ev->SessionID;
      seq = ev->Seq;
    }
  }
}

// ---- sessions ----

global::Error Store::CreateSession(const context::Context& c, Session& s) {
  if (s.ID.empty()) s.ID = NewSessionID();
  if (s.Status.empty()) s.Status = std::string(kStatusIdle);
  s.CreatedAt = s.UpdatedAt = NowMillis();
  AgentSession row;
  row.ID = s.ID;
  row.ProjectID = s.ProjectID;
  row.WorkspaceID = s.WorkspaceID;
  row.UserID = s.UserID;
  row.Title = s.Title;
  row.Model = s.Model;
  row.ThinkingLevel = s.ThinkingLevel;
  row.ConnectionID = s.ConnectionID;
  row.SkillID = s.SkillID;
  row.DelegationDepth = s.DelegationDepth;
  row.ParentSessionID = s.ParentSessionID;
  row.TriggerOn = s.TriggerOn;
  row.Status = s.Status;
  row.LastSeq = s.LastSeq;
  row.CreatedAt = s.CreatedAt;
  row.UpdatedAt = s.UpdatedAt;
  if (auto err = db_.WithContext(c).Insert(row)) return err;
  s = ViewOf(row);
  return {};
}

namespace {

global::Result<std::vector<Session>> Views(global::Result<std::vector<AgentSession>> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Session> out;
  out.reserve(rows->size());
  for (const AgentSession& r : *rows) out.push_back(ViewOf(r));
  return out;
}

}  // namespace

global::Result<std::vector<Session>> Store::ListSessions(const context::Context& c, std::uint64_t user, int limit,
                                                         const std::string& project,
                                                         const std::string& workspace) const {
  std::string where = "user_id = ? AND kind <> 'chat' AND deleted_at IS NULL";
  db::Args args = {user};
  if (!project.empty()) {
    where += " AND project_id = ?";
    args.emplace_back(project);
  }
  if (!workspace.empty()) {
    where += " AND workspace_id = ?";
    args.emplace_back(workspace);
  }
  return Views(db_.WithContext(c).Find<AgentSession>(
      where, args, {.order = "\"updated_at\" DESC", .limit = internal::ListLimit(limit)}));
}

global::Result<std::vector<Session>> Store::ProjectSessions(const context::Context& c, std::uint64_t user,
                                                            const std::string& project, int limit) const {
  if (project.empty()) return std::vector<Session>{};
  return Views(db_.WithContext(c).Find<AgentSession>(
      "user_id = ? AND project_id = ? AND kind <> 'chat' AND deleted_at IS NULL", {user, project},
      {.order = "\"updated_at\" DESC", .limit = internal::ListLimit(limit)}));
}

global::Result<AgentSession> Store::GetSessionRow(const context::Context& c, std::uint64_t user,
                                                  const std::string& id) const {
  return db_.WithContext(c).First<AgentSession>("id = ? AND user_id = ? AND deleted_at IS NULL", {id, user});
}

global::Result<Session> Store::GetSession(const context::Context& c, std::uint64_t user,
                                          const std::string& id) const {
  auto row = GetSessionRow(c, user, id);
  if (!row.ok()) return row.error();
  return ViewOf(*row);
}

global::Result<std::vector<AgentSession>> Store::ListChatSessions(const context::Context& c, std::uint64_t user,
                                                                  const std::string& scope, int limit) const {
  std::string where = "user_id = ? AND kind = 'chat' AND deleted_at IS NULL";
  db::Args args = {user};
  if (!scope.empty()) {
    where += " AND (scope = ? OR scope LIKE ?" + std::string(db::kLikeEscape) + ")";
    args.emplace_back(scope);
    args.emplace_back(db::LikePrefix(scope + ":"));
  }
  return db_.WithContext(c).Find<AgentSession>(where, args,
                                               {.order = "\"updated_at\" DESC", .limit = internal::ListLimit(limit)});
}

global::Result<AgentSession> Store::CreateChatSession(const context::Context& c, std::uint64_t user,
                                                      const std::string& scope, const std::string& title,
                                                      const std::string& model, const std::string& instruction,
                                                      std::uint64_t connection, bool favorite,
                                                      std::int64_t created_at, std::int64_t updated_at) {
  const std::int64_t now = NowMillis();
  AgentSession row;
  row.ID = NewSessionID();
  row.UserID = user;
  row.Kind = std::string(kKindChat);
  row.Scope = scope;
  row.Title = title;
  row.Model = model;
  row.SystemInstruction = instruction;
  row.ConnectionID = connection;
  row.Favorited = favorite;
  row.CreatedAt = created_at >= 1 ? created_at : now;
  row.UpdatedAt = updated_at >= 1 ? updated_at : now;
  if (auto err = db_.WithContext(c).Insert(row)) return err;
  return row;
}

global::Error Store::SetSessionChatFields(const context::Context& c, std::uint64_t user, const std::string& id,
                                          const ChatFields& f) {
  // Only these fixed column names ever reach the statement.
  std::string sets;
  db::Args args;
  auto set = [&](std::string_view column, db::Value v) {
    sets += std::string(column) + " = ?, ";
    args.push_back(std::move(v));
  };
  if (f.Favorited) set("favorited", *f.Favorited);
  if (f.ConnectionID) set("connection_id", *f.ConnectionID);
  if (f.Model) {
    if (auto err = db::CheckFits<AgentSession>("Model", *f.Model)) return err;
    set("model", *f.Model);
  }
  if (f.SystemInstruction) set("system_instruction", *f.SystemInstruction);
  set("updated_at", NowMillis());
  sets.resize(sets.size() - 2);
  args.emplace_back(id);
  args.emplace_back(user);
  auto n = db_.WithContext(c).Exec("UPDATE agent_sessions SET " + sets +
                                       " WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
                                   args);
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("session %s: %w", id, global::errs::kNotFound);
  return {};
}

}  // namespace agents
