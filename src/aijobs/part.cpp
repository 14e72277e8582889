#include "aijobs/part.hpp"

#include "aijobs/aijobs.hpp"
#include "services/services.hpp"

namespace aijobs {

server::Part StatePart() {
  return {.name = "ai jobs state",
          .state = [](services::Services& services) { services.Keep(aijobs::InstallState()); }};
}

server::Part ServerPart() {
  return {.name = "ai jobs", .init = server::Hook(&aijobs::RegisterScope)};
}

}  // namespace aijobs
