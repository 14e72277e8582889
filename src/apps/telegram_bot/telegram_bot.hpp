#pragma once
// The Telegram bot app: one long-polling bot per user who stored a token,
// the routes of its three pages (linked chats, audit log, settings) and the
// command menus of every paired chat.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app.hpp"
#include "apps/telegram_bot/core/dispatch.hpp"
#include "conf/config.hpp"
#include "web/routes.hpp"

namespace telegram_bot {

class TelegramBotApp final : public apps::App {
 public:
  /// Keeps the bot's state and its command registry in the program's
  /// services.
  static void KeepState(services::Services& services);
  TelegramBotApp();
  ~TelegramBotApp() override;

  std::string ID() const override { return kID; }
  std::string ApiPrefix() const override { return "telegram-bot"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override { return "brimel"; }
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t user_id) override;
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{};
  }
  std::string Description() const override;
  std::string Icon() const override { return "telegram"; }
  std::string Name() const override { return "Telegram Bot"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  /// The running manager; null before Setup.
  core::Manager* Bots() const { return manager_.get(); }
  /// Brings the user's bot in step with the user's settings and app state.
  void SyncBotForUser(std::uint64_t user_id);
  /// The command menu of a chat for one member (0: the chat's default).
  std::vector<telegram::BotCommand> BuildCommandMenu(const Binding& b, std::int64_t telegram_user_id) const;
  void SetChatCommands(const Binding& b) const;

  static constexpr const char* kID = "brimel_telegram_bot";

 private:
  core::Store Data() const;
  void SyncConfiguredBots();
  void RefreshBindingMenusForUser(std::uint64_t user_id) const;
  void RefreshAllBindingMenus() const;
  void OnBindingChanged(const Binding& b) const;
  std::function<void()> StartTyping(std::uint64_t user_id, std::int64_t chat_id) const;
  void SendToolConfirm(std::uint64_t user_id, std::int64_t chat_id, const std::string& id,
                       const std::string& text) const;
  std::string TrimmedToken(std::uint64_t user_id) const;
  global::Error RegisterRoutes(web::RouteGroup& api);
  /// The binding named by the path for the session's user, or a 1009 reply.
  std::optional<Binding> OwnBinding(web::Ctx& c) const;
  /// As OwnBinding, refusing a private chat (members have no overrides there).
  std::optional<Binding> OwnGroupBinding(web::Ctx& c) const;

  void Status(web::Ctx& c);
  void Enable(web::Ctx& c);
  void Disable(web::Ctx& c);
  void ListCommands(web::Ctx& c);
  void ListBindings(web::Ctx& c);
  void UnlinkBinding(web::Ctx& c);
  void RenameBinding(web::Ctx& c);
  void GetDefaultPolicy(web::Ctx& c);
  void SetDefaultPolicy(web::Ctx& c);
  void ListUserPolicies(web::Ctx& c);
  void UpsertUserPolicy(web::Ctx& c);
  void DeleteUserPolicy(web::Ctx& c);
  void ListPairCodes(web::Ctx& c);
  void CreatePairCode(web::Ctx& c);
  void RevokePairCode(web::Ctx& c);
  void ClearExpiredPairCodes(web::Ctx& c);
  void ListAuditLog(web::Ctx& c);

  conf::Config* cfg_ = nullptr;
  std::shared_ptr<core::Dispatch> dispatch_;
  std::unique_ptr<core::Manager> manager_;
};

}  // namespace telegram_bot
