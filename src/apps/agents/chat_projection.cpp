// The one pass from a chat session's events to its chat messages.

#include "apps/agents/chat_projection.hpp"

#include <ctime>
#include <map>
#include <utility>

#include "global/json_valid.hpp"

#include "apps/agents/chat_session.hpp"

namespace agents {

namespace {

struct Call {
  std::string name;
  std::string args;
  std::int64_t time = 0;
};

const json::Value* Member(const json::Value& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

std::string Str(const json::Value& d, const char* key) {
  const json::Value* v = Member(d, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t Int(const json::Value& d, const char* key) {
  const json::Value* v = Member(d, key);
  if (v == nullptr || !v->is_number()) return 0;
  return v->is_number_float() ? static_cast<std::int64_t>(v->get<double>()) : v->get<std::int64_t>();
}

// The members of one event's data that the projection reads, as written
// (values without their surrounding white space); empty when absent.
struct Members {
  std::string_view text, reasoning, usage, surfaceOp, callID, name, args, isError, confirmID, title, fields, decision;
};

// One pass over the data that checks it and keeps the wanted members;
// false for data that is not a JSON object.
bool ReadMembers(std::string_view data, Members& m) {
  static constexpr std::pair<std::string_view, std::string_view Members::*> kWanted[] = {
      {"\"text\"", &Members::text},         {"\"reasoning\"", &Members::reasoning}, {"\"usage\"", &Members::usage},
      {"\"surfaceOp\"", &Members::surfaceOp}, {"\"callID\"", &Members::callID},       {"\"name\"", &Members::name},
      {"\"args\"", &Members::args},         {"\"isError\"", &Members::isError},     {"\"confirmID\"", &Members::confirmID},
      {"\"title\"", &Members::title},       {"\"fields\"", &Members::fields},       {"\"decision\"", &Members::decision},
  };
  return json::ValidObject(data, [&](std::string_view name, std::string_view value) {
    for (const auto& [key, member] : kWanted)
      if (name == key) m.*member = value;
  });
}

// A string member's text; empty for anything else. Texts without escapes
// are copied as they are.
std::string Text(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return "";
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto v = json::Parse(raw);
  return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
}

// A nested member parsed on its own; null when absent.
json::Value Nested(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = json::Parse(raw);
  return v.ok() ? *v : json::Value(nullptr);
}

bool IsCard(const CompatMessage& m) { return m.Type == aichat::kMessageTypeToolConfirm && m.Meta.has_value(); }

}  // namespace

std::string RFC3339Millis(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::vector<CompatMessage> ProjectChatMessages(const std::string& session, const std::vector<agentcore::Event>& events,
                                               const agentcore::ConfirmationGate* gate) {
  std::vector<CompatMessage> out;
  std::map<std::string, Call> calls;
  std::map<std::string, std::size_t> cards;
  const auto rebuild_cards = [&] {
    cards.clear();
    for (std::size_t i = 0; i < out.size(); ++i)
      if (IsCard(out[i])) cards[out[i].Meta->ConfirmID] = i;
  };
  for (const agentcore::Event& ev : events) {
    const std::string& type = ev.Type;
    if (type != agentcore::kToolCall && type != agentcore::kToolResult && type != agentcore::kUserMessage &&
        type != agentcore::kApprovalAsked && type != agentcore::kApprovalDecided &&
        type != agentcore::kAssistantMessage)
      continue;
    Members d;
    if (!ReadMembers(ev.Data, d)) continue;
    const auto base = [&](std::string role, std::string msg_type) {
      CompatMessage m;
      m.ID = static_cast<std::uint64_t>(ev.Seq);
      m.ConversationID = session;
      m.Role = std::move(role);
      m.Type = std::move(msg_type);
      m.CreatedAt = ev.Time;
      return m;
    };
    if (type == agentcore::kToolCall) {
      calls[Text(d.callID)] = {Text(d.name), Text(d.args), ev.Time};
    } else if (type == agentcore::kToolResult) {
      Call call{Text(d.name), "", ev.Time};
      if (auto it = calls.find(Text(d.callID)); it != calls.end()) call = it->second;
      const std::string text = Text(d.text);
      aichat::ToolUseEvent rec{.Name = call.name,
                               .Label = call.name,
                               .State = d.isError == "true" ? "error" : "done",
                               .Input = CutWithEllipsis(call.args, kChatToolTextMax),
                               .Output = CutWithEllipsis(text, kChatToolTextMax),
                               .Detail = text};
      if (!out.empty() && out.back().Role == "assistant") {
        if (!out.back().Meta) out.back().Meta.emplace();
        out.back().Meta->ToolEvents.push_back(std::move(rec));
      } else {
        CompatMessage m = base("assistant", "message");
        m.CreatedAt = call.time;
        m.Meta.emplace();
        m.Meta->ToolEvents.push_back(std::move(rec));
        out.push_back(std::move(m));
      }
    } else if (type == agentcore::kUserMessage) {
      const json::Value op = Nested(d.surfaceOp);
      const json::Value* range = op.is_object() ? Member(op, "replace") : nullptr;
      if (range != nullptr && range->is_object()) {
        const std::int64_t start = Int(*range, "start"), end = Int(*range, "end");
        std::vector<CompatMessage> kept;
        kept.reserve(out.size());
        for (auto& m : out) {
          const auto id = static_cast<std::int64_t>(m.ID);
          if (id < start || id > end) kept.push_back(std::move(m));
        }
        out = std::move(kept);
        rebuild_cards();
        continue;
      }
      CompatMessage m = base("user", "message");
      m.Content = Text(d.text);
      out.push_back(std::move(m));
    } else if (type == agentcore::kApprovalAsked) {
      const std::string id = Text(d.confirmID);
      CompatMessage m = base("", aichat::kMessageTypeToolConfirm);
      m.State = gate != nullptr && gate->Pending(id) ? "pending" : "expired";
      m.Meta.emplace();
      m.Meta->ConfirmID = id;
      m.Meta->Title = Text(d.title);
      if (const json::Value fs = Nested(d.fields); fs.is_array()) {
        for (const json::Value& f : fs) {
          if (!f.is_object()) continue;
          const json::Value* code = Member(f, "code");
          m.Meta->Fields.push_back({.Label = Str(f, "label"),
                                    .Value = Str(f, "value"),
                                    .Code = code != nullptr && code->is_boolean() && code->get<bool>()});
        }
      }
      cards[id] = out.size();
      out.push_back(std::move(m));
    } else if (type == agentcore::kApprovalDecided) {
      // A card nobody answered before its run ended (a stop, a restart's
      // recovery) expired; it was not rejected.
      if (auto it = cards.find(Text(d.confirmID)); it != cards.end()) {
        const std::string decision = Text(d.decision);
        out[it->second].State = decision == agentcore::kAllowedOnce ? "confirmed"
                                : decision == agentcore::kCancelled ? "expired"
                                                                    : "rejected";
      }
    } else {  // assistant/message
      CompatMessage m = base("assistant", "message");
      m.Content = Text(d.text);
      m.Reasoning = Text(d.reasoning);
      if (const json::Value u = Nested(d.usage); u.is_object())
        m.UsageInfo = aichat::Usage{.InputTokens = Int(u, "inputTokens"), .OutputTokens = Int(u, "outputTokens")};
      out.push_back(std::move(m));
    }
  }
  for (auto& m : out) m.CreatedAtText = RFC3339Millis(m.CreatedAt);
  return out;
}

void CompatMessage::Describe(rec::Record<CompatMessage>& r) {
  r.Name("agents.compatMessage");
  r.Field("ID", &CompatMessage::ID).Json("id");
  r.Field("ConversationID", &CompatMessage::ConversationID).Json("conversationID");
  r.Field("Role", &CompatMessage::Role).Json("role");
  r.Field("Type", &CompatMessage::Type).Json("type");
  r.Field("Content", &CompatMessage::Content).Json("content");
  r.Field("Reasoning", &CompatMessage::Reasoning).Json("reasoning");
  r.Field("ReasoningDuration", &CompatMessage::ReasoningDuration).Json("reasoningDuration");
  r.Field("State", &CompatMessage::State).Json("state").OmitEmpty();
  r.Field("Meta", &CompatMessage::Meta).Json("meta").OmitEmpty();
  r.Field("UsageInfo", &CompatMessage::UsageInfo).Json("usage").OmitEmpty();
  r.Field("CreatedAt", &CompatMessage::CreatedAt).NoJson();
  r.Field("CreatedAtText", &CompatMessage::CreatedAtText).Json("createdAt");
}

std::string RenderJSON(const std::vector<CompatMessage>& list) {
  std::string out;
  rec::AppendJSON(out, list);
  return out;
}

json::Value ToJSON(const std::vector<CompatMessage>& list) {
  auto v = json::Parse(RenderJSON(list));
  return v.ok() ? *v : json::Value::array();
}

}  // namespace agents
