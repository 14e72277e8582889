#pragma once
// Read markers and typing signals. Each local user has one marker per
// channel: the highest position it has seen. A marker only moves forward
// and only to the channel's end as this instance knows it (the newest
// counted message the user may see), so a client cannot claim to have read
// what does not exist. Unread and mention counts come from the markers.

#include <cstdint>
#include <map>
#include <string>

#include "apps/chat/channels/reads.hpp"
#include "db/db.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// The highest position among the channel's counted messages that the
/// pubkey may see (no audience, or the pubkey as audience); 0 for none.
std::int64_t ChannelMaxPos(const db::DB& h, const std::string& server, const std::string& channel,
                           const std::string& pubkey);

/// Moves the user's marker of the channel to its end when that is ahead;
/// never backwards, also when two moves overlap. Store failures leave the
/// marker where it was.
ReadMove AckChannelReadCore(const db::DB& h, std::uint64_t user_id, const std::string& server,
                            const std::string& channel, const std::string& pubkey);

/// Per channel of the server: the counted messages the pubkey may see above
/// the user's marker, and those of them that mention the pubkey or
/// "@everyone". Channels without any are absent.
std::map<std::string, std::int64_t> UnreadByChannel(const db::DB& h, std::uint64_t user_id,
                                                    const std::string& server, const std::string& pubkey);
std::map<std::string, std::int64_t> MentionsByChannel(const db::DB& h, std::uint64_t user_id,
                                                      const std::string& server, const std::string& pubkey);

/// Deletes the markers of the server's local user owning `pubkey`.
global::Result<std::int64_t> PurgeServerReadsForPubkey(const db::DB& h, const std::string& server,
                                                       const std::string& pubkey);

/// The handle of the pubkey's live membership of the server, else of the
/// local identity with that pubkey, else empty.
std::string MemberHandleFor(const db::DB& h, const std::string& server, const std::string& pubkey);

}  // namespace chat
