#include "aijobs/part.hpp"

#include "aijobs/aijobs.hpp"

namespace aijobs {

server::Part ServerPart() {
  return {.name = "ai jobs", .init = server::Hook(&aijobs::RegisterScope)};
}

}  // namespace aijobs
