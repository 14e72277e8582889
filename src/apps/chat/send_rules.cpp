#include "apps/chat/send_rules.hpp"

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/server_settings.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool IsEditOrDelete(std::string_view kind) { return kind == "edit" || kind == "delete"; }

bool ChannelTakesKind(std::string_view channel_type, std::string_view kind) {
  if (channel_type == "kb") return kind == "kb-article" || kind == "kb-pin";
  return kind != "kb-article";
}

bool BitsPostKind(std::int64_t bits, std::string_view kind) {
  return (bits & perm::kViewChannel) != 0 && (bits & KindPermission(kind)) != 0;
}

std::int64_t LengthOverLimit(const db::DB& h, std::string_view server, std::string_view text) {
  const std::int64_t limit = ServerSettingInt(h, server, "maxMessageLength");
  return limit > 0 && CodePoints(text) > static_cast<std::size_t>(limit) ? limit : 0;
}

std::string TooLongSentence(std::int64_t limit) {
  return global::Sprintf("Message exceeds this server's maximum length of %d characters.", limit);
}

std::string MessageBodyText(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  auto t = v->find("text");
  return t != v->end() && t->is_string() ? t->get<std::string>() : "";
}

hooks::InterceptVerdict ScreenPlainMessage(ChatApp& app, const std::string& server, const std::string& channel,
                                           const std::string& sender, std::string_view kind, std::string_view body) {
  if (kind != "message") return {};
  hooks::HookRuntime* rt = app.Hooks();
  if (rt == nullptr) return {};
  return rt->Intercept(server, channel, sender, MessageBodyText(body));
}

}  // namespace chat
