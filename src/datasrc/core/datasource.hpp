#pragma once
// The contract every live connection instance serves: a plugin-backed
// exchange, a built-in AI service, a coding agent, a provider descriptor or
// the market proxy.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "datasrc/core/connection.hpp"
#include "global/error.hpp"
#include "pluginmgr/types/command.hpp"

namespace datasrc::core {

using Command = pluginmgr::types::Command;
using Response = pluginmgr::types::Response;
using StreamData = pluginmgr::types::StreamData;
using StreamHandle = pluginmgr::types::StreamHandle;

/// A live instance. Every failure comes back inside the Response (result
/// false and a readable error text); HandleCommand returns no separate
/// error. A streaming command answers result true with `Stream` set: a
/// queue of StreamData that the source fills and closes when the stream
/// ends, and a cancel function that stops the upstream. Implementations are
/// called from many threads at once.
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual std::vector<ConfigField> GetConfigFields() = 0;
  virtual global::Result<std::vector<std::string>> GetFeatures() = 0;
  /// `c` is the caller's context: rate-limit waits and upstream calls end
  /// with it.
  virtual Response HandleCommand(const context::Context& c, const Command& cmd) = 0;
  /// Releases what the instance holds; a failure keeps it registered.
  virtual global::Error Shutdown() = 0;
};
using DataSourcePtr = std::shared_ptr<DataSource>;

/// Names to long-lived runtime objects ("__acp", "__sdkClient").
using RuntimeHandles = std::map<std::string, std::any>;

/// Offered by sources that own long-lived runtimes.
class RuntimeHandleProvider {
 public:
  virtual ~RuntimeHandleProvider() = default;
  virtual RuntimeHandles GetRuntimeHandles() = 0;
};

/// Builds a source from the stored connection (decrypted for built-ins).
using DataSourceFactory = std::function<global::Result<DataSourcePtr>(const Connection&)>;

struct DataSourceMetadata {
  std::string Service;
  std::string Name;
  std::string Description;
  std::string Category;
  static void Describe(rec::Record<DataSourceMetadata>& r);
};

struct BuiltInRegistration {
  DataSourceFactory Factory;
  std::function<std::vector<ConfigField>()> ConfigFieldsFunc;
  DataSourceMetadata Metadata;
};

}  // namespace datasrc::core
