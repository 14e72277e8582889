#pragma once
// The data sources' debugging settings and traffic dumps: the HTTP dump of
// every outbound request a plugin makes (switching itself off after a set
// number of minutes) and the WebSocket dump of every frame of the shared
// plugin streams, both files in the "datasrc" data directory.
//
//   DeclareSettings(conf::Instance("datasrc"));
//   auto off = DumpAutoOff::Start(cfg, clock);       // subscribes to SettingChanged
//   httpclient::HTTPClient client = GetHTTPClient(cfg, data_dir);
//
// Dump files are created with mode 0600 (bodies and frames carry exchange
// credentials), and a filename setting is a plain file name: anything that
// names a directory falls back to the default name.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "conf/key.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "pluginmgr/ws/manager.hpp"

namespace datasrc::plugin {

inline constexpr conf::BoolKey kHTTPDumpEnabled{"http.dump.enabled", false};
inline constexpr conf::IntKey kHTTPDumpDeactivateAfter{"http.dump.deactivateAfter", 30};
/// A time; the zero time while the dump is off.
inline constexpr std::string_view kHTTPDumpActivatedAt = "http.dump.activatedAt";
inline constexpr conf::TextKey kHTTPDumpFilename{"http.dump.filename", "http_dump.log"};
inline constexpr conf::BoolKey kWSDumpEnabled{"ws.dump.enabled", false};
inline constexpr conf::TextKey kWSDumpFilename{"ws.dump.filename", "ws_dump.log"};

/// The six settings, global, in category "Debugging".
std::vector<conf::Setting> SettingDefinitions();
void DeclareSettings(conf::Config& cfg);

/// `name` inside `dir` when it is a plain file name, else `fallback` there.
std::string DumpPath(const std::string& dir, const std::string& name, std::string_view fallback);

/// A client for one plugin request: with the HTTP dump on, every exchange
/// is appended to the dump file (sensitive headers masked); the file is
/// closed when the last copy of the client goes. Without the dump, or when
/// the file cannot be opened (logged), a plain client.
httpclient::HTTPClient GetHTTPClient(conf::Config& cfg, const std::string& data_dir);

/// Gives the stream manager a frame dumper on the WebSocket dump file when
/// that dump is on: "open ws dump file %s: %w".
global::Error SetupWSDump(conf::Config& cfg, const std::string& data_dir, pluginmgr::ws::Manager& ws);

/// The HTTP dump's auto-deactivation: one pending timer on the clock.
class DumpAutoOff : public std::enable_shared_from_this<DumpAutoOff> {
 public:
  DumpAutoOff(conf::Config& cfg, const clk::Clock& clock) : cfg_(cfg), clock_(clock) {}
  ~DumpAutoOff();
  /// Subscribes to SettingChanged on the default bus and runs the start-up
  /// check.
  static std::shared_ptr<DumpAutoOff> Start(conf::Config& cfg, const clk::Clock& clock);

  /// Resumes the period from the stored activation time (storing now when
  /// it is zero), or switches the dump off when it has passed.
  void Check();
  /// Reacts to "datasrc.http.dump.enabled" only.
  void OnSettingChanged(const std::string& full_key);
  bool Pending() const;

 private:
  void Schedule(clk::Duration d);
  void Cancel();
  void SwitchOff();

  conf::Config& cfg_;
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  clk::Timer timer_;
};

}  // namespace datasrc::plugin
