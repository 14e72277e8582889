#include "apps/taxes/plugin/warnings.hpp"

namespace taxes {

void ReportWarning::Describe(rec::Record<ReportWarning>& r) {
  r.Name("taxes.ReportWarning");
  r.Field("Message", &ReportWarning::Message).Json("message");
  r.Field("Data", &ReportWarning::Data).Json("data").OmitEmpty();
}

void WarningCollector::Add(std::string message, json::Value data) {
  std::lock_guard lock(mu_);
  warnings_.push_back({std::move(message), std::move(data)});
}

std::vector<ReportWarning> WarningCollector::GetWarnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

}  // namespace taxes
