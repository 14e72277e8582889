#pragma once
// The Telegram bot's stored records: paired chats, pairing codes, access
// policies, mode state, pending confirmations and the audit log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace telegram_bot {

/// One paired chat of one terminal user; at most one per (user, chat).
struct Binding {
  std::uint64_t ID = 0;
  std::uint64_t TerminalUserID = 0;
  std::int64_t ChatID = 0;
  std::string ChatType;
  std::string ChatTitle;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;
  std::string TelegramName;
  std::string Role;
  std::string Label;
  global::Time CreatedAt;
  global::Time LastSeenAt;
  static void Describe(rec::Record<Binding>& r);
};

/// A one-time pairing code "XXXX-XXXX-XXXX", valid 15 minutes.
struct PairCode {
  std::uint64_t ID = 0;
  std::string Code;
  std::uint64_t TerminalUserID = 0;
  std::string Label;
  std::string Role;
  global::Time ExpiresAt;
  std::optional<global::Time> UsedAt;
  std::uint64_t UsedBindingID = 0;
  global::Time CreatedAt;
  static void Describe(rec::Record<PairCode>& r);
};

/// The policy of a binding for every Telegram user of the chat.
struct DefaultUserPolicy {
  std::uint64_t ID = 0;
  std::uint64_t BindingID = 0;
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> AllowedAgentTools;
  global::Time UpdatedAt;
  static void Describe(rec::Record<DefaultUserPolicy>& r);
};

/// One Telegram user's override; an absent list falls back to the default.
struct UserPolicy {
  std::uint64_t ID = 0;
  std::uint64_t BindingID = 0;
  std::int64_t TelegramUserID = 0;
  std::string DisplayName;
  std::optional<std::vector<std::string>> AllowedCommands;
  std::optional<std::vector<std::string>> AllowedAgentTools;
  global::Time FirstSeenAt;
  global::Time LastSeenAt;
  static void Describe(rec::Record<UserPolicy>& r);
};

struct AclRule {
  std::uint64_t ID = 0;
  std::uint64_t BindingID = 0;
  std::string Command;
  bool Allow = false;
  global::Time CreatedAt;
  static void Describe(rec::Record<AclRule>& r);
};

/// The binding's current mode ("app" or "agent") and the agent's scope.
struct ModeState {
  std::uint64_t ID = 0;
  std::uint64_t BindingID = 0;
  std::string Mode;
  std::map<std::string, std::string> Scope;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ModeState>& r);
};

/// A button press that only one Telegram user may answer within 120 s.
struct PendingConfirmation {
  std::uint64_t ID = 0;
  std::string Token;
  std::uint64_t BindingID = 0;
  std::int64_t ChatID = 0;
  std::int64_t TelegramUserID = 0;
  std::string Command;
  std::string Args;
  std::string Mode;
  global::Time ExpiresAt;
  global::Time CreatedAt;
  static void Describe(rec::Record<PendingConfirmation>& r);
};

/// Outcomes of audited events.
inline constexpr const char* kOutcomeOK = "ok";
inline constexpr const char* kOutcomeError = "error";
inline constexpr const char* kOutcomeDenied = "denied";
inline constexpr const char* kOutcomeRateLimited = "rate_limited";
inline constexpr const char* kOutcomeConfirmed = "confirmed";
inline constexpr const char* kOutcomeCancelled = "cancelled";

struct AuditEntry {
  std::uint64_t ID = 0;
  std::uint64_t BindingID = 0;
  std::uint64_t TerminalUserID = 0;
  std::int64_t ChatID = 0;
  std::int64_t TelegramUserID = 0;
  std::string TelegramUsername;
  std::string Mode;
  std::string Command;
  std::string Args;
  std::string Outcome;
  std::string Message;
  global::Time CreatedAt;
  static void Describe(rec::Record<AuditEntry>& r);
};

}  // namespace telegram_bot
