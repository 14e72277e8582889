#include "session/store.hpp"

namespace session {

const global::Error kNoRows = global::Error::New("sql: no rows in result set");

}  // namespace session
