// The search routes: a channel's message list given a query, and the
// server-wide search over every channel the user may read. Both are held
// to their per-user rate and answer 429 with "Retry-After" beyond it.
#include <algorithm>
#include <charconv>
#include <optional>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "global/time.hpp"

namespace chat::channels {
namespace {

using internal::Log;

constexpr int kServerSearchPage = 25;
constexpr int kServerSearchMaxPage = 50;
constexpr int kServerSearchMaxOffset = 1000;

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct Scope {
  std::string channel;
  std::optional<global::Time> clamp;
};

// The channels of the server the user may view; without READ_HISTORY only
// what was sent since the user joined.
std::vector<Scope> ViewableScopes(const Env& env, const db::DB& h, std::uint64_t uid, const std::string& server,
                                  const std::string& pubkey) {
  std::vector<Scope> out;
  auto channels = h.Find<ChatChannel>("server_id = ?", {server});
  if (!channels.ok()) {
    Log().Errorf("search %s: load channels: %v", server, channels.error());
    return out;
  }
  std::optional<std::optional<global::Time>> joined;
  for (const ChatChannel& ch : *channels) {
    const std::int64_t bits = env.permission_bits(h, uid, server, ch.ID);
    if ((bits & perm::kViewChannel) == 0) continue;
    Scope s{.channel = ch.ID};
    if ((bits & perm::kReadHistory) == 0) {
      if (!joined) {
        auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
        joined = m.ok() ? std::optional<global::Time>(m->AddedAt) : std::nullopt;
      }
      s.clamp = *joined;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool Room::AllowSearch(web::Ctx& c, SearchLimiter& limiter, std::uint64_t key) {
  if (limiter.Allow(key)) return true;
  c.Set("Retry-After", "2");
  c.Status(429);
  c.SendString("");
  return false;
}

bool Room::AllowChannelSearch(web::Ctx& c, std::uint64_t key) { return AllowSearch(c, channel_search_, key); }

void Room::SearchInChannelList(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                               std::string where, db::Args args, const std::string& order, int limit,
                               const std::string& q) {
  if (!AllowSearch(c, channel_search_, uid)) return;
  auto parsed = env_.parse_search(h, server, q, env_.identity_pubkey(h, uid));
  if (!parsed.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", parsed.error());
  parsed->answer(c, h, std::move(where) + " AND deleted_at IS NULL", std::move(args), order, limit, 0);
}

void Room::SearchServerMessages(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const db::DB h = store_.WithContext(c.Context());
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!AllowSearch(c, server_search_, uid)) return;
  const std::string me = env_.identity_pubkey(h, uid);
  auto parsed = env_.parse_search(h, server, c.Query("q"), me);
  if (!parsed.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", parsed.error());
  const std::string sort(c.Query("sort"));
  std::string order;
  if (sort.empty() || sort == "newest") {
    order = "COALESCE(host_seq, seq) DESC";
  } else if (sort == "oldest") {
    order = "COALESCE(host_seq, seq) ASC";
  } else {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid sort",
                             global::Errorf("invalid sort %q (use newest or oldest)", sort));
  }
  int limit = kServerSearchPage;
  if (auto l = ParseInt(c.Query("limit")); l && *l >= 1 && *l <= kServerSearchMaxPage) limit = static_cast<int>(*l);
  int offset = 0;
  if (auto o = ParseInt(c.Query("offset")); o && *o > 0) {
    offset = static_cast<int>(std::min<std::int64_t>(*o, kServerSearchMaxOffset));
  }
  std::vector<Scope> scopes = ViewableScopes(env_, h, uid, server, me);
  if (!parsed->channels.empty()) {
    std::erase_if(scopes, [&](const Scope& s) {
      return std::find(parsed->channels.begin(), parsed->channels.end(), s.channel) == parsed->channels.end();
    });
  }
  if (scopes.empty()) return env_.reply_no_messages(c);
  std::string where = "server_id = ? AND deleted_at IS NULL AND (audience_pubkey = '' OR audience_pubkey = ?)";
  db::Args args = {server, me};
  std::string group = "(";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) group += " OR ";
    group += scopes[i].clamp ? "(channel_id = ? AND sent_at >= ?)" : "(channel_id = ?)";
    args.emplace_back(scopes[i].channel);
    if (scopes[i].clamp) args.emplace_back(*scopes[i].clamp);
  }
  where += " AND " + group + ")";
  parsed->answer(c, h, std::move(where), std::move(args), order, limit, offset);
}

}  // namespace chat::channels
