#include "session/store.hpp"

namespace session {

const global::Error kNoRows = global::Error::New("sql: no rows in result set");
const global::Error kStoreClosed = global::Error::New("session store is closed");

global::Result<std::optional<Snapshot>> Store::Load(std::string_view sid) {
  std::optional<clk::TimePoint> expires = Expiry(sid);
  if (!expires) return std::optional<Snapshot>();
  Snapshot out{.expires = *expires, .values = {}};
  auto err = Visit(sid, [&](std::string_view key, const json::Value& value) {
    out.values.emplace_back(std::string(key), value);
  });
  if (err) return err;
  return std::optional<Snapshot>(std::move(out));
}

}  // namespace session
