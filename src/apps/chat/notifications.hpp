#pragma once
// Notifications of new channel messages: whether a stored message tells
// its reader (the kind, the reader's per-channel level, mentions) and the
// texts of the desktop notification and of the reader's chosen service.
// The decision is a plain function over the store and the reader's
// preferences; the app sends what it decides on a background task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/chat/message_crypto.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace chat {

class MentionPatterns;

/// Previews longer than this many code points are cut.
inline constexpr std::size_t kNotificationPreviewMax = 300;

/// The first of "text", "question", "code", "fileName", "title", "note"
/// that is a string not blank after trimming, returned untrimmed; "" else.
std::string NotificationText(std::string_view body);
/// More than 300 code points: the first 299 and "…".
std::string ShortenedText(std::string_view text);
/// Whether the text names "@handle" (a leading "@" of the handle and white
/// space around it are dropped first; an empty handle names nobody).
bool IsMentioned(MentionPatterns& patterns, std::string_view text, std::string_view handle);
/// "all", "mentions" or "none" for the channel: its own entry, else the
/// server's ("<server>|"), else "all"; other values count as unset.
std::string NotificationLevel(const json::Value& levels, const std::string& server, const std::string& channel);

/// A reader's preferences as the settings hold them.
struct NotificationPrefs {
  /// The chosen service's configuration: {"id", "name", "type", "config":
  /// {"title", "message", "rcpt"}}; null or id 0 for none.
  json::Value service;
  json::Value levels = json::Value::object();
  bool desktop = true;
};

/// What to send for one stored message and one reader.
struct NotificationPlan {
  bool desktop = false;
  std::string desktop_title, desktop_message;
  std::uint64_t service_id = 0;
  std::string service_title, service_message, service_rcpt;
};

/// The plan for reader `user_id` (identity `reader_pubkey`, handle
/// `reader_handle`) of a message of `sender`; nothing when no notification
/// is due (kind, blank preview, own message, level).
std::optional<NotificationPlan> PlanNotification(const db::DB& h, MentionPatterns& patterns,
                                                 const NotificationPrefs& prefs, const std::string& reader_pubkey,
                                                 const std::string& reader_handle, const std::string& server,
                                                 const std::string& channel, const std::string& sender,
                                                 const SignedPayload& p);

/// The per-server display name, else the live member's handle, else "".
std::string MemberDisplayName(const db::DB& h, const std::string& server, const std::string& pubkey);

}  // namespace chat
