#include "apps/chat/collab_gates.hpp"

#include <algorithm>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"

namespace chat {
namespace {

std::vector<std::string> Texts(const json::Value& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const json::Value& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : "");
  return out;
}

bool Listed(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool CollabFrozen(const json::Value& collab, global::Time now) {
  if (!collab.is_object()) return false;
  auto f = collab.find("frozen");
  if (f == collab.end() || !f->is_boolean() || !f->get<bool>()) return false;
  auto u = collab.find("frozenUntil");
  const std::int64_t until = u != collab.end() && u->is_number_integer() ? u->get<std::int64_t>() : 0;
  if (until == 0) return true;
  return now.UnixMilli() < until;
}

std::vector<std::string> WhiteboardRecordTypes(const json::Value& records) {
  std::vector<std::string> out;
  if (!records.is_array()) return out;
  for (const json::Value& r : records) {
    auto t = r.is_object() ? r.find("type") : r.end();
    out.push_back(r.is_object() && t != r.end() && t->is_string() ? t->get<std::string>() : "");
  }
  return out;
}

bool MemberHoldsAnyRole(const db::DB& h, const std::string& server, const std::string& pubkey,
                        const std::vector<std::string>& roles) {
  if (roles.empty()) return false;
  auto rows = h.Query(
      "SELECT chat_member_roles.id FROM chat_member_roles LEFT JOIN chat_members ON chat_members.id = "
      "chat_member_roles.member_id WHERE chat_member_roles.server_id = ? AND chat_members.server_id = ? AND "
      "chat_members.pubkey = ? AND chat_members.removed_at IS NULL AND chat_member_roles.role_id IN (?) LIMIT 1",
      {server, server, pubkey, db::Value(roles)});
  if (!rows.ok()) {
    internal::Log().Errorf("role check of %s on %s: %v", pubkey, server, rows.error());
    return false;
  }
  return !rows->rows.empty();
}

std::string CollabOpDeny(const db::DB& h, const std::string& server, const std::string& channel,
                         const std::string& sender, std::string_view kind, std::string_view op_body,
                         global::Time now) {
  const bool chart = kind == "chart-op";
  if (!chart && kind != "whiteboard-op") return "";
  const std::string prefix = chart ? "chart_" : "wb_";
  const std::string invalid = prefix + "target_invalid";
  auto op = json::Parse(op_body);
  if (!op.ok() || !op->is_object()) return invalid;
  auto ts = op->find("targetSeq");
  if (ts == op->end() || !ts->is_number_integer()) return invalid;
  auto target = h.Find<ChatMessage>(
      "server_id = ? AND channel_id = ? AND COALESCE(host_seq, seq) = ? AND deleted_at IS NULL",
      {server, channel, ts->get<std::int64_t>()}, {.order = "id ASC", .limit = 1});
  if (!target.ok() || target->empty()) return invalid;
  const ChatMessage& doc = target->front();
  if (doc.Kind != (chart ? "chart" : "whiteboard")) return invalid;
  auto body = json::Parse(doc.Body);
  if (!body.ok() || !body->is_object()) return invalid;
  const json::Value collab = body->contains("collab") ? (*body)["collab"] : json::Value::object();
  if (CollabFrozen(collab, now)) return prefix + "frozen";
  if (doc.SenderPubkey == sender) return "";
  if (!collab.is_object() || collab.value("mode", "") != "open") return prefix + "collab_closed";
  if (auto roles = Texts(collab, "roles"); !roles.empty() && !MemberHoldsAnyRole(h, server, sender, roles)) {
    return prefix + "collab_closed";
  }
  const std::vector<std::string> tools = Texts(collab, "tools");
  if (tools.empty()) return "";
  if (chart) {
    std::string tool;
    if (auto o = op->find("op"); o != op->end() && o->is_object()) {
      if (auto d = o->find("drawing"); d != o->end() && d->is_object()) {
        if (auto t = d->find("tool"); t != d->end() && t->is_string()) tool = t->get<std::string>();
      }
    }
    return Listed(tools, tool) ? "" : prefix + "tool_not_allowed";
  }
  const json::Value records = op->contains("records") ? (*op)["records"] : json::Value::array();
  for (const std::string& type : WhiteboardRecordTypes(records)) {
    if (!Listed(tools, type)) return prefix + "tool_not_allowed";
  }
  return "";
}

}  // namespace chat
