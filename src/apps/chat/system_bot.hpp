#pragma once
// The system bot: the built-in member through which a hosted server's own
// automation speaks. Its rows are the server's two bot columns (the public
// key and the private-key bundle sealed with the owner's encryptor), a bot
// member row, the @system role with its link and a member profile. The keys
// exist only on the hosting instance and never change once made; a lost
// member, role, link or profile row is made again with the same key.
//
// Provisioning happens inside server creation, at the start-up backfill for
// hosted servers without a bot, and on first use. Every ensure runs under
// the app's system-bot lock so two callers cannot both provision one server.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

inline constexpr std::string_view kSystemBotHandle = "terminal-bot";
inline constexpr std::string_view kSystemBotDisplayName = "Terminal Bot";
inline constexpr std::string_view kSystemRoleName = "@system";

/// Makes a complete system bot inside the caller's transaction: keys, the
/// member row, the @system role, its link, the profile and the server's two
/// bot columns. Server creation calls it last, so a failure rolls the new
/// server back. Returns the bot's pubkey text.
global::Result<std::string> ProvisionSystemBotTx(const db::DB& tx, std::string_view server_id,
                                                 std::uint64_t owner_user);

/// Opens the bot's sealed bundle with the owner's encryptor.
global::Result<KeySet> SystemBotKeySet(const ChatServer& server, std::uint64_t owner_user);
/// The X25519 key text of the bot's bundle; empty (and logged) when the
/// bundle cannot be opened.
std::string SystemBotX25519FromBundle(const ChatServer& server, std::uint64_t owner_user);

/// Whether `m` is the server's system bot: a bot row whose pubkey equals
/// the server's non-empty bot pubkey. False when the server cannot be read.
bool SystemBotProtected(const db::DB& h, std::string_view server_id, const ChatMember& m);

/// The server's live system-bot member row, provisioning a bot for a server
/// without one and repairing missing rows of one that has; `server` is
/// refreshed from the store. `mu` is the app's system-bot lock.
global::Result<ChatMember> EnsureSystemBot(std::mutex& mu, const db::DB& h, ChatServer& server);

/// The channel the bot greets in: the greeting channel, else the welcome
/// channel, when it still is a channel of the server; else the server's
/// first channel by position and creation; empty without channels.
std::string GreetingChannelID(const db::DB& h, const ChatServer& s);
/// The name of a member in the bot's rows, a removed member's too: its
/// handle, else its account name, else the pubkey.
std::string MemberSystemHandle(const db::DB& h, const std::string& server, const std::string& pubkey);

/// At start-up: ensures the bot of every server hosted here. Failures are
/// logged and the loop goes on.
void BackfillSystemBots(std::mutex& mu, const db::DB& h);

}  // namespace chat
