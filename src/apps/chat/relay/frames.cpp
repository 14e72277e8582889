#include "apps/chat/relay/frames.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "externalapi/types.hpp"
#include "web/websocket.hpp"

namespace chat::frame {
namespace {

constexpr FrameType kCatalogue[] = {
    // Member to host only.
    {"register", kToHost},
    {"ack_blob", kToHost},
    {"pull_pending", kToHost},
    {"dm_request_respond", kToHost},
    {"friend_request_create", kToHost},
    {"friend_request_respond", kToHost},
    {"friend_remove", kToHost},
    {"dm_override_set", kToHost},
    {"friend_req_override_set", kToHost},
    {"avatar_sync", kToHost},
    {"emoji_sync", kToHost},
    {"hook_call", kToHost},
    {"call_room", kToHost},
    {"call_media", kToHost},
    {"call_present", kToHost},
    {"call_broadcast", kToHost},
    {"call_broadcast_focus", kToHost},
    {"call_state_query", kToHost},
    {"voice_join", kToHost},
    // Both ways.
    {"route", kBoth},
    {"typing", kBoth},
    {"read_update", kBoth},
    {"dm_route", kBoth},
    {"dm_read", kBoth},
    {"call_start", kBoth},
    {"call_join", kBoth},
    {"call_leave", kBoth},
    {"call_end", kBoth},
    {"call_signal", kBoth},
    {"call_draw", kBoth},
    {"dm_call_invite", kBoth},
    {"dm_call_accept", kBoth},
    {"dm_call_decline", kBoth},
    {"dm_call_end", kBoth},
    {"dm_call_signal", kBoth},
    {"dm_call_draw", kBoth},
    {"dm_call_present", kBoth},
    // Host to member only.
    {"registered", kToMember},
    {"error", kToMember},
    {"seq_ack", kToMember},
    {"pending_blob", kToMember},
    {"presence_update", kToMember},
    {"avatar_sync_request", kToMember},
    {"emoji_sync_request", kToMember},
    {"members", kToMember},
    {"channels_changed", kToMember},
    {"key_rotated", kToMember},
    {"membership_removed", kToMember},
    {"hook_call_result", kToMember},
    {"dm_request", kToMember},
    {"dm_request_result", kToMember},
    {"friend_request", kToMember},
    {"friend_request_result", kToMember},
    {"friend_pending_sync", kToMember},
    {"call_state", kToMember},
    {"call_moved", kToMember},
    {"call_roster", kToMember},
    {"call_ice", kToMember},
    {"call_presenting", kToMember},
    {"dm_call_ice", kToMember},
};

const json::Value* Member(const json::Value& f, std::string_view key) {
  if (!f.is_object()) return nullptr;
  auto it = f.find(key);
  return it == f.end() ? nullptr : &*it;
}

}  // namespace

std::span<const FrameType> Catalogue() { return kCatalogue; }

bool Known(std::string_view type, Dir dir) {
  for (const FrameType& t : kCatalogue) {
    if (t.type == type) return (t.dirs & dir) != 0;
  }
  return false;
}

std::optional<json::Value> Parse(std::string_view text) {
  if (text.size() > kMaxFrameBytes) return std::nullopt;
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::string Str(const json::Value& f, std::string_view key) {
  const json::Value* v = Member(f, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t IntTrunc(const json::Value& f, std::string_view key) {
  const json::Value* v = Member(f, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(v->get<double>());
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool Flag(const json::Value& f, std::string_view key) {
  const json::Value* v = Member(f, key);
  return v && v->is_boolean() && v->get<bool>();
}

const json::Value* List(const json::Value& f, std::string_view key) {
  const json::Value* v = Member(f, key);
  return v && v->is_array() ? v : nullptr;
}

std::vector<std::string> Strings(const json::Value& f, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* l = List(f, key)) {
    for (const json::Value& e : *l) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::string Error(std::string_view code, const json::Value& extra) {
  json::Value out = extra.is_object() ? extra : json::Value::object();
  out["type"] = "error";
  out["error"] = std::string(code);
  return json::Dump(out);
}

global::Error WriteRelayMessage(externalapi::WSConnection* conn, std::string_view frame) {
  if (conn == nullptr) return {};
  if (frame.size() > kMaxFrameBytes) return global::Errorf("relay frame of %d bytes is too large", frame.size());
  std::lock_guard lock(conn->WriteMu);
  if (!conn->RawConn || !conn->RawConn->Send(std::string(frame), web::WsType::kText)) {
    return global::Error::New("websocket: close sent");
  }
  return {};
}

}  // namespace chat::frame
