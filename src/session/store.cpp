#include "session/store.hpp"

namespace session {

const global::Error kNoRows = global::Error::New("sql: no rows in result set");
const global::Error kStoreClosed = global::Error::New("session store is closed");

}  // namespace session
