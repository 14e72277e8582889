// A task's binding to an outside agent's session, and the recap of its
// history for a fresh one.

#include "apps/agents/harness_binding.hpp"

#include <map>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/store.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

HarnessBinding ReadHarnessBinding(const context::Context& c, const Store& store, const std::string& task) {
  auto rows = store.DB().WithContext(c).Query("SELECT harness_binding FROM agent_sessions WHERE id = ?", {task});
  if (!rows.ok()) {
    Log().Warnf("reading the harness binding of %s failed: %v", task, rows.error());
    return {};
  }
  if (rows->empty() || rows->rows[0][0].Text().empty()) return {};
  auto v = json::Parse(rows->rows[0][0].Text());
  if (!v.ok() || !v->is_object()) return {};
  HarnessBinding b;
  if (auto it = v->find("conn"); it != v->end()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return {};
    b.Conn = it->get<std::uint64_t>();
  }
  if (auto it = v->find("id"); it != v->end()) {
    if (!it->is_string()) return {};
    b.ID = it->get<std::string>();
  }
  if (auto it = v->find("seq"); it != v->end()) {
    if (!it->is_number_integer()) return {};
    b.Seq = it->get<std::int64_t>();
  }
  return b;
}

global::Error WriteHarnessBinding(const context::Context& c, const Store& store, const std::string& task,
                                  const HarnessBinding& b) {
  // Keys in this order, whatever the JSON value's own order.
  const std::string text = global::Sprintf(R"({"conn":%d,"id":%s,"seq":%d})", b.Conn, json::Dump(json::Value(b.ID)),
                                           b.Seq);
  auto r = store.DB().WithContext(c).Exec("UPDATE agent_sessions SET harness_binding = ? WHERE id = ?", {text, task});
  return r.ok() ? global::Error() : r.error();
}

bool BindingUsable(const HarnessBinding& b, std::uint64_t conn, std::int64_t user_seq) {
  return !b.ID.empty() && b.Conn == conn && b.Seq < user_seq;
}

int LastUserMessage(const std::vector<agentcore::Message>& msgs) {
  for (int i = static_cast<int>(msgs.size()) - 1; i >= 0; --i) {
    const auto& m = msgs[static_cast<std::size_t>(i)];
    if (m.Role == "user" && (!internal::Blank(m.Text) || !m.Images.empty())) return i;
  }
  return -1;
}

std::string ClipText(std::string_view text, std::size_t limit) {
  std::string_view t = internal::TrimView(text);
  if (t.size() <= limit) return std::string(t);
  return std::string(json::CutUTF8(t, limit)) + "…";
}

std::string ToolsUsed(const std::vector<agentcore::ToolCallInfo>& calls) {
  std::map<std::string, int> counts;
  for (const auto& c : calls) ++counts[c.Name];
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ", ";
    out += n > 1 ? global::Sprintf("%s ×%d", name, n) : name;
  }
  return out;
}

std::string RecapLine(const agentcore::Message& m) {
  if (m.Role == "user") {
    std::string t = ClipText(m.Text, kRecapMessageBytes);
    if (!m.Images.empty()) t += global::Sprintf(" [+%d image attachment(s)]", m.Images.size());
    return "user: " + t;
  }
  if (m.Role == "assistant") {
    std::string t = ClipText(m.Text, kRecapMessageBytes);
    if (!m.ToolCalls.empty()) t += " [tools used: " + ToolsUsed(m.ToolCalls) + "]";
    if (internal::Blank(t)) return "";
    return "assistant: " + t;
  }
  return "";
}

std::string FitRecap(const std::vector<std::string>& lines, std::size_t budget) {
  std::size_t sum = 0, keep_from = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    sum += lines[i].size() + 2;
    if (sum > budget) break;
    keep_from = i;
  }
  std::string out;
  if (keep_from > 0) out = global::Sprintf("[%d earlier message(s) omitted]\n\n", keep_from);
  for (std::size_t i = keep_from; i < lines.size(); ++i) {
    if (i > keep_from) out += "\n\n";
    out += lines[i];
  }
  return out;
}

std::string HarnessRecap(const std::vector<agentcore::Message>& history) {
  std::vector<std::string> lines;
  for (const auto& m : history)
    if (std::string l = RecapLine(m); !l.empty()) lines.push_back(std::move(l));
  return FitRecap(lines, kRecapBytes);
}

}  // namespace agents
