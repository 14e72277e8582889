#include "apps/chat/throttles.hpp"

#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/stats.hpp"
#include "global/format.hpp"

namespace chat {

using internal::Log;

std::int64_t WaitSeconds(std::chrono::nanoseconds d) {
  const std::int64_t s = (d.count() + 999999999) / 1000000000;
  return s < 1 ? 1 : s;
}

std::chrono::nanoseconds MemberSlowModeLeft(const db::DB& h, const std::string& server, const std::string& pubkey,
                                            global::Time now) {
  auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!m.ok() || m->SlowModeSeconds <= 0 || !m->LastSendAt) return std::chrono::nanoseconds(0);
  const std::chrono::nanoseconds elapsed = now.Sub(*m->LastSendAt);
  const std::chrono::nanoseconds interval = std::chrono::seconds(m->SlowModeSeconds);
  if (elapsed >= interval) return std::chrono::nanoseconds(0);
  Counters().sends_slow_mode_refused.fetch_add(1);
  return interval - elapsed;
}

void MarkSendAccepted(const db::DB& h, const std::string& server, const std::string& pubkey) {
  if (auto u = h.Exec("UPDATE chat_members SET last_send_at = ? WHERE server_id = ? AND pubkey = ? AND "
                      "removed_at IS NULL",
                      {global::Time::Now(), server, pubkey});
      !u.ok()) {
    Log().Errorf("mark send accepted on %s: %v", server, u.error());
  }
}

std::pair<std::string, std::int64_t> SendRateWindows::Deny(const std::string& server, const std::string& pubkey,
                                                           std::int64_t limit, std::int64_t now) {
  if (limit <= 0) {
    Counters().sends_allowed.fetch_add(1);
    return {"", 0};
  }
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= 120; });
  const std::int64_t minute = now - (now % 60);
  Window& w = windows_[server + "|" + pubkey];
  if (w.start != minute) w = Window{minute, 0};
  if (w.count >= limit) {
    Counters().sends_rate_refused.fetch_add(1);
    return {"rate_limited", w.start + 60 - now};
  }
  ++w.count;
  Counters().sends_allowed.fetch_add(1);
  return {"", 0};
}

std::string RestThrottleDeny(const db::DB& h, SendRateWindows& windows, const std::string& server,
                             const std::string& pubkey) {
  if (pubkey.empty()) return "";
  const global::Time now = global::Time::Now();
  if (auto left = MemberSlowModeLeft(h, server, pubkey, now); left.count() > 0) {
    return global::Sprintf("Slow mode is active \xE2\x80\x94 try again in %ds.", WaitSeconds(left));
  }
  auto [reason, wait] = windows.Deny(server, pubkey, ServerSettingInt(h, server, "maxSendsPerMinute"), now.Unix());
  if (!reason.empty()) return global::Sprintf("Sending too fast \xE2\x80\x94 try again in %ds.", wait);
  return "";
}

}  // namespace chat
