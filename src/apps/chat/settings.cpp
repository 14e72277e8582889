#include "apps/chat/settings.hpp"

#include "apps/chat/broadcast_settings.hpp"

#include <string>

#include "global/json.hpp"

namespace chat {
namespace {

enum class Scope { kUser, kGlobal };

conf::ValidationRule Min(std::int64_t v, std::string msg) { return {.Rule = "min", .Value = v, .Message = std::move(msg)}; }
conf::ValidationRule Max(std::int64_t v, std::string msg) { return {.Rule = "max", .Value = v, .Message = std::move(msg)}; }

// A definition shown in the settings screen.
conf::Setting Visible(std::string_view key, const char* type, json::Value def, Scope scope, std::string category,
                      int order, int version, std::string label, std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.IsUserSpecific = scope == Scope::kUser;
  s.Category = std::move(category);
  s.Order = order;
  s.Version = version;
  s.Label = std::move(label);
  s.Description = std::move(description);
  return s;
}

// An int definition: its default travels as decimal text.
conf::Setting Int(const conf::IntKey& key, Scope scope, std::string category, int order, int version,
                  std::string label, std::string description) {
  return Visible(key.name, conf::kTypeInt, std::to_string(key.fallback), scope, std::move(category), order, version,
                 std::move(label), std::move(description));
}

conf::Setting WithUnit(conf::Setting s, const char* unit) {
  s.Options = {{"unit", unit}};
  return s;
}

conf::Setting WithRules(conf::Setting s, std::vector<conf::ValidationRule> rules) {
  s.ValidationRules = std::move(rules);
  return s;
}

// A per-user value the web client keeps; not shown in the settings screen.
conf::Setting Hidden(std::string_view key, const char* type, json::Value def, std::string label,
                     std::string description) {
  conf::Setting s = Visible(key, type, std::move(def), Scope::kUser, "", 0, 0, std::move(label),
                            std::move(description));
  s.HideFromSettingsUI = true;
  return s;
}

conf::Setting Call(conf::Setting s, bool hidden, bool restart) {
  s.IsUserSpecific = false;
  s.HideFromSettingsUI = hidden;
  s.RequiresRestart = restart;
  return s;
}

json::Value Strings(std::span<const std::string_view> list) {
  json::Value out = json::Value::array();
  for (std::string_view v : list) out.push_back(std::string(v));
  return out;
}

constexpr Scope kUser = Scope::kUser;
constexpr Scope kGlobal = Scope::kGlobal;

}  // namespace

std::vector<conf::Setting> BaseSettings() {
  const std::string media = "Media & Uploads", retention = "Retention", delivery = "Delivery";
  conf::Setting service = Visible(kNotificationService.name, conf::kTypeString, "", kUser, "Notifications", 1, 0,
                                  "Notification Service",
                                  "The notification service and message templates used for chat notifications; "
                                  "leave empty to turn chat notifications off.");
  service.GuiType = "notificationConfig";
  service.Options = {
      {"placeholders",
       json::Value::array({json::Value{{"field", "{{.channel}}"},
                                       {"description", "Name of the channel the message was posted in."}},
                           json::Value{{"field", "{{.sender}}"}, {"description", "Display name of the sender."}},
                           json::Value{{"field", "{{.message}}"}, {"description", "The message text."}}})},
      {"notificationTemplates", json::Value{{"title", "#{{.channel}}"}, {"message", "{{.sender}}: {{.message}}"}}}};
  conf::Setting host_cap =
      WithRules(WithUnit(Int(kOneShotMaxKB, kGlobal, media, 2, 1, "One-Shot Upload Max Size (Host Cap)",
                             "The host's ceiling for single-request uploads."),
                         "KB"),
                {Min(1, "One-shot max size must be at least 1 KB.")});
  return {
      Hidden("layout.channelListWidth", conf::kTypeString, "300px", "Channel List Width",
             "Saved width of the channel list panel."),
      Hidden("layout.memberListWidth", conf::kTypeString, "240px", "Member List Width",
             "Saved width of the member list panel."),
      Hidden("layout.voiceChatWidth", conf::kTypeString, "380px", "Voice Chat Width",
             "Saved width of the text chat beside the voice stage."),
      Hidden("layout.membersHidden", conf::kTypeBool, false, "Members List Hidden",
             "Whether the member list column is collapsed."),
      Hidden("voice.joinMuted", conf::kTypeBool, false, "Voice Join Muted",
             "Join voice channels with the microphone muted."),
      Hidden("voice.chatOpen", conf::kTypeBool, true, "Voice Chat Open",
             "Whether the text chat side panel is open on a voice channel."),
      Hidden("layout.kbListWidth", conf::kTypeString, "300px", "Knowledge Base List Width",
             "Saved width of the article list beside an open knowledge-base article."),
      Hidden("kb.indexMode", conf::kTypeString, "folders", "Knowledge Base Index Mode",
             "Knowledge-base channels list articles by folder or by most recent change."),
      Hidden("state.lastServerId", conf::kTypeString, "", "Last Selected Server", "The server last selected."),
      Hidden("state.lastChannelId", conf::kTypeString, "", "Last Selected Channel", "The channel last selected."),
      Hidden("state.lastSeen", conf::kTypeKeyVal, json::Value::object(), "Last Seen Messages",
             "Per channel and per DM, the sequence number of the last message read."),
      Hidden("storage.tableConfig", conf::kTypeKeyVal, json::Value::object(), "Storage View Table Config",
             "Column widths and sorting of the storage view table."),
      WithRules(WithUnit(Int(kOneShotMaxKB, kUser, media, 1, 2, "One-Shot Upload Max Size",
                             "Your own cap for single-request uploads; the smaller of this and the host cap "
                             "applies."),
                         "KB"),
                {Min(1, "One-shot max size must be at least 1 KB.")}),
      host_cap,
      WithRules(WithUnit(Int(kGuestTtlDays, kGlobal, retention, 6, 1, "Guest Account Cleanup (Days)",
                             "Remove guest members who joined this many days ago and have sent nothing since; 0 "
                             "disables."),
                         "days"),
                {Min(0, "Guest cleanup days cannot be negative.")}),
      WithRules(WithUnit(Int(kMediaTtlDays, kGlobal, retention, 7, 1, "Orphaned Media Cleanup (Days)",
                             "Delete media blobs older than this that no live message references; 0 disables."),
                         "days"),
                {Min(0, "Media cleanup days cannot be negative.")}),
      WithRules(WithUnit(Int(kVideoMaxSizeMb, kGlobal, media, 3, 1, "Chunked Upload Max Size",
                             "Cap for chunked uploads of large files."),
                         "MB"),
                {Min(1, "Chunked max size must be at least 1 MB.")}),
      Int(kMediaMaxPerMessage, kUser, media, 4, 0, "Media Max Per Message",
          "How many media files one message may carry."),
      WithRules(WithUnit(Int(kMediaQuotaPerDayMb, kGlobal, media, 5, 1, "Daily Media Quota (Default)",
                             "Per-member daily upload quota when no role grants one; role quotas resolve to the "
                             "largest."),
                         "MB"),
                {Min(0, "Daily quota must be 0 or more.")}),
      WithRules(WithUnit(Int(kMediaTotalCapGb, kGlobal, media, 6, 1, "Media Storage Cap",
                             "Ceiling on all stored chat media; 0 means no cap; uploads are refused once it is "
                             "reached."),
                         "GB"),
                {Min(0, "Storage cap must be 0 or more.")}),
      service,
      Hidden(kNotificationLevels.name, conf::kTypeKeyVal, json::Value::object(), "Channel Notification Levels",
             "Per-channel notification level (all, mentions or none), keyed by server id and channel id joined "
             "with \"|\"."),
      WithRules(WithUnit(Int(kStoreForwardTtlDays, kGlobal, delivery, 1, 1, "Store-and-Forward TTL",
                             "Days undelivered relay messages are kept for offline peers; 0 keeps them until "
                             "delivered."),
                         "days"),
                {Min(0, "TTL must be 0 or more days.")}),
      WithRules(WithUnit(Int(kStoreForwardCapMb, kGlobal, delivery, 2, 1, "Store-and-Forward Cap",
                             "Ceiling on stored undelivered relay messages; 0 means no cap; once reached, messages "
                             "are delivered only to online peers."),
                         "MB"),
                {Min(0, "Cap must be 0 or more MB.")}),
  };
}

std::vector<conf::Setting> EmojiSettings() {
  const std::string g = "Emojis";
  conf::Setting recents = Hidden("app.emoji.recents", conf::kTypeStrings, json::Value::array(),
                                 "Frequently Used Emojis", "The account's most recently used emojis.");
  recents.Version = 1;
  return {
      WithRules(WithUnit(Int(kEmojiMaxSizeKB, kGlobal, g, 1, 1, "Emoji Max Size", "Largest custom emoji image."),
                         "KB"),
                {Min(16, "Emoji max size must be at least 16 KB.")}),
      WithRules(Int(kEmojiMaxPerServer, kGlobal, g, 2, 1, "Emoji Max Per Server",
                    "Custom emojis a server may hold; 0 means no limit."),
                {Min(0, "Emoji max per server must be 0 or more.")}),
      WithRules(Int(kEmojiMaxPerUser, kGlobal, g, 3, 1, "Emoji Max Per User",
                    "Personal emojis one identity may own; 0 means no limit."),
                {Min(0, "Emoji max per user must be 0 or more.")}),
      Visible(kEmojiAllowedFileTypes.name, conf::kTypeStrings, Strings(kDefaultEmojiTypes), kGlobal, g, 4, 0,
              "Emoji Allowed File Types",
              "MIME types accepted for emoji uploads, checked against the type sniffed from the bytes."),
      recents,
  };
}

std::vector<conf::Setting> CallSettings() {
  const std::string g = "Calls";
  auto b = [&](const conf::BoolKey& k, int order, std::string label, std::string what) {
    return Visible(k.name, conf::kTypeBool, k.fallback, kGlobal, g, order, 0, std::move(label), std::move(what));
  };
  auto i = [&](const conf::IntKey& k, int order, std::string label, std::string what) {
    return Int(k, kGlobal, g, order, 0, std::move(label), std::move(what));
  };
  // A port is a number from 1 to 65535 (version 1: the rules reach rows
  // stored without them).
  auto port = [&](const conf::IntKey& k, std::string label, std::string what) {
    return Call(WithRules(Int(k, kGlobal, g, 0, 1, label, std::move(what)),
                          {Min(1, label + " must be a port from 1 to 65535."), Max(65535, label + " must be a port from 1 to 65535.")}),
                true, true);
  };
  return {
      Call(b(kCallsEnabled, 1, "Calls Enabled",
             "Host-wide switch for voice and video calls; each server switches calls for itself, DM calls follow "
             "this switch."),
           false, false),
      Call(Visible(kStunServers.name, conf::kTypeString, std::string(kStunServers.fallback), kGlobal, g, 2, 0,
                   "STUN Servers", "Comma-separated ICE STUN URLs handed to every participant at join."),
           false, false),
      Call(WithRules(i(kMeshMaxParticipants, 3, "Mesh Max Participants",
                       "Participant cap of peer-to-peer calls; beyond it joins are refused unless conference mode "
                       "takes the call over."),
                     {Min(2, "Mesh max participants must be at least 2.")}),
           false, false),
      Call(b(kStunEnabled, 4, "Run Own STUN Server", "Run the embedded STUN listener on the STUN port."), false,
           true),
      port(kStunPort, "STUN Port", "UDP port of the embedded STUN listener."),
      Call(b(kTurnEnabled, 5, "Call Relay (TURN)", "Run the embedded TURN relay with per-call credentials."), false,
           true),
      port(kTurnPort, "TURN Port", "UDP and TCP port of the embedded TURN listener."),
      port(kTurnRelayPortMin, "TURN Relay Port Range Min", "First UDP port of the relay allocation range."),
      port(kTurnRelayPortMax, "TURN Relay Port Range Max", "Last UDP port of the relay allocation range."),
      Call(b(kSfuEnabled, 6, "Conference Mode (SFU)",
             "Run the embedded selective forwarding unit so large calls relay media through this host."),
           false, true),
      port(kSfuPort, "SFU Port", "Single UDP port of the forwarding unit."),
      Call(b(kTurnAllowPrivatePeers, 7, "Relay To Private Networks",
             "Let the TURN relay send to private and carrier-NAT addresses (10/8, 172.16/12, 192.168/16, "
             "100.64/10); loopback, link-local and this host stay refused."),
           false, true),
      Call(Visible(kCallListenAddress.name, conf::kTypeString, std::string(kCallListenAddress.fallback), kGlobal, g, 0,
                   0, "Call Listen Address",
                   "IPv4 address the STUN/TURN and conference listeners bind; empty binds the interface of the "
                   "server's own address, or every interface when that is loopback (browsers offer no "
                   "loopback candidate)."),
           true, true),
  };
}

std::vector<conf::Setting> BroadcastSettings() {
  const std::string g = "Streaming";
  conf::Setting id = Visible(kYoutubeClientID.name, conf::kTypeString, "", kGlobal, g, 4, 0,
                             "YouTube OAuth Client ID",
                             "OAuth client id for YouTube Live broadcasting, created in the provider's cloud console "
                             "with the YouTube Data API enabled.");
  id.Advanced = true;
  conf::Setting secret = Visible(kYoutubeClientSecret.name, conf::kTypeString, "", kGlobal, g, 5, 0,
                                 "YouTube OAuth Client Secret", "The OAuth client secret paired with the client id.");
  secret.Advanced = true;
  secret.Confidential = true;
  secret.Encrypted = true;
  auto hidden = [&](const conf::TextKey& key, int order, const char* label) {
    conf::Setting s = Visible(key.name, conf::kTypeString, std::string(key.fallback), kGlobal, g, order, 0, label,
                              "Base URL of the YouTube connection's outside service.");
    s.HideFromSettingsUI = true;
    return s;
  };
  return {
      Visible(kBroadcastEnabled.name, conf::kTypeBool, false, kGlobal, g, 1, 0, "Live Broadcast (RTMP)",
              "Allow calls on this instance's servers to be broadcast to RTMP ingest endpoints through a local "
              "ffmpeg transcode; needs conference mode."),
      Visible(kFfmpegPath.name, conf::kTypeString, std::string(kFfmpegPath.fallback), kGlobal, g, 2, 0,
              "FFmpeg Path", "The ffmpeg program used for the transcode (version 4 or later)."),
      WithRules(Int(kMaxDestinationsPerUser, kGlobal, g, 3, 0, "Max Destinations Per User",
                    "Broadcast destinations a user may store."),
                {Min(1, "At least 1 destination."), Max(64, "At most 64 destinations.")}),
      id,
      secret,
      hidden(kYoutubeAuthBaseURL, 6, "YouTube OAuth Authorization Base URL"),
      hidden(kYoutubeTokenBaseURL, 7, "YouTube OAuth Token Base URL"),
      hidden(kYoutubeApiBaseURL, 8, "YouTube Data API Base URL"),
  };
}

std::vector<conf::Setting> RetentionSettings() {
  const std::string g = "Retention";
  auto age = [&](const conf::IntKey& key, int order, const char* label, const char* sub, const char* description) {
    conf::Setting s = WithRules(WithUnit(Int(key, kGlobal, g, order, 0, label, description), "days"),
                                {Min(0, "Retention cannot be negative.")});
    if (sub) s.Subcategory = sub;
    return s;
  };
  conf::Setting last = Visible(kRetentionLastRun.name, conf::kTypeString, "", kGlobal, "", 0, 0, "Retention Last Run",
                               "Result of the most recent retention sweep.");
  last.HideFromSettingsUI = true;
  return {
      age(kRetentionMediaDays, 1, "Media Retention (Days)", nullptr,
          "Automatically delete stored media attachments older than this many days. 0 disables retention. Applies "
          "to this instance only \xE2\x80\x94 peer instances keep their own copies. Media referenced by "
          "knowledge-base articles is never removed."),
      age(kRetentionMessageDays, 2, "Message Retention (Days)", nullptr,
          "Automatically hard-delete channel messages older than this many days, including already-deleted ones. 0 "
          "disables retention. Knowledge-base articles are never removed. Applies to this instance only \xE2\x80\x94 "
          "peer instances keep their own copies."),
      age(kRetentionDMDays, 3, "Direct Message Retention (Days)", nullptr,
          "Automatically hard-delete direct messages older than this many days, across all conversations. 0 "
          "disables retention (default). Rows are removed by age \xE2\x80\x94 their content is never read. Applies "
          "to this instance only."),
      age(kRetentionPeerMediaDays, 4, "Peer Mirror Media Retention (Days)", "Peer Mirrors",
          "Ceiling for media mirrored from peer-joined servers: mirrors older than this are deleted even when "
          "general media retention is off, and a longer general TTL never exceeds it. 0 disables the ceiling. "
          "Applies to the local copies on this instance only."),
      age(kRetentionPeerMessageDays, 5, "Peer Mirror Message Retention (Days)", "Peer Mirrors",
          "Ceiling for messages mirrored from peer-joined servers: mirrors older than this are deleted even when "
          "general message retention is off, and a longer general TTL never exceeds it. 0 disables the ceiling. "
          "Applies to the local copies on this instance only."),
      last,
  };
}

std::vector<conf::Setting> DesktopNotificationSettings() {
  return {Visible(kDesktopNotifications.name, conf::kTypeBool, true, kUser, "Notifications", 2, 1,
                  "Desktop Notifications",
                  "Show a desktop notification for messages that pass the channel's level.")};
}

}  // namespace chat
