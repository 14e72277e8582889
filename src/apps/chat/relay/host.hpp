#pragma once
// The host's side of a relay connection that needs no app object: which
// servers a "register" asks for, whether the connection's API key may act
// as an identity, the registration state kept on the connection, the
// gateway's shared record of it, and the server a later frame addresses.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/json.hpp"

namespace externalapi {
class WSConnection;
struct WSConnectionAuth;
}  // namespace externalapi

namespace chat {

/// The "servers" list's non-empty strings in order without repeats when it
/// is an array, else a non-empty "serverId" alone, else nothing.
std::vector<std::string> RequestedRelayServers(const json::Value& frame);

/// Whether the connection's key may act as `pubkey`: a key with a subject
/// only for that subject; a hidden key without one never; any other key
/// for its owner's chat identity. No key (ID 0) never.
bool RelayKeyIdentityEnforced(const db::DB& h, const externalapi::WSConnectionAuth& key, std::string_view pubkey);

/// The connection's registration as kept in its metadata; a connection
/// starts unregistered.
void ResetRelayRegistration(externalapi::WSConnection& conn);
bool RelayRegistered(const externalapi::WSConnection& conn);
std::string RelayPubkey(const externalapi::WSConnection& conn);
void MarkRelayRegistered(externalapi::WSConnection& conn, const std::string& pubkey, const std::string& handle);

/// The gateway's own shared record of the connection, which its registry
/// keeps (and a relay peer may hold past the frame); null when the gateway
/// no longer lists it.
std::shared_ptr<externalapi::WSConnection> SharedRelayConn(externalapi::WSConnection& conn);

/// The server a frame from a registered connection addresses: its
/// "serverId" when the connection is bound to it, else "" ; without one,
/// the only bound server, else "".
std::string RelayServerID(const externalapi::WSConnection& conn, const json::Value& frame);

}  // namespace chat
