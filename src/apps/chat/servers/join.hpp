#pragma once
// Joining a server through an invite link: reading the link, redeeming the
// code at the host over its public endpoint, and keeping what the host hands
// back (the channel keys sealed to the user's X25519 key and the member API
// key and secret) sealed with the user's encryptor.
//
// A host URL comes from whoever wrote the link, so the fetch speaks http or
// https only, refuses user information in the link, connects only to
// addresses the outbound address policy allows, follows no redirect, waits
// at most 15 seconds and reads at most 1 MiB. A refusal by the host shows
// the host's sentence (bounded), never its raw body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/chat/servers/invites.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

/// What an invite link names: the code and the host's base URL
/// ("scheme://host[:port]"), empty for a bare code.
struct InviteLink {
  std::string code;
  std::string base;
};
/// Reads a link (code in the fragment, else in the query parameter "code")
/// or a bare code (one leading "#" dropped; 1 to 64 of A-Z, a-z, 0-9, "-",
/// "_"). A code from a link obeys the same rule, since it becomes part of
/// the redeem URL's path.
global::Result<InviteLink> ParseInviteURL(std::string_view text);

/// Whether `base` names this instance as the request reached it: its host
/// (port included) equals the Host header ignoring case. A bare code (empty
/// base) is always local.
bool InviteHostIsLocal(std::string_view host_header, std::string_view base);

/// The sentence of a refusal: "msg" when non-empty, else "data" when it is a
/// non-empty JSON string, else "invite redemption rejected by host". At
/// most 200 characters of it are kept.
std::string HostRejectionMessage(std::string_view msg, const std::string& data_json);

/// The host's answer: the redemption, or the host's sentence of refusal.
struct HostRedeemOutcome {
  std::optional<RedeemResult> redeemed;
  std::string rejected;
};
/// Posts the redemption to `base`; an error for an unreachable host or an
/// answer that is no reply envelope.
global::Result<HostRedeemOutcome> RedeemInviteAtHost(std::string_view base, std::string_view code,
                                                     const RedeemRequest& req);

/// Stores a channel key the host sealed for the user as the user's own copy
/// (`ChatUserChannelKey`): a new row, or the key of the existing one unless
/// it carries an older version (an older frame never rolls a key back; a
/// newer one keeps the stored key as the previous one). The channel row is
/// made when missing; it gets a name it lacks and a newer version, never a
/// key. Other local users' keys are untouched. Failures are logged.
void StoreWrappedChannelKey(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                            std::string_view channel_id, std::string_view name, std::string_view wrapped,
                            std::int64_t version);
/// Deletes the user's own keys of the server's channels (and no other
/// user's); the number of rows deleted.
global::Result<std::int64_t> PurgeUserChannelKeys(const db::DB& h, std::uint64_t user_id, std::string_view server_id);
/// Stores or replaces the user's "key|secret" for a joined server, ending a
/// pending leave. Failures are logged.
void StoreRelayCredentials(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                           std::string_view key, std::string_view secret);
/// The user's opened "key|secret" for the server, else the server row's
/// older credentials, else empty.
std::string LoadRelayCreds(const db::DB& h, std::uint64_t user_id, const ChatServer& server);

}  // namespace chat
