#include "apps/telegram_bot/core/agents_bridge.hpp"

#include "apps/telegram_bot/core/core.hpp"

namespace telegram_bot::core {

void SetAgentsBridge(std::shared_ptr<AgentsChatBridge> bridge) { Current().agents_bridge = std::move(bridge); }

AgentsChatBridge* AgentsBridge() {
  AgentsChatBridge* b = Current().agents_bridge.get();
  return b != nullptr && b->Ready() ? b : nullptr;
}

}  // namespace telegram_bot::core
