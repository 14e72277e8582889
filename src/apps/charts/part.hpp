#pragma once
// What the chart templates add to start-up: their routes on the signed-in
// API group. The server's parts list places it.

#include "program/part.hpp"

namespace charts {

server::Part TemplatesPart();

}  // namespace charts
