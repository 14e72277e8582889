#pragma once
// The commands other apps offer in paired chats, by ID. Apps register them
// in their Setup; the bot reads them.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/telegram_bot/core/mode.hpp"
#include "global/slot.hpp"

namespace telegram_bot::commands {

struct RunContext {
  Binding Bound;
  std::string Args;
};

struct Spec {
  /// The owning app; while it is disabled for the bot's owner the command
  /// is neither listed nor run. Empty: no check.
  std::string AppID;
  /// Without "/"; compared exactly.
  std::string ID;
  std::string Label;
  std::string Description;
  bool RequiresConfirm = false;
  /// Whether the command is offered (null binding: without one); none:
  /// always.
  std::function<bool(const Binding*)> Available;
  std::function<core::ModeResponse(const RunContext&)> Run;
};

/// Thread-safe. `Available` functions run under the read lock and must not
/// register commands.
class Registry {
 public:
  /// Stores `s`, replacing one of its ID, then tells the change listener
  /// (outside the lock). A command without `Run` is not stored.
  void Register(Spec s);
  /// The registered command, unless its `Available` refuses an absent binding.
  std::optional<Spec> Lookup(const std::string& id) const;
  /// Ascending by ID (byte order).
  std::vector<Spec> All() const;
  std::vector<std::string> AllIDs() const;
  /// Set once by the bot app's Setup.
  void SetChangeListener(std::function<void(const Spec&)> fn);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Spec> specs_;
  std::function<void(const Spec&)> listener_;
};

global::Installed<Registry> InstallRegistry();
/// The installed registry.
Registry& Shared();

}  // namespace telegram_bot::commands
