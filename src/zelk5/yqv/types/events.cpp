#include "zelk5/yqv/types/events.hpp"

#include "ws/ws.hpp"

namespace zelk5::yqv::types {

const std::vector<std::string>& EventNames() {
  static const std::vector<std::string> names{
      kEventStratStateUpdate, kEventStratUpdate,  kEventRangeUpdated,     kEventSignalCreated,
      kEventTradeOpened,      kEventTradeFailed,  kEventScaleOutExecuted, kEventPositionClosed,
  };
  return names;
}

void RegisterEvents() { ws::RegisterEvents(EventNames()); }

}  // namespace zelk5::yqv::types
