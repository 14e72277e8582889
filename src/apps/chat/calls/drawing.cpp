// Drawing on a presented screen: the presenter's strokes are relayed to the
// other participants and the newest ones kept with the call, so a late
// joiner gets the picture's annotations in one frame.
#include "apps/chat/calls/core.hpp"

namespace chat {

std::optional<CallDrawStroke> DecodeCallDrawStroke(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  CallDrawStroke s;
  auto text = [&](const char* k, std::string& out) -> bool {
    if (!v.contains(k) || v[k].is_null()) return true;
    if (!v[k].is_string()) return false;
    out = v[k].get<std::string>();
    return true;
  };
  if (!text("id", s.id) || !text("color", s.color)) return std::nullopt;
  if (v.contains("width") && !v["width"].is_null()) {
    if (!v["width"].is_number()) return std::nullopt;
    s.width = v["width"].get<double>();
  }
  if (v.contains("points") && !v["points"].is_null()) {
    const json::Value& pts = v["points"];
    if (!pts.is_array()) return std::nullopt;
    std::vector<std::array<double, 2>> out;
    out.reserve(pts.size());
    for (const json::Value& p : pts) {
      if (!p.is_array()) return std::nullopt;
      std::array<double, 2> xy{0, 0};
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!p[i].is_number()) return std::nullopt;
        if (i < 2) xy[i] = p[i].get<double>();
      }
      out.push_back(xy);
    }
    s.points = std::move(out);
  }
  return s;
}

json::Value EncodeCallDrawStroke(const CallDrawStroke& s) {
  json::Value pts = nullptr;
  if (s.points) {
    pts = json::Value::array();
    for (const auto& p : *s.points) pts.push_back({p[0], p[1]});
  }
  return {{"id", s.id}, {"color", s.color}, {"width", s.width}, {"points", pts}};
}

json::Value Calls::DrawSyncFrame(const ActiveCall& c) const {
  json::Value strokes = json::Value::array();
  for (const auto& s : c.DrawingSnapshot()) strokes.push_back(EncodeCallDrawStroke(s));
  return {{"type", "call_draw"}, {"callId", c.id}, {"serverId", c.server_id}, {"channelId", c.channel_id},
          {"from", ""},          {"op", "sync"},   {"strokes", strokes}};
}

std::string Calls::Draw(const std::string& server, const std::string& call_id, const std::string& key,
                        const std::string& op, const std::optional<CallDrawStroke>& stroke) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  if (!c->HasParticipant(key)) return "not_in_call";
  if (c->Presenting().first != key) return "not_presenter";
  if (op != "undo" && op != "clear" && (op != "stroke" || !stroke)) return "bad_draw_op";
  std::string reason;
  if (!reg_.Mutate(call_id, [&](ActiveCall& a) {
        // The presenter may have changed since the check above.
        if (a.presenter != key) {
          reason = "not_presenter";
          return;
        }
        if (op == "stroke") {
          a.drawing.push_back(*stroke);
          if (a.drawing.size() > kMaxCallStrokes) {
            a.drawing.erase(a.drawing.begin(), a.drawing.end() - static_cast<std::ptrdiff_t>(kMaxCallStrokes));
          }
        } else if (op == "undo") {
          if (!a.drawing.empty()) a.drawing.pop_back();
        } else {
          a.drawing.clear();
        }
      })) {
    return "unknown_call";
  }
  if (!reason.empty()) return reason;
  json::Value f{{"type", "call_draw"}, {"callId", c->id}, {"serverId", c->server_id},
                {"channelId", c->channel_id}, {"from", key}, {"op", op}};
  if (op == "stroke") f["stroke"] = EncodeCallDrawStroke(*stroke);
  BroadcastEvent(*c, f, key);
  return "";
}

void Calls::ClearDrawingsIfAny(const CallPtr& c) {
  bool had = false;
  reg_.Mutate(c->id, [&](ActiveCall& a) {
    had = !a.drawing.empty();
    a.drawing.clear();
  });
  if (!had) return;
  BroadcastEvent(*c, {{"type", "call_draw"}, {"callId", c->id}, {"serverId", c->server_id},
                      {"channelId", c->channel_id}, {"from", ""}, {"op", "clear"}});
}

}  // namespace chat
