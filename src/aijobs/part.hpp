#pragma once
// What the AI job engine adds to start-up: its AI scope and completion tool.
// The manager itself is made by the apps step (`Init`).

#include "program/part.hpp"

namespace aijobs {

server::Part ServerPart();

}  // namespace aijobs
