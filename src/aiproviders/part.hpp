#pragma once
// What the AI providers add to the program's services: the provider
// registry, the model catalogue and the provider descriptors, and the model
// catalogue's rows of the core settings catalogue
// (aiproviders::catalog::DeclareSettings).

#include "program/part.hpp"

namespace aiproviders {

/// Their process-wide objects, before the data sources' (whose AI sources
/// call the providers) and the AI jobs'.
server::Part StatePart();

}  // namespace aiproviders
