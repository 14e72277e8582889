#pragma once
// Broadcast destinations: each local user's list of places a call can be
// broadcast to. A manual destination ("x") is an RTMP or RTMPS ingest URL
// and a stream key sealed with the owner's encryptor; a YouTube one holds a
// sealed refresh token and is made only by the connect flow. No view ever
// carries a sealed value or a clear key: the key shows as its hint.
//
//   auto v = SaveBroadcastDestination(store, uid, {.name = "X", .rtmp_url = url, .stream_key = key}, limit);
//   auto row = BroadcastDestinationRow(store, uid, v->ID);   // for the leg
//   auto key = DecryptDestinationSecret(*row);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/broadcast/views.hpp"
#include "apps/chat/broadcast/youtube_api.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

inline constexpr const char* kPlatformX = "x";
inline constexpr const char* kPlatformYoutube = "youtube";

/// The view of a row; `with_hint` unseals the key for its hint (empty when
/// that fails or nothing is stored; always empty for YouTube rows).
BroadcastDestinationView DestinationView(const ChatBroadcastDestination& row, bool with_hint = true);

/// The user's destinations, oldest first.
global::Result<std::vector<BroadcastDestinationView>> ListBroadcastDestinations(const db::DB& h,
                                                                                std::uint64_t user_id);

/// Creates (id 0) or updates (the user's row of that id) a destination of
/// `platform`, which must be "x". Errors are sentences for the user; an
/// empty key keeps the stored one. `limit`: destinations per user.
global::Result<BroadcastDestinationView> SaveBroadcastDestination(const db::DB& h, std::uint64_t user_id,
                                                                  std::uint64_t id, const std::string& name,
                                                                  const std::string& platform,
                                                                  const std::string& rtmp_url,
                                                                  const std::string& stream_key, int limit);

/// Deletes the user's row of that id; no match is success.
global::Error DeleteBroadcastDestination(const db::DB& h, std::uint64_t user_id, std::uint64_t id);

/// The destinations of the local user owning the chat identity `pubkey`
/// (only those in `ids` unless it is empty); empty for a pubkey without a
/// local identity. Views without key hints.
std::vector<BroadcastDestinationView> BroadcastDestinationsFor(const db::DB& h, const std::string& pubkey,
                                                               const std::vector<std::uint64_t>& ids);

/// The user's row of that id, or "destination %d not found".
global::Result<ChatBroadcastDestination> BroadcastDestinationRow(const db::DB& h, std::uint64_t user_id,
                                                                 std::uint64_t id);

/// The YouTube callback address for a request from `peer`: its
/// X-Forwarded-Proto counts only when the peer is a trusted proxy (the
/// peers whose forwarded-address headers count, loopback); otherwise the
/// scheme is https.
std::string YoutubeCallbackURI(std::string_view peer, std::string_view forwarded_proto, std::string_view host);

/// Ends a YouTube connect: exchanges `code` for tokens, reads the channel
/// title (a failure only leaves it empty), seals the refresh token and, in
/// one transaction, replaces the user's YouTube destination with a new row.
/// Only YouTube rows count toward `limit`. Answers the destination's name.
/// Nothing of a token is part of an error.
global::Result<std::string> FinishYoutubeConnect(const db::DB& h, const broadcast::YoutubeClient& yt,
                                                 std::uint64_t user_id, const std::string& code,
                                                 const std::string& redirect_uri, int limit);

/// Deletes the user's YouTube row of that id; kErrNotYoutube when the user
/// has no YouTube row with it (a manual one stays).
global::Error DisconnectYoutube(const db::DB& h, std::uint64_t user_id, std::uint64_t id);
extern const global::Error kErrNotYoutube;

/// The unsealed stream key (or refresh token) of a row.
global::Result<std::string> DecryptDestinationSecret(const ChatBroadcastDestination& row);

}  // namespace chat
