// The search routes: a channel's message list given a query, and the
// server-wide search over every channel the user may read. Both are held
// to their per-user rate and answer 429 with "Retry-After" beyond it.
#include <charconv>

#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/search.hpp"
#include "global/readjson.hpp"

namespace chat {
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
std::vector<Scope> ViewableScopes(const db::DB& h, std::uint64_t uid, const std::string& server,
                                  const std::string& pubkey) {
  std::vector<Scope> out;
  auto channels = h.Find<ChatChannel>("server_id = ?", {server});
  if (!channels.ok()) {
    Log().Errorf("search %s: load channels: %v", server, channels.error());
    return out;
  }
  std::optional<std::optional<global::Time>> joined;
  for (const ChatChannel& ch : *channels) {
    const std::int64_t bits = UserPermissionBits(h, uid, server, ch.ID);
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

bool ChatApp::AllowSearch(web::Ctx& c, SearchLimiter& limiter, std::uint64_t key) {
  if (limiter.Allow(key)) return true;
  c.Set("Retry-After", "2");
  c.Status(429);
  c.SendString("");
  return false;
}

void ChatApp::SearchInChannelList(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                  SearchFilter base, const std::string& order, int limit, const std::string& q) {
  if (!AllowSearch(c, channel_search_, uid)) return;
  auto parsed = ParseSearchQuery(q);
  if (!parsed.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", parsed.error());
  ResolveSearchMembers(h, server, *parsed, IdentityPubkeyFor(h, uid));
  base.where += " AND deleted_at IS NULL";
  if (auto err = ApplySearchFilters(base, "mention_pubkeys", "channel_id", *parsed)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", err);
  }
  auto page = RunMessageSearch(h, base, &*parsed, order, limit, 0);
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to search messages", page.error());
  ListMessagesResponse out{.Messages = MessageSummariesFrom(page->rows), .HasMore = page->has_more};
  global::ReplyOK(c, out);
}

void ChatApp::SearchServerMessages(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const db::DB h = store_.WithContext(c.Context());
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!AllowSearch(c, server_search_, uid)) return;
  auto parsed = ParseSearchQuery(c.Query("q"));
  if (!parsed.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", parsed.error());
  const std::string me = IdentityPubkeyFor(h, uid);
  ResolveSearchMembers(h, server, *parsed, me);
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
  std::vector<Scope> scopes = ViewableScopes(h, uid, server, me);
  if (!parsed->channels.empty()) {
    std::erase_if(scopes, [&](const Scope& s) {
      return std::find(parsed->channels.begin(), parsed->channels.end(), s.channel) == parsed->channels.end();
    });
  }
  if (scopes.empty()) return global::ReplyOK(c, ListMessagesResponse{});
  SearchFilter f{.where = "server_id = ? AND deleted_at IS NULL AND (audience_pubkey = '' OR audience_pubkey = ?)",
                 .args = {server, me}};
  std::string group = "(";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) group += " OR ";
    group += scopes[i].clamp ? "(channel_id = ? AND sent_at >= ?)" : "(channel_id = ?)";
    f.args.emplace_back(scopes[i].channel);
    if (scopes[i].clamp) f.args.emplace_back(*scopes[i].clamp);
  }
  f.where += " AND " + group + ")";
  if (auto err = ApplySearchFilters(f, "mention_pubkeys", "channel_id", *parsed)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", err);
  }
  auto page = RunMessageSearch(h, f, &*parsed, order, limit, offset);
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to search messages", page.error());
  global::ReplyOK(c, ListMessagesResponse{.Messages = MessageSummariesFrom(page->rows), .HasMore = page->has_more});
}

}  // namespace chat
