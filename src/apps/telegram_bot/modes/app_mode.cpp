#include "apps/telegram_bot/modes/app_mode.hpp"

#include "global/format.hpp"

namespace telegram_bot::modes {

bool AppMode::Disabled(const commands::Spec& s, const core::ModeRequest& r) const {
  return !s.AppID.empty() && r.Bound.ID != 0 && enabled_ && !enabled_(s.AppID, r.Bound.TerminalUserID);
}

core::ModeResponse AppMode::Handle(const core::ModeRequest& r) {
  if (r.Command.empty()) return {};
  if (r.Command == "commands") return ListCommands(r);
  auto spec = registry_->Lookup(r.Command);
  if (!spec) return {.Reply = global::Sprintf("Unknown command `/%s`. Try `/commands`.", r.Command), .Markdown = true};
  if (Disabled(*spec, r)) {
    return {.Reply = global::Sprintf("Command `/%s` is not available (app disabled).", spec->ID), .Markdown = true};
  }
  return spec->Run({.Bound = r.Bound, .Args = r.Args});
}

core::ModeResponse AppMode::ListCommands(const core::ModeRequest& r) const {
  std::string text = "Available commands:\n";
  bool any = false;
  const core::Store store = store_();
  for (const auto& s : registry_->All()) {
    if (Disabled(s, r)) continue;
    if (s.Available && !s.Available(r.Bound.ID != 0 ? &r.Bound : nullptr)) continue;
    if (r.Bound.ID != 0 && !store.EvaluateCommand(&r.Bound, r.SenderTelegramUserID, s.ID).allowed) continue;
    text += global::Sprintf("/%s — %s\n", s.ID, s.Label);
    any = true;
  }
  if (!any) return {.Reply = "No app commands are currently available."};
  return {.Reply = text};
}

}  // namespace telegram_bot::modes
