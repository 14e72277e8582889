#pragma once
// The parts of packages that stand below the settings store or the
// container of process-wide objects, defined here because their hooks need
// both: a part in such a package's own folder would lift the folder above
// the packages that include it (the query builder includes the database
// layer; the archive reader and the language models the HTTP client).

#include "program/part.hpp"

namespace server {

/// The main database's state, the first object kept and the last to end
/// (the query builder includes the database layer).
Part MainDatabasePart();
/// The outbound address policy, after the settings it reads at every
/// request, and its row of the core settings catalogue: the internal hosts
/// outbound requests may reach.
Part OutboundPart();

}  // namespace server
