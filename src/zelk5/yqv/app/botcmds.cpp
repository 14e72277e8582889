#include "zelk5/yqv/app/botcmds.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "apps/telegram_bot/commands/commands.hpp"
#include "global/format.hpp"
#include "plugin_common/utils/parsing.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/manager/manager.hpp"

namespace zelk5::yqv::app {

using ::global::Sprintf;
using telegram_bot::commands::RunContext;
using telegram_bot::core::ModeResponse;
using trigger::Trigger;
using yqv::global::Log;

namespace {

constexpr const char* kUsage = "Please provide a trigger ID: `/yqv_close_position <id>`";

// "<label> 🟢|🔴\n<schedule>".
std::string TriggerBlock(const Trigger& t) {
  return Sprintf("%s %s\n%s", TriggerDisplayLabel(t), t.Enabled ? "\U0001F7E2" : "\U0001F534", t.FormatTimeRange());
}

// The header, an empty line, then the blocks separated by empty lines.
std::string TriggerList(const char* header, const std::vector<Trigger>& triggers) {
  std::string out = std::string(header) + "\n\n";
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += TriggerBlock(triggers[i]);
  }
  return out;
}

ModeResponse Reply(std::string text, bool markdown = false, ::global::Error err = {}) {
  ModeResponse r;
  r.Reply = std::move(text);
  r.Markdown = markdown;
  r.Error = std::move(err);
  return r;
}

// A positive unsigned decimal with nothing else around it but blanks.
std::optional<std::uint64_t> ReadTriggerID(std::string_view args) {
  const std::string_view s = plugin_common::utils::TrimSpace(args);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace

std::string TriggerDisplayLabel(const Trigger& t) {
  if (auto label = plugin_common::utils::TrimSpace(t.Market.Label); !label.empty()) return std::string(label);
  if (auto symbol = plugin_common::utils::TrimSpace(t.Market.Symbol); !symbol.empty()) return std::string(symbol);
  return "[Unknown Market]";
}

std::string EscapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_' || c == '*' || c == '[' || c == ']' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

void YqvApp::RegisterTelegramCommands() {
  using Run = ModeResponse (YqvApp::*)(const RunContext&);
  struct Row {
    const char* id;
    const char* label;
    const char* description;
    bool confirm;
    Run run;
  };
  const Row rows[] = {
      {kCmdTriggers, "List triggers", "Shows all configured triggers with current state.", false,
       &YqvApp::CmdListTriggers},
      {kCmdPositions, "List open positions", "Shows triggers that currently hold a position.", false,
       &YqvApp::CmdListPositions},
      {kCmdToggleTrigger, "Toggle trigger", "Shows inline buttons to enable or disable YQV triggers.", false,
       &YqvApp::CmdToggleTrigger},
      {kCmdClosePosition, "Close position",
       "Closes the position for a trigger. Usage: /yqv_close_position \\<triggerId\\>", true,
       &YqvApp::CmdClosePosition},
  };
  for (const Row& row : rows) {
    telegram_bot::commands::Spec s;
    s.AppID = std::string(yqv::global::kAppID);
    s.ID = row.id;
    s.Label = row.label;
    s.Description = row.description;
    s.RequiresConfirm = row.confirm;
    s.Run = [this, run = row.run](const RunContext& c) { return (this->*run)(c); };
    telegram_bot::commands::Shared().Register(std::move(s));
  }
}

::global::Result<std::vector<Trigger>> YqvApp::LoadUserTriggers(std::uint64_t user_id) const {
  return DB().Find<Trigger>("user_id = ?", {user_id}, {.order = "\"id\" ASC"});
}

ModeResponse YqvApp::CmdListTriggers(const RunContext& c) {
  auto triggers = LoadUserTriggers(c.Bound.TerminalUserID);
  if (!triggers.ok()) return Reply("Failed to load triggers.", false, triggers.error());
  if (triggers->empty()) return Reply("No triggers configured.");
  return Reply(TriggerList("Triggers:", *triggers));
}

ModeResponse YqvApp::CmdListPositions(const RunContext& c) {
  auto triggers = DB().Find<Trigger>("user_id = ?", {c.Bound.TerminalUserID});
  if (!triggers.ok()) return Reply("Failed to load positions.", false, triggers.error());
  std::string text = "*Open positions:*\n";
  bool any = false;
  // Without a cache no trigger has a cached position.
  if (Manager().GetCache().ok()) {
    for (const Trigger& t : *triggers) {
      auto entry = Manager().CachedOrders(t.ID);
      if (!entry.ok() || !entry->Position) continue;
      text += Sprintf("\u2022 `%d` %s %s qty=%s\n", t.ID, EscapeMarkdown(t.Market.Symbol), entry->Position->Side,
                      entry->Position->Quantity);
      any = true;
    }
  }
  if (!any) return Reply("No open positions.");
  return Reply(std::move(text), true);
}

ModeResponse YqvApp::CmdToggleTrigger(const RunContext& c) { return BuildToggleTriggerResponse(c.Bound.TerminalUserID); }

ModeResponse YqvApp::BuildToggleTriggerResponse(std::uint64_t user_id) {
  auto triggers = LoadUserTriggers(user_id);
  if (!triggers.ok()) return Reply("Failed to load triggers.", false, triggers.error());
  if (triggers->empty()) return Reply("No triggers configured.");
  ModeResponse r = Reply(TriggerList("Toggle triggers:", *triggers));
  telegram_bot::core::InlineActionsRequest buttons;
  for (const Trigger& t : *triggers) {
    telegram_bot::core::InlineAction a;
    a.Text = Sprintf("%s %s (%s)", t.Enabled ? "Disable" : "Enable", TriggerDisplayLabel(t), t.FormatTimeRange());
    // The stored flag decides at the press, not the caption.
    a.Apply = [this, user_id, id = t.ID] {
      auto toggled = ToggleTriggerEnabled(user_id, id);
      if (!toggled.ok()) return Reply("Failed to update trigger.", false, toggled.error());
      return Reply("Trigger updated.");
    };
    buttons.Rows.push_back({std::move(a)});
  }
  r.InlineActions = std::move(buttons);
  return r;
}

ModeResponse YqvApp::CmdClosePosition(const RunContext& c) {
  const auto id = ReadTriggerID(c.Args);
  if (!id) return Reply(kUsage, true);
  auto t = DB().First<Trigger>("id = ? AND user_id = ?", {*id, c.Bound.TerminalUserID});
  if (!t.ok()) {
    if (!t.error().Is(::global::errs::kNotFound)) {
      Log().Errorf("Failed to load trigger %d for a close: %v", *id, t.error());
    }
    return Reply(Sprintf("Trigger %d not found.", *id));
  }
  ModeResponse r;
  r.Confirm = telegram_bot::core::ConfirmRequest{
      .Prompt = Sprintf("Really close position for trigger `%d` (%s)?", *id, EscapeMarkdown(t->Market.Symbol)),
      .Command = kCmdClosePosition,
      .Args = c.Args,
      .Apply = [this, trigger_id = *id] {
        auto s = Manager().GetStrategy(trigger_id);
        if (!s.ok()) return Reply("Strategy is not running.");
        if (auto err = (*s)->ClosePosition()) return Reply("Error: " + err.Text(), false, err);
        return Reply(Sprintf("Position for trigger `%d` closed.", trigger_id), true);
      }};
  return r;
}

}  // namespace zelk5::yqv::app
