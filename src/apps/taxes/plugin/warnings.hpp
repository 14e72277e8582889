#pragma once
// The warnings a report plugin logs during one run ("warn" log records),
// gathered in order for the run to store when the plugin is done. The
// report run reads them from its own task, so the list has a lock.

#include <mutex>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"

namespace taxes {

struct ReportWarning {
  std::string Message;
  json::Value Data;  // an object; left out when empty
  static void Describe(rec::Record<ReportWarning>& r);
};

class WarningCollector {
 public:
  /// Appends one warning; nothing is merged or dropped.
  void Add(std::string message, json::Value data);
  /// A copy of the warnings in the order added.
  std::vector<ReportWarning> GetWarnings() const;

 private:
  mutable std::mutex mu_;
  std::vector<ReportWarning> warnings_;
};

}  // namespace taxes
