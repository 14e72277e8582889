#pragma once
// The AI assistant's scope "yqv" and its six tools, through which a user
// manages the strategy's triggers in conversation: list triggers, list an
// account's markets, create or update a trigger, change chosen execution
// fields, enable or disable one, and remove one.
//
// Start-up registers the scope and the tools before any app is set up. The
// writes are the strategy app's trigger operations, which its Setup hands
// over as hooks; until then the save, toggle and remove tools refuse, the
// market lookup is not available, and a field update writes the row but
// neither restarts the strategy nor pushes to external sockets. Every tool
// acts for the conversation's user, reads the database afresh and finds
// only that user's rows; the writing tools ask the user first and write
// nothing before an approval.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "plugin_common/trading/market.hpp"
#include "program/part.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::aitools {

inline constexpr std::string_view kScopeKey = "yqv";

/// The strategy app's operations the tools reach, each acting for the user
/// it is given.
struct Hooks {
  /// Stores the trigger (new when its ID is 0) and restarts its strategy.
  std::function<::global::Error(const context::Context& c, std::uint64_t user_id, trigger::Trigger& t)> save_trigger;
  std::function<::global::Error(std::uint64_t user_id, std::uint64_t trigger_id, bool enabled)> set_trigger_enabled;
  std::function<::global::Error(std::uint64_t user_id, std::uint64_t trigger_id)> remove_trigger;
  std::function<::global::Error(std::uint64_t trigger_id)> restart_strategy;
  /// The user's saved presets as a context block; empty when none.
  std::function<std::string(std::uint64_t user_id)> presets_context;
  /// The markets of one of the user's accounts.
  std::function<::global::Result<std::vector<plugin_common::trading::Market>>(
      const context::Context& c, std::uint64_t user_id, std::uint64_t account_id)>
      list_markets;
};

/// The live push to the user's external sockets under a browser event name.
using FanoutFunc = std::function<void(std::uint64_t user_id, std::string_view event, const json::Value& payload)>;

/// Installs the app's operations (its Setup; kept for the rest of the run).
void SetHooks(Hooks hooks);
/// Installs the live push (later in the app's Setup).
void SetFanoutEvent(FanoutFunc fanout);

/// The hooks of one server; empty until the app's Setup.
struct State;
::global::Installed<State> InstallState();

/// The scope, then the tools in their order.
void Register();
aichat::ScopeDescriptor Scope();
/// list_yqv_triggers, list_yqv_markets, save_yqv_trigger,
/// update_yqv_trigger_fields, toggle_yqv_trigger, remove_yqv_trigger.
std::vector<aichat::ScopeTool> Tools();
/// The start-up part that registers them.
server::Part ServerPart();

/// The scope's fixed instruction text.
std::string_view StaticContext();
/// The user's accounts and triggers (and saved presets) as context text.
::global::Result<std::string> BuildDynamicContext(std::uint64_t user_id);
/// The preview card of a save.
std::vector<aichat::ConfirmField> BuildTriggerConfirmFields(std::string_view title, const trigger::Trigger& t,
                                                            std::string_view account_label);
/// Fills those of the three values that are 0 with the most common non-zero
/// value among the user's triggers, else 2.0, 100 and 1.0.
void ApplyTriggerDefaults(std::uint64_t user_id, double& tp_multiple, double& risk_amount, double& hard_stop_multiple);
/// The display form of an updatable field's value.
std::string FriendlyFieldValue(std::string_view key, const json::Value& value);

}  // namespace zelk5::yqv::aitools
