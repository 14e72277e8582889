// The one pass from a chat session's events to its chat messages.

#include "apps/agents/chat_projection.hpp"

#include <ctime>
#include <map>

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
    auto parsed = json::Parse(ev.Data);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const json::Value& d = *parsed;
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
      calls[Str(d, "callID")] = {Str(d, "name"), Str(d, "args"), ev.Time};
    } else if (type == agentcore::kToolResult) {
      Call call{Str(d, "name"), "", ev.Time};
      if (auto it = calls.find(Str(d, "callID")); it != calls.end()) call = it->second;
      const std::string text = Str(d, "text");
      const json::Value* is_error = Member(d, "isError");
      aichat::ToolUseEvent rec{.Name = call.name,
                               .Label = call.name,
                               .State = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()
                                            ? "error"
                                            : "done",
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
      const json::Value* op = Member(d, "surfaceOp");
      const json::Value* range = op != nullptr && op->is_object() ? Member(*op, "replace") : nullptr;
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
      m.Content = Str(d, "text");
      out.push_back(std::move(m));
    } else if (type == agentcore::kApprovalAsked) {
      const std::string id = Str(d, "confirmID");
      CompatMessage m = base("", aichat::kMessageTypeToolConfirm);
      m.State = gate != nullptr && gate->Pending(id) ? "pending" : "expired";
      m.Meta.emplace();
      m.Meta->ConfirmID = id;
      m.Meta->Title = Str(d, "title");
      if (const json::Value* fs = Member(d, "fields"); fs != nullptr && fs->is_array()) {
        for (const json::Value& f : *fs) {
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
      if (auto it = cards.find(Str(d, "confirmID")); it != cards.end())
        out[it->second].State = Str(d, "decision") == agentcore::kAllowedOnce ? "confirmed" : "rejected";
    } else {  // assistant/message
      CompatMessage m = base("assistant", "message");
      m.Content = Str(d, "text");
      m.Reasoning = Str(d, "reasoning");
      if (const json::Value* u = Member(d, "usage"); u != nullptr && u->is_object())
        m.UsageInfo = aichat::Usage{.InputTokens = Int(*u, "inputTokens"), .OutputTokens = Int(*u, "outputTokens")};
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
