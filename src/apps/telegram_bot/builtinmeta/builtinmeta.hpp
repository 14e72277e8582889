#pragma once
// The table of the bot's built-in commands, in the order help and menus
// use.

#include <string>
#include <string_view>
#include <vector>

namespace telegram_bot::builtinmeta {

struct Spec {
  std::string ID;
  std::string Label;
  std::string Description;
  /// Runs whatever the chat's policy says.
  bool AlwaysAllowed = false;
  bool Hidden = false;
};

/// The ten built-ins, in table order.
const std::vector<Spec>& Specs();
/// The row of `id` (compared exactly), or null.
const Spec* Find(std::string_view id);

}  // namespace telegram_bot::builtinmeta
