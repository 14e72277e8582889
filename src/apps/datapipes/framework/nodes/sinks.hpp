#pragma once
// The sink nodes that take data out of a pipe: the CSV writer, which appends
// one row per value to a file of the instance's own directory, and the
// webhook-out node, which sends each value as JSON to a URL.
//
//   csvWriter {"filename": "btc.csv", "includeHeaders": true}
//     -> <app data>/instance_7/btc.csv:  openTime,open,...,_symbol
//   webhookOut {"url": "https://hooks.example/x", "method": "PATCH"}

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "files/confined.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace datapipes::nodes {

/// The columns of a row: a record's members by their JSON names in order,
/// "value" for anything else, then "_" + each metadata key.
std::vector<std::string> CSVColumns(const Value& data, const Map* metadata);
/// The cells of a row by column name: a record's flags, integers, texts and
/// floats (fixed, six decimals) member by member, anything else whole in
/// its default text form under "value", metadata under "_" + key.
std::map<std::string, std::string> CSVCells(const Value& data, const Map* metadata);

/// Appends a row per received value to the file `filename` of the
/// directory "instance_<id>" below `data_dir`. The file opens at the first
/// row of a run and closes when the run ends; every run appends.
class CSVWriter : public executer::NodeProcessor {
 public:
  CSVWriter(std::uint64_t instance_id, types::CSVWriterConfig config, std::string data_dir);
  ~CSVWriter() override;
  global::Error Process(const context::Context& c, executer::Node& node) override;

  /// Flushes and closes the file (the watcher's step when the run ends).
  void Close();

 private:
  global::Error Open();
  global::Error WriteRow(const std::vector<std::string>& cells);
  global::Error Flush();

  const types::CSVWriterConfig config_;
  const std::uint64_t instance_id_;
  const std::string data_dir_;
  std::mutex mu_;
  files::UniqueFd file_;
  std::string buffer_;
  bool initialized_ = false;
  std::vector<std::string> field_names_;
  bool headers_written_ = false;
  std::optional<std::stop_callback<std::function<void()>>> watcher_;
};

/// How long one webhook request may take, redirects included.
inline constexpr std::chrono::seconds kWebhookTimeout{30};

struct WebhookOutConfig {
  std::string URL;
  std::string Method;   // empty becomes "POST"
  std::string Headers;  // accepted, not applied
  static void Describe(rec::Record<WebhookOutConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

/// Sends each received value as JSON to the configured URL. The URL is the
/// user's: it is called over http or https only, every hop checked against
/// the outbound address policy, under kWebhookTimeout and the run's context.
class WebhookOutProcessor : public executer::NodeProcessor {
 public:
  WebhookOutProcessor(std::uint64_t instance_id, WebhookOutConfig config);
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  const std::uint64_t instance_id_;
  const WebhookOutConfig config_;
};

/// The behaviours of "csvWriter" (files below the app's data directory as
/// it is when the node is built) and "webhookOut".
std::vector<std::pair<std::string, Built>> SinkBehaviours();

}  // namespace datapipes::nodes
