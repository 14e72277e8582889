#pragma once
// The parts of packages that stand below the settings store or the
// container of process-wide objects, defined here because their hooks need
// both: a part in such a package's own folder would lift the folder above
// the packages that include it (the archive reader and the language models
// include the HTTP client).

#include "program/part.hpp"

namespace server {

/// The outbound address policy's row of the core settings catalogue: the
/// internal hosts outbound requests may reach.
Part OutboundPart();

}  // namespace server
