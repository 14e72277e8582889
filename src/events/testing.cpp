#include "events/testing.hpp"

#include "events/bus.hpp"

namespace events {

void ResetForTest() { Default().Reset(); }

}  // namespace events
