#pragma once
// The ten built-in commands: help, start, chatid, whoami, whois, pair,
// unlink, acl, newchat and endchat.

#include <functional>
#include <string>
#include <vector>

#include "apps/telegram_bot/core/dispatch.hpp"

namespace telegram_bot::builtins {

class BuiltIns final : public core::BuiltInHandler {
 public:
  /// `store` gives the store of the moment; `hooks` the agent mode's
  /// answers to /newchat and /endchat.
  BuiltIns(std::function<core::Store()> store, const core::Hooks& hooks) : store_(std::move(store)), hooks_(&hooks) {}

  std::vector<std::string> Commands() const override;
  core::ModeResponse Handle(const core::ModeRequest& r) override;
  bool IsBuiltIn(const std::string& id) const override;

 private:
  core::ModeResponse Help(const core::ModeRequest& r) const;
  core::ModeResponse WhoIs(const core::ModeRequest& r) const;
  core::ModeResponse Pair(const core::ModeRequest& r) const;
  core::ModeResponse Unlink(const core::ModeRequest& r) const;
  core::ModeResponse Acl(const core::ModeRequest& r) const;

  std::function<core::Store()> store_;
  const core::Hooks* hooks_;
};

}  // namespace telegram_bot::builtins
