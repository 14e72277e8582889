#pragma once
// Every part of the program that joins start-up and the maintenance
// commands, in one list (parts.cpp). A new package defines its
// `ServerPart()` in its own `part.hpp`/`part.cpp` (its process-wide objects
// among its hooks), marks its library `SERVER_PART` and adds one line to
// the list where start-up needs it.

#include <vector>

#include "conf/rows.hpp"
#include "program/part.hpp"

namespace server {

/// The parts in start-up order.
const std::vector<Part>& Parts();

/// The parts' declarers of core catalogue rows, in the parts' order.
std::vector<conf::RowDeclarer> SettingRows();

}  // namespace server
