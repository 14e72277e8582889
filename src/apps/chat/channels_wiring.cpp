// The channels room in the chat app: what it needs of the rest of the app
// (the member check, the identities' keys, the permission resolver, the
// member API caller's key, the members' handles, the structure broadcast,
// the hook events, the read markers' store side, the fan-out of read and
// typing signals and the search language), given as functions over the
// app's own.
#include <memory>
#include <utility>

#include "apps/chat/channels.hpp"
#include "apps/chat/channels/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/search.hpp"
#include "global/readjson.hpp"

namespace chat {

void ChatApp::StartChannels() {
  channels::Env env{
      .require_server_member = [](const db::DB& h, web::Ctx& c,
                                  std::string_view server) { return RequireServerMember(h, c, server); },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .permission_bits = [](const db::DB& h, std::uint64_t uid, std::string_view server,
                            std::string_view channel) { return UserPermissionBits(h, uid, server, channel); },
      .member_has_perm = [](const db::DB& h, std::string_view pubkey, std::string_view server,
                            std::string_view channel,
                            std::int64_t bit) { return PubkeyHasPerm(h, pubkey, server, channel, bit); },
      .member_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .member_handle = [](const db::DB& h, const std::string& server,
                          const std::string& pubkey) { return MemberHandleFor(h, server, pubkey); },
      .structure_changed = [this](web::Ctx& c, const std::vector<std::string>& removed) {
        StructureBroadcast broadcast(*this, c);
        broadcast.removed = removed;
      },
      .dispatch_hook = [this](const std::string& server, const std::string& event, userscripts::Map payload) {
        DispatchHook(server, event, std::move(payload));
      },
      .ack_read = [](const db::DB& h, std::uint64_t uid, const std::string& server, const std::string& channel,
                     const std::string& pubkey) { return AckChannelReadCore(h, uid, server, channel, pubkey); },
      .unread_by_channel = [](const db::DB& h, std::uint64_t uid, const std::string& server,
                              const std::string& pubkey) { return UnreadByChannel(h, uid, server, pubkey); },
      .mentions_by_channel = [](const db::DB& h, std::uint64_t uid, const std::string& server,
                                const std::string& pubkey) { return MentionsByChannel(h, uid, server, pubkey); },
      .announce = [this](const std::string& server, const std::string& pubkey, const char* event,
                         const json::Value& data, const json::Value& frame, bool from_peer) {
        AnnounceToMembers(server, pubkey, event, data, frame, from_peer);
      },
      // The query with its member values resolved; its filters go on the
      // conditions of the page it answers with, over the mentions and
      // channel columns of the channel messages.
      .parse_search = [](const db::DB& h, const std::string& server, std::string_view q,
                         const std::string& me) -> global::Result<channels::Search> {
        auto parsed = ParseSearchQuery(q);
        if (!parsed.ok()) return parsed.error();
        ResolveSearchMembers(h, server, *parsed, me);
        auto query = std::make_shared<const SearchQuery>(std::move(*parsed));
        return channels::Search{
            .channels = query->channels,
            .answer = [query](web::Ctx& c, const db::DB& h, std::string where, db::Args args,
                              const std::string& order, int limit, int offset) {
              SearchFilter f{.where = std::move(where), .args = std::move(args)};
              if (auto err = ApplySearchFilters(f, "mention_pubkeys", "channel_id", *query)) {
                return global::ReplyFail(c, internal::Log(), global::kCodeInvalidInput, "Invalid search query", err);
              }
              auto page = RunMessageSearch(h, f, query.get(), order, limit, offset);
              if (!page.ok()) {
                return global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to search messages",
                                         page.error());
              }
              global::ReplyOK(c, ListMessagesResponse{.Messages = MessageSummariesFrom(page->rows),
                                                      .HasMore = page->has_more});
            },
        };
      },
      .reply_no_messages = [](web::Ctx& c) { global::ReplyOK(c, ListMessagesResponse{}); },
  };
  channels_ = std::make_unique<channels::Room>(store_, std::move(env));
}

}  // namespace chat
