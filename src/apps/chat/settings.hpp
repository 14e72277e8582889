#pragma once
// The chat app's settings (namespace "brimel_chat"): the instance-wide
// switches and limits its administrator sets, each user's own upload cap and
// notification choice, and the screen states the web client keeps. Every
// reader passes the key's fallback, which equals the definition's default.

#include <array>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace chat {

// Media and uploads. The one-shot cap exists twice: per user and as the
// host's ceiling (a global row of the same key).
inline constexpr conf::IntKey kOneShotMaxKB{"chat.oneShotMaxKB", 10240};
inline constexpr conf::IntKey kVideoMaxSizeMb{"chat.videoMaxSizeMb", 2048};
inline constexpr conf::IntKey kMediaMaxPerMessage{"chat.mediaMaxPerMessage", 10};
inline constexpr conf::IntKey kMediaQuotaPerDayMb{"chat.mediaQuotaPerDayMb", 1024};
inline constexpr conf::IntKey kMediaTotalCapGb{"chat.mediaTotalCapGb", 0};
// Cleanup.
inline constexpr conf::IntKey kGuestTtlDays{"chat.cleanup.guestTtlDays", 0};
inline constexpr conf::IntKey kMediaTtlDays{"chat.cleanup.mediaTtlDays", 0};
// Retention ages in days (0: off) and the report of the last pass.
inline constexpr conf::IntKey kRetentionMediaDays{"chat.retention.mediaTtlDays", 0};
inline constexpr conf::IntKey kRetentionMessageDays{"chat.retention.messageTtlDays", 0};
inline constexpr conf::IntKey kRetentionDMDays{"chat.retention.dmTtlDays", 0};
inline constexpr conf::IntKey kRetentionPeerMediaDays{"chat.retention.peerMediaTtlDays", 0};
inline constexpr conf::IntKey kRetentionPeerMessageDays{"chat.retention.peerMessageTtlDays", 0};
inline constexpr conf::TextKey kRetentionLastRun{"chat.retention.lastRun", ""};
// Notifications.
inline constexpr conf::TextKey kNotificationService{"notifications.service", ""};
inline constexpr conf::KeyValKey kNotificationLevels{"notifications.levels"};
inline constexpr conf::BoolKey kDesktopNotifications{"chat.notifications.desktop", true};
// Store-and-forward delivery.
inline constexpr conf::IntKey kStoreForwardTtlDays{"chat.storeForwardTtlDays", 30};
inline constexpr conf::IntKey kStoreForwardCapMb{"chat.storeForwardCapMb", 0};
// Emojis.
inline constexpr conf::IntKey kEmojiMaxSizeKB{"emoji.maxSizeKB", 256};
inline constexpr conf::IntKey kEmojiMaxPerServer{"emoji.maxPerServer", 50};
inline constexpr conf::IntKey kEmojiMaxPerUser{"emoji.maxPerUser", 100};
inline constexpr std::array<std::string_view, 4> kDefaultEmojiTypes{"image/png", "image/gif", "image/webp",
                                                                     "image/jpeg"};
inline constexpr conf::TextListKey kEmojiAllowedFileTypes{"emoji.allowedFileTypes", kDefaultEmojiTypes};
// Calls.
inline constexpr conf::BoolKey kCallsEnabled{"chat.calls.enabled", true};
inline constexpr conf::TextKey kStunServers{
    "chat.calls.stunServers",
    "stun:stun.brimel.net:3478, stun:stun.l.google.com:19302, stun:stun1.l.google.com:19302"};
inline constexpr conf::IntKey kMeshMaxParticipants{"chat.calls.meshMaxParticipants", 8};
inline constexpr conf::BoolKey kStunEnabled{"chat.calls.stunEnabled", false};
inline constexpr conf::IntKey kStunPort{"chat.calls.stunPort", 3478};
inline constexpr conf::BoolKey kTurnEnabled{"chat.calls.turnEnabled", true};
inline constexpr conf::IntKey kTurnPort{"chat.calls.turnPort", 3478};
inline constexpr conf::IntKey kTurnRelayPortMin{"chat.calls.turnRelayPortMin", 49160};
inline constexpr conf::IntKey kTurnRelayPortMax{"chat.calls.turnRelayPortMax", 49200};
inline constexpr conf::BoolKey kSfuEnabled{"chat.calls.sfuEnabled", false};
inline constexpr conf::IntKey kSfuPort{"chat.calls.sfuPort", 3479};
/// Whether the TURN relay may reach private and carrier-NAT addresses.
inline constexpr conf::BoolKey kTurnAllowPrivatePeers{"chat.calls.turnAllowPrivatePeers", false};
/// The IPv4 address the call listeners bind; empty: the interface of the
/// server's own listening address.
inline constexpr conf::TextKey kCallListenAddress{"chat.calls.listenAddress", ""};
// Live broadcast.
inline constexpr conf::BoolKey kBroadcastEnabled{"chat.broadcast.enabled", false};
inline constexpr conf::TextKey kFfmpegPath{"chat.broadcast.ffmpegPath", "ffmpeg"};
inline constexpr conf::IntKey kMaxDestinationsPerUser{"chat.broadcast.maxDestinationsPerUser", 8};
inline constexpr conf::TextKey kYoutubeClientID{"chat.broadcast.youtubeClientId", ""};
inline constexpr conf::TextKey kYoutubeClientSecret{"chat.broadcast.youtubeClientSecret", ""};

/// The 24 base definitions: screen states, uploads, cleanup, notification
/// service and levels, delivery.
std::vector<conf::Setting> BaseSettings();
/// The four emoji limits, then the user's recent emojis.
std::vector<conf::Setting> EmojiSettings();
/// The eleven call definitions and the relay's private-network switch.
std::vector<conf::Setting> CallSettings();
/// The five streaming definitions.
std::vector<conf::Setting> BroadcastSettings();
/// The five retention ages, then the hidden report of the last pass.
std::vector<conf::Setting> RetentionSettings();
/// The desktop notification switch.
std::vector<conf::Setting> DesktopNotificationSettings();

}  // namespace chat
