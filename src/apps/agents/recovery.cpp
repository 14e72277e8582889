// Closing the logs of runs that a stopped server left open: answers for
// tool calls and approvals that never got one, a closing "turn/end", and
// the status "interrupted". On PostgreSQL one server of those sharing the
// database sweeps, the one holding the recovery lock.

#include "apps/agents/recovery.hpp"

#include <algorithm>
#include <map>

#include "apps/agents/internal/log.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::string_view kLockKey = "hashtext('brimel_agents_recovery')";

std::string Encode(const json::Value& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// The string member of an event's data, or empty when it does not decode.
std::string Member(const agentcore::Event& ev, const char* key) {
  auto data = json::Parse(ev.Data);
  if (!data.ok() || !data->is_object()) return {};
  return json::StringOr(*data, key);
}

}  // namespace

global::Result<std::vector<agentcore::Event>> DeadRunEvents(const Store& st, const context::Context& c,
                                                            const std::string& session) {
  auto log = st.ReadBySession(c, session, 0, 0);
  if (!log.ok()) return log.error();
  std::vector<std::string> calls, prompts;
  std::map<std::string, std::string> names;
  std::map<std::string, bool> answered, decided;
  for (const agentcore::Event& ev : *log) {
    if (ev.Type == agentcore::kToolCall) {
      const std::string id = Member(ev, "callID");
      if (id.empty()) continue;
      if (!names.contains(id)) calls.push_back(id);
      names[id] = Member(ev, "name");
    } else if (ev.Type == agentcore::kToolResult) {
      answered[Member(ev, "callID")] = true;
    } else if (ev.Type == agentcore::kApprovalAsked) {
      const std::string id = Member(ev, "confirmID");
      if (id.empty()) continue;
      if (std::find(prompts.begin(), prompts.end(), id) == prompts.end()) prompts.push_back(id);
    } else if (ev.Type == agentcore::kApprovalDecided) {
      decided[Member(ev, "confirmID")] = true;
    }
  }
  std::vector<agentcore::Event> out;
  for (const std::string& id : calls) {
    if (answered[id]) continue;
    out.push_back({.SessionID = session,
                   .Type = std::string(agentcore::kToolResult),
                   .Data = Encode(json::Value{{"callID", id},
                                              {"isError", true},
                                              {"name", names[id]},
                                              {"text", "run interrupted before this tool call completed"}})});
  }
  for (const std::string& id : prompts) {
    if (decided[id]) continue;
    out.push_back({.SessionID = session,
                   .Type = std::string(agentcore::kApprovalDecided),
                   .Data = Encode(json::Value{{"confirmID", id}, {"decision", "cancelled"}})});
  }
  return out;
}

bool WithRecoveryLock(const Store& st, const std::function<void()>& sweep) {
  bool ran = false, entered = false;
  // One connection holds the session-level lock for the whole sweep; the
  // sweep's own statements run on others. The connection's session is
  // cleaned when it goes back, so a failed unlock leaves no lock behind.
  auto err = st.DB().RolledBack([&](const db::DB& conn) -> global::Error {
    entered = true;
    auto got = conn.Query("SELECT pg_try_advisory_lock(" + std::string(kLockKey) + ")");
    if (!got.ok()) {
      Log().Errorf("recovery: advisory lock: %v", got.error());
      return {};
    }
    if (got->empty() || !got->rows[0][0].Bool()) {
      Log().Warnf("recovery: another instance holds the recovery lock — skipping sweep");
      return {};
    }
    ran = true;
    sweep();
    if (auto r = conn.Query("SELECT pg_advisory_unlock(" + std::string(kLockKey) + ")"); !r.ok())
      Log().Errorf("recovery: advisory unlock: %v", r.error());
    return {};
  });
  if (err) {
    if (entered)
      Log().Errorf("recovery: release conn: %v", err);
    else
      Log().Errorf("recovery: acquire conn: %v", err);
  }
  return ran;
}

void RecoverInterruptedRuns(Store& st) {
  const context::Context c;
  auto sweep = [&] {
    auto rows = st.DB().Find<AgentSession>("status IN ('running', 'needs-answer') AND deleted_at IS NULL");
    if (!rows.ok()) {
      Log().Errorf("recovery scan: %v", rows.error());
      return;
    }
    for (const AgentSession& s : *rows) {
      auto events = DeadRunEvents(st, c, s.ID);
      if (!events.ok()) {
        Log().Errorf("recovery inspect %s: %v", s.ID, events.error());
        continue;
      }
      const std::size_t dead = events->size();
      auto end = st.LastEventOfType(c, s.ID, agentcore::kTurnEnd);
      if (!end.ok()) {
        Log().Errorf("recovery inspect %s: %v", s.ID, end.error());
        continue;
      }
      if (!end->has_value() || (*end)->Seq != s.LastSeq)
        events->push_back({.SessionID = s.ID,
                           .Type = std::string(agentcore::kTurnEnd),
                           .Data = Encode(json::Value{{"reason", "interrupted"}})});
      if (!events->empty())
        if (auto err = st.Append(c, s.ID, *events)) {
          Log().Errorf("recovery close %s: %v", s.ID, err);
          continue;
        }
      if (auto err = st.SessionStatus(c, s.ID, kStatusInterrupted)) {
        Log().Errorf("recovery status %s: %v", s.ID, err);
        continue;
      }
      if (dead > 0)
        Log().Infof("recovered session %s: settled %d dead tool call(s)/approval(s)", s.ID, dead);
      else
        Log().Infof("recovered session %s as interrupted", s.ID);
    }
  };
  if (st.Dialect() == "postgres")
    WithRecoveryLock(st, sweep);
  else
    sweep();
}

std::string HeaderReason(const Store& st, const context::Context& c, const std::string& session) {
  auto hist = st.EventTypeHistogram(c, session);
  if (!hist.ok()) return "initial";
  if (hist->contains(std::string(agentcore::kTurnEnd)) || hist->contains(std::string(agentcore::kAssistantMessage)))
    return "resume";
  return "initial";
}

}  // namespace agents
