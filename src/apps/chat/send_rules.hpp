#pragma once
// The rules a channel message meets on each road in: the local send, the
// host's routing of a member instance's envelope, an edit and a retry. Each
// road answers a broken rule its own way (an HTTP refusal, a relay error
// code); the rule itself is written once, here.
//
// Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace chat {

class ChatApp;
namespace hooks {
struct InterceptVerdict;
}  // namespace hooks

/// The refusal of a body over its kind's size limit.
inline constexpr std::string_view kBodyTooLargeSentence = "Message body exceeds the size limit.";

/// Whether `kind` changes an earlier message instead of posting one.
bool IsEditOrDelete(std::string_view kind);

/// Whether a channel of `channel_type` takes a message of `kind`: a
/// knowledge base only articles and pins, any other channel no article.
bool ChannelTakesKind(std::string_view channel_type, std::string_view kind);

/// Whether permission bits let their holder post `kind`: the channel's
/// view right and the kind's own bit.
bool BitsPostKind(std::int64_t bits, std::string_view kind);

/// The server's longest message in characters (its "maxMessageLength")
/// when `text` holds more code points than that, else 0.
std::int64_t LengthOverLimit(const db::DB& h, std::string_view server, std::string_view text);
/// The refusal of a text over the server's longest message of `limit`.
std::string TooLongSentence(std::int64_t limit);

/// The "text" member of a message body; empty for a body without one.
std::string MessageBodyText(std::string_view body);

/// What the interceptors of a server hosted here say of a plain message
/// (kind "message") of `sender`: any other kind passes untouched, and the
/// app's hook runtime is made only for a plain message.
hooks::InterceptVerdict ScreenPlainMessage(ChatApp& app, const std::string& server, const std::string& channel,
                                           const std::string& sender, std::string_view kind, std::string_view body);

}  // namespace chat
