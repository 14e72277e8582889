#pragma once
// The JSON envelopes of plugin commands and the records plugins answer
// their configuration and rate-limit exports with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "pluginmgr/types/stream.hpp"

namespace plugin_common::trading {
class OHLCVCandles;
}

namespace pluginmgr::types {

/// The input of export `handle_command`.
struct Command {
  std::string Name;
  /// A JSON object, or null when the caller gave no parameters (written as
  /// null either way). Numbers put in by code keep their type: an integer
  /// is not a float (see ParseCommand).
  json::Value Params;
  bool ForceRefresh = false;
  std::string Priority;  // "trading", "interactive", "background" or empty
  /// Host side only, never written: the caller reads an answer's
  /// `Candles` when there are any, so a built-in source that keeps its
  /// candles may hand them over typed instead of as JSON data. Every other
  /// source ignores it and answers as always.
  bool TypedCandles = false;
  static void Describe(rec::Record<Command>& r);
};

/// Decodes a command from JSON as a client sent it. Every number of the
/// parameters becomes a float, as JSON numbers are.
global::Result<Command> ParseCommand(std::string_view text);

/// The output of export `handle_command` and the answer of HandleCommand.
struct Response {
  bool Result = false;
  std::string ResponseType;  // the host acts on "StreamMarker" only
  json::Value Data;
  std::string Error;
  /// Host side only, never written: how long the answer may be served
  /// from the response cache.
  std::optional<clk::Duration> CacheFor;
  std::optional<std::int64_t> CacheForSeconds;
  /// Host side only, never written: the live stream that replaced a stream
  /// marker (see stream.hpp).
  std::shared_ptr<StreamHandle> Stream;
  /// Host side only, never written or cached: candles handed over typed
  /// (only to a command that asked with TypedCandles), `Data` then null.
  std::shared_ptr<const plugin_common::trading::OHLCVCandles> Candles;
  static void Describe(rec::Record<Response>& r);
};

/// A failure response {result false, error}.
Response FailureResponse(std::string error);

struct ConfigFieldSelectOption {
  std::string Value;
  std::string Label;
  static void Describe(rec::Record<ConfigFieldSelectOption>& r);
};

/// One element of the output of `get_configuration_fields`.
struct ConfigField {
  std::string Name;
  std::string Label;
  std::string Type;
  bool Required = false;
  bool Encrypt = false;
  bool Mask = false;
  std::string Placeholder;
  std::string Description;
  json::Value Default;
  std::string DefaultOption;
  std::vector<ConfigFieldSelectOption> Options;
  static void Describe(rec::Record<ConfigField>& r);
};

/// One element of the output of `get_rate_limits`.
struct RateLimit {
  std::string Command;
  std::vector<std::string> Scope;
  double Rps = 0;
  std::int64_t Burst = 0;
  std::int64_t Cost = 0;
  std::string Group;
  static void Describe(rec::Record<RateLimit>& r);
  bool operator==(const RateLimit&) const = default;
};

/// The rule used when a plugin declares nothing usable: every command, 10
/// per second, bursts of 20, keyed by "ip".
RateLimit DefaultRateLimit();

}  // namespace pluginmgr::types
