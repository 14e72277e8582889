#include "apps/telegram_bot/types/records.hpp"

namespace telegram_bot {

void Binding::Describe(rec::Record<Binding>& r) {
  r.Name("types.Binding").Table("telegram_bot_bindings");
  r.Field("ID", &Binding::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("TerminalUserID", &Binding::TerminalUserID).Json("terminalUserId").Index();
  r.Field("ChatID", &Binding::ChatID).Json("chatId").Index();
  r.Field("ChatType", &Binding::ChatType).Json("chatType");
  r.Field("ChatTitle", &Binding::ChatTitle).Json("chatTitle");
  r.Field("TelegramUserID", &Binding::TelegramUserID).Json("telegramUserId").Index();
  r.Field("TelegramUsername", &Binding::TelegramUsername).Json("telegramUsername");
  r.Field("TelegramName", &Binding::TelegramName).Json("telegramName");
  r.Field("Role", &Binding::Role).Json("role");
  r.Field("Label", &Binding::Label).Json("label");
  r.Field("CreatedAt", &Binding::CreatedAt).Json("createdAt");
  r.Field("LastSeenAt", &Binding::LastSeenAt).Json("lastSeenAt");
}

void PairCode::Describe(rec::Record<PairCode>& r) {
  r.Name("types.PairCode").Table("telegram_bot_pair_codes");
  r.Field("ID", &PairCode::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Code", &PairCode::Code).Json("code").UniqueIndex();
  r.Field("TerminalUserID", &PairCode::TerminalUserID).Json("terminalUserId").Index();
  r.Field("Label", &PairCode::Label).Json("label");
  r.Field("Role", &PairCode::Role).Json("role");
  r.Field("ExpiresAt", &PairCode::ExpiresAt).Json("expiresAt");
  r.Field("UsedAt", &PairCode::UsedAt).Json("usedAt");
  r.Field("UsedBindingID", &PairCode::UsedBindingID).Json("usedBindingId");
  r.Field("CreatedAt", &PairCode::CreatedAt).Json("createdAt");
}

void DefaultUserPolicy::Describe(rec::Record<DefaultUserPolicy>& r) {
  r.Name("types.DefaultUserPolicy").Table("telegram_bot_default_user_policies");
  r.Field("ID", &DefaultUserPolicy::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("BindingID", &DefaultUserPolicy::BindingID).Json("bindingId").UniqueIndex();
  r.Field("AllowedCommands", &DefaultUserPolicy::AllowedCommands).Json("allowedCommands").JsonColumn();
  r.Field("AllowedAgentTools", &DefaultUserPolicy::AllowedAgentTools).Json("allowedAgentTools").JsonColumn();
  r.Field("UpdatedAt", &DefaultUserPolicy::UpdatedAt).Json("updatedAt");
}

void UserPolicy::Describe(rec::Record<UserPolicy>& r) {
  r.Name("types.UserPolicy").Table("telegram_bot_user_policies");
  r.Field("ID", &UserPolicy::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("BindingID", &UserPolicy::BindingID).Json("bindingId").Index();
  r.Field("TelegramUserID", &UserPolicy::TelegramUserID).Json("telegramUserId");
  r.Field("DisplayName", &UserPolicy::DisplayName).Json("displayName");
  r.Field("AllowedCommands", &UserPolicy::AllowedCommands).Json("allowedCommands").JsonColumn();
  r.Field("AllowedAgentTools", &UserPolicy::AllowedAgentTools).Json("allowedAgentTools").JsonColumn();
  r.Field("FirstSeenAt", &UserPolicy::FirstSeenAt).Json("firstSeenAt");
  r.Field("LastSeenAt", &UserPolicy::LastSeenAt).Json("lastSeenAt");
}

void AclRule::Describe(rec::Record<AclRule>& r) {
  r.Name("types.AclRule").Table("telegram_bot_acl_rules");
  r.Field("ID", &AclRule::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("BindingID", &AclRule::BindingID).Json("bindingId").Index();
  r.Field("Command", &AclRule::Command).Json("command");
  r.Field("Allow", &AclRule::Allow).Json("allow");
  r.Field("CreatedAt", &AclRule::CreatedAt).Json("createdAt");
}

void ModeState::Describe(rec::Record<ModeState>& r) {
  r.Name("types.ModeState").Table("telegram_bot_mode_state");
  r.Field("ID", &ModeState::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("BindingID", &ModeState::BindingID).Json("bindingId").UniqueIndex();
  r.Field("Mode", &ModeState::Mode).Json("mode");
  r.Field("Scope", &ModeState::Scope).Json("scope").JsonColumn();
  r.Field("UpdatedAt", &ModeState::UpdatedAt).Json("updatedAt");
}

void PendingConfirmation::Describe(rec::Record<PendingConfirmation>& r) {
  r.Name("types.PendingConfirmation").Table("telegram_bot_pending_confirmations");
  r.Field("ID", &PendingConfirmation::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Token", &PendingConfirmation::Token).Json("token").UniqueIndex();
  r.Field("BindingID", &PendingConfirmation::BindingID).Json("bindingId").Index();
  r.Field("ChatID", &PendingConfirmation::ChatID).Json("chatId");
  r.Field("TelegramUserID", &PendingConfirmation::TelegramUserID).Json("telegramUserId");
  r.Field("Command", &PendingConfirmation::Command).Json("command");
  r.Field("Args", &PendingConfirmation::Args).Json("args");
  r.Field("Mode", &PendingConfirmation::Mode).Json("mode");
  r.Field("ExpiresAt", &PendingConfirmation::ExpiresAt).Json("expiresAt").Index();
  r.Field("CreatedAt", &PendingConfirmation::CreatedAt).Json("createdAt");
}

void AuditEntry::Describe(rec::Record<AuditEntry>& r) {
  r.Name("types.AuditEntry").Table("telegram_bot_audit_log");
  r.Field("ID", &AuditEntry::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("BindingID", &AuditEntry::BindingID).Json("bindingId").Index();
  r.Field("TerminalUserID", &AuditEntry::TerminalUserID).Json("terminalUserId").Index();
  r.Field("ChatID", &AuditEntry::ChatID).Json("chatId").Index();
  r.Field("TelegramUserID", &AuditEntry::TelegramUserID).Json("telegramUserId");
  r.Field("TelegramUsername", &AuditEntry::TelegramUsername).Json("telegramUsername");
  r.Field("Mode", &AuditEntry::Mode).Json("mode");
  r.Field("Command", &AuditEntry::Command).Json("command");
  r.Field("Args", &AuditEntry::Args).Json("args");
  r.Field("Outcome", &AuditEntry::Outcome).Json("outcome");
  r.Field("Message", &AuditEntry::Message).Json("message");
  r.Field("CreatedAt", &AuditEntry::CreatedAt).Json("createdAt").Index();
}

}  // namespace telegram_bot
