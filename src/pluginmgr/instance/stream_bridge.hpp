#pragma once
// The stream bridge's side of a plugin instance: the pool of shared stream
// connections, keyed by URL. Private to the instance package.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pluginmgr::instance {

struct SharedWebSocketConnection;

struct StreamPool {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SharedWebSocketConnection>> connections;
};

/// Empties the pool; the connection IDs that were in it.
std::vector<std::string> TakeStreamConnections(StreamPool& pool);

}  // namespace pluginmgr::instance
