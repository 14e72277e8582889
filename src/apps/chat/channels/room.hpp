#pragma once
// The channels room of the chat app: a server's channels and categories
// (the lists a member may see, with the unread and mention counts, and the
// writes under MANAGE_CHANNELS: create, rename, delete and reorder), the
// read markers of the channels (one, several or all at once, and the
// server's read state), the typing signals from the browser and from a
// member's instance, and message search (the server-wide search and the
// query of a channel's list) under the per-user search limits. The chat
// app makes the room once its store is open, gives it what it needs of the
// rest of the app in an Env and mounts the room's tables where the rows
// stand in its own.
//
// The permission resolver, the read markers' store side, the search
// language, the hook events, the structure broadcast and the fan-out of
// read and typing signals to the server's members (local browsers, relay
// peers or the host of a joined server) stay with the app; the room reaches
// them through the Env, and the app's relay handlers hand the signals of
// other instances to the room.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/channels/reads.hpp"
#include "apps/chat/channels/search_limiter.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::channels {

/// A query of the search language, parsed and with its member names
/// resolved, as the app's search gives it.
struct Search {
  /// The channels its "in:" filters name; empty for any.
  std::vector<std::string> channels;
  /// Narrows the message rows under `where` (over `args`) by the query and
  /// answers with the page of `limit` rows after `offset` in `order`, or
  /// with the refusal of a filter, or a store failure.
  std::function<void(web::Ctx& c, const db::DB& h, std::string where, db::Args args, const std::string& order,
                     int limit, int offset)>
      answer;
};

/// What the room needs of the rest of the chat app.
struct Env {
  /// True when the acting user has a live member row on the server;
  /// otherwise the request has been answered with a refusal.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server_id)> require_server_member;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// A local user's permission bits in a channel ("" for the server).
  std::function<std::int64_t(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                             std::string_view channel_id)>
      permission_bits;
  /// Whether the member `pubkey` holds `bit` in a channel of the server.
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                     std::string_view channel_id, std::int64_t bit)>
      member_has_perm;
  /// The member key a member API call acts for; empty when there is none.
  std::function<std::string(web::Ctx& c, const db::DB& h)> member_pubkey;
  /// The handle of the pubkey's live membership of the server, else of the
  /// local identity with that pubkey, else empty.
  std::function<std::string(const db::DB& h, const std::string& server, const std::string& pubkey)> member_handle;
  /// Called as a handler that changes the server's structure ends: when it
  /// answered with success, the members hear of the change (`removed`: the
  /// channels or categories gone).
  std::function<void(web::Ctx& c, const std::vector<std::string>& removed)> structure_changed;
  /// Raises `event` for the server's hook scripts; returns at once.
  std::function<void(const std::string& server, const std::string& event, userscripts::Map payload)> dispatch_hook;
  /// Moves the user's marker of the channel to its end when that is ahead.
  std::function<ReadMove(const db::DB& h, std::uint64_t user_id, const std::string& server,
                         const std::string& channel, const std::string& pubkey)>
      ack_read;
  /// Per channel of the server: the counted messages above the user's
  /// marker, and those of them that mention the pubkey or "@everyone".
  std::function<std::map<std::string, std::int64_t>(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                                    const std::string& pubkey)>
      unread_by_channel;
  std::function<std::map<std::string, std::int64_t>(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                                    const std::string& pubkey)>
      mentions_by_channel;
  /// The browser event to the server's other local members, and the frame
  /// to the relay peers (hosted here) or to the host (joined, unless the
  /// signal came from the host).
  std::function<void(const std::string& server, const std::string& pubkey, const char* event,
                     const json::Value& data, const json::Value& frame, bool from_peer)>
      announce;
  /// Parses the query `q` of the identity `me` on the server; the error
  /// names what the query got wrong.
  std::function<global::Result<Search>(const db::DB& h, const std::string& server, std::string_view q,
                                       const std::string& me)>
      parse_search;
  /// Answers with an empty page of messages.
  std::function<void(web::Ctx& c)> reply_no_messages;
};

/// Safe from any thread: the routes and the relay's signal handlers call it
/// at once. The typing throttle and the search limits are the room's own.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes of the channels, which stand before the channel
  /// messages' rows.
  static std::span<const web::Route<Room>> ChannelRoutes();
  /// The session routes of the read markers, the server-wide search and
  /// typing, after the channel messages' rows.
  static std::span<const web::Route<Room>> ReadRoutes();
  /// The session routes of the categories, after those.
  static std::span<const web::Route<Room>> CategoryRoutes();
  /// The account API rows of the channel and category lists, after the
  /// server list.
  static std::span<const externalapi::Endpoint<Room>> AccountListEndpoints();
  /// The account API row of the server-wide search, after the message
  /// list's.
  static std::span<const externalapi::Endpoint<Room>> AccountSearchEndpoints();
  /// The account API rows of the read markers, after the message writes.
  static std::span<const externalapi::Endpoint<Room>> AccountReadEndpoints();
  /// The member API row of typing, the member table's last.
  static std::span<const externalapi::Endpoint<Room>> MemberTypingEndpoints();

  // Channels and categories (channel_handlers.cpp).
  void ListChannels(web::Ctx& c);
  void CreateChannel(web::Ctx& c);
  void RenameChannel(web::Ctx& c);
  void DeleteChannel(web::Ctx& c);
  void ReorderChannels(web::Ctx& c);
  void ListCategories(web::Ctx& c);
  void CreateCategory(web::Ctx& c);
  void RenameCategory(web::Ctx& c);
  void DeleteCategory(web::Ctx& c);
  void ReorderCategories(web::Ctx& c);

  // Read markers and typing (read_handlers.cpp).
  void AckChannelRead(web::Ctx& c);
  void BulkAckChannelReads(web::Ctx& c);
  void ListServerReadState(web::Ctx& c);
  void ChannelTyping(web::Ctx& c);
  void ExtMemberChannelTyping(web::Ctx& c);
  /// Tells the server's members that `pubkey` (named `handle`) read the
  /// channel up to `pos`, or is typing in it; `from_peer` for a signal that
  /// came from the host of a joined server.
  void BroadcastReadUpdate(const std::string& server, const std::string& channel, const std::string& pubkey,
                           const std::string& handle, std::int64_t pos, bool from_peer);
  void BroadcastTyping(const std::string& server, const std::string& channel, const std::string& pubkey,
                       const std::string& handle, bool from_peer);

  // Search (search_handlers.cpp).
  /// Under the channel searches' limit (the lists of channels and DMs, a
  /// member's back-fill): false after answering 429 with "Retry-After".
  bool AllowChannelSearch(web::Ctx& c, std::uint64_t key);
  /// The channel list with a query: the list's own conditions (`where`
  /// over `args`) narrowed by the query's.
  void SearchInChannelList(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                           std::string where, db::Args args, const std::string& order, int limit,
                           const std::string& q);
  void SearchServerMessages(web::Ctx& c);

 private:
  /// Moves the user's marker and announces it when it moved; the marker.
  std::int64_t AckChannelReadAndFanout(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                       const std::string& channel);
  /// False after answering 429 with "Retry-After".
  static bool AllowSearch(web::Ctx& c, SearchLimiter& limiter, std::uint64_t key);

  db::DB store_;
  Env env_;
  TypingThrottle typing_;
  // Per user: searches of one channel's list, and server-wide searches.
  SearchLimiter channel_search_{5, 10};
  SearchLimiter server_search_{1, 3};
};

}  // namespace chat::channels
