#pragma once
// The mode "app": runs the commands other apps registered and answers
// "/commands".

#include <cstdint>
#include <functional>
#include <string>

#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"

namespace telegram_bot::modes {

class AppMode final : public core::Mode {
 public:
  /// `enabled` answers whether an app is switched on for a user.
  AppMode(commands::Registry& registry, std::function<core::Store()> store,
          std::function<bool(const std::string& app_id, std::uint64_t user_id)> enabled)
      : registry_(&registry), store_(std::move(store)), enabled_(std::move(enabled)) {}

  bool Available(const Binding&) const override { return true; }
  std::string Description() const override { return "Run commands exposed by individual apps."; }
  core::ModeResponse Handle(const core::ModeRequest& r) override;
  std::string ID() const override { return "app"; }
  std::string Label() const override { return "App Mode"; }
  global::Error OnEnter(const Binding&) override { return {}; }
  global::Error OnLeave(const Binding&) override { return {}; }

 private:
  core::ModeResponse ListCommands(const core::ModeRequest& r) const;
  bool Disabled(const commands::Spec& s, const core::ModeRequest& r) const;

  commands::Registry* registry_;
  std::function<core::Store()> store_;
  std::function<bool(const std::string&, std::uint64_t)> enabled_;
};

}  // namespace telegram_bot::modes
