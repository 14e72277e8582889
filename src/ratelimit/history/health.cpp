// Upstream health from each minute's outcomes, and the incident log.

#include <algorithm>

#include "global/logging.hpp"
#include "ratelimit/internal/log.hpp"
#include "ratelimit/history/history.hpp"

namespace ratelimit::history {

std::string ClassifyHost(const HostDelta& d) {
  if (d.Failures >= 3 && d.Failures == d.Attempts) return "down";
  if (d.Attempts >= 5 &&
      static_cast<double>(d.Failures) / static_cast<double>(d.Attempts) >= 0.2) {
    return "degraded";
  }
  if (d.Successes() > 0) return "up";
  return "";
}

std::string FailureEvidence(const HostDelta& d) {
  std::vector<std::string> parts;
  if (d.Timeouts > 0) parts.push_back(std::to_string(d.Timeouts) + " timeouts");
  if (d.Status5xx > 0) parts.push_back(std::to_string(d.Status5xx) + " 5xx");
  if (d.Errors > 0) parts.push_back(std::to_string(d.Errors) + " errors");
  std::string detail;
  for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? ", " : "") + parts[i];
  return std::to_string(d.Failures) + " failures (" + detail + "), " + std::to_string(d.Successes()) +
         " successes in 1 min";
}

void Store::EvaluateHealth(std::int64_t minute, const std::map<std::string, HostDelta>& signals) {
  bool any_success = false;
  std::map<std::string, std::string> states;  // ascending host order
  std::vector<std::string> down;
  for (const auto& [host, d] : signals) {
    if (d.Attempts <= 0) continue;
    last_activity_[host] = minute;
    if (d.Failures > 0) last_failure_[host] = minute;
    if (d.Successes() > 0) any_success = true;
    std::string state = ClassifyHost(d);
    if (state.empty()) continue;
    if (state == "down") down.push_back(host);
    states[host] = state;
  }
  const bool local_outage = down.size() >= 2 && !any_success;
  if (local_outage) {
    OpenLocalNetworkIncident(down, minute);
  } else if (any_success) {
    CloseIncident("*", "recovered", minute);
  }
  for (const auto& [host, state] : states) {
    if (state == "up") {
      ApplyHealth(host, "up", minute);
      continue;
    }
    ApplyHealth(host, state == "down" && local_outage ? "unknown" : state, minute);
    OpenOrUpgradeIncident(host, state, signals.at(host), minute);
  }
  for (const auto& [host, last] : last_activity_) {
    if (minute - last < kStaleMs) continue;
    ApplyHealth(host, "unknown", minute);
    auto lf = last_failure_.find(host);
    CloseIncident(host, "no-traffic", lf == last_failure_.end() ? 0 : lf->second);
  }
}

void Store::ApplyHealth(const std::string& host, const std::string& state, std::int64_t minute) {
  auto it = health_.find(host);
  if (it != health_.end() && it->second == state) return;
  health_[host] = state;
  reg_.SetHealth(host, state);
  if (state == "up") CloseIncident(host, "recovered", minute);
}

void Store::OpenOrUpgradeIncident(const std::string& host, const std::string& state, const HostDelta& d,
                                  std::int64_t minute) {
  const std::string evidence = FailureEvidence(d);
  auto it = open_incidents_.find(host);
  if (it != open_incidents_.end()) {
    std::string sql = "UPDATE \"ratelimit_incidents\" SET \"evidence\" = ?";
    db::Args args = {evidence};
    if (state == "down") {
      sql += ", \"kind\" = ?";
      args.emplace_back("down");
    }
    sql += " WHERE \"id\" = ?";
    args.emplace_back(it->second);
    if (auto r = db_.Exec(sql, args); !r.ok()) {
      HistoryLog().Errorf("failed to update incident for %s: %v", host, r.error());
    }
    return;
  }
  IncidentRow row{.Host = host, .Kind = state, .StartedAt = minute, .Evidence = evidence};
  if (auto err = db_.Insert(row)) {
    HistoryLog().Errorf("failed to open incident for %s: %v", host, err);
    return;
  }
  open_incidents_[host] = row.ID;
}

void Store::OpenLocalNetworkIncident(const std::vector<std::string>& down, std::int64_t minute) {
  std::string evidence = "local network outage, no successes anywhere; down: ";
  for (std::size_t i = 0; i < down.size(); ++i) evidence += (i ? ", " : "") + down[i];
  auto it = open_incidents_.find("*");
  if (it != open_incidents_.end()) {
    if (auto r = db_.Exec("UPDATE \"ratelimit_incidents\" SET \"evidence\" = ? WHERE \"id\" = ?",
                          {evidence, it->second});
        !r.ok()) {
      HistoryLog().Errorf("failed to update local-network incident: %v", r.error());
    }
    return;
  }
  IncidentRow row{.Host = "*", .Kind = "local-network", .StartedAt = minute, .Evidence = evidence};
  if (auto err = db_.Insert(row)) {
    HistoryLog().Errorf("failed to open local-network incident: %v", err);
    return;
  }
  open_incidents_["*"] = row.ID;
}

void Store::CloseIncident(const std::string& host, const std::string& reason, std::int64_t end) {
  auto it = open_incidents_.find(host);
  if (it == open_incidents_.end()) return;
  const std::uint64_t id = it->second;
  open_incidents_.erase(it);
  if (auto r = db_.Exec("UPDATE \"ratelimit_incidents\" SET \"ended_at\" = ?, \"end_reason\" = ? WHERE \"id\" = ?",
                        {end, reason, id});
      !r.ok()) {
    HistoryLog().Errorf("failed to close incident for %s: %v", host, r.error());
  }
}

global::Error Store::CloseAbandonedIncidents() {
  auto latest = db_.Query("SELECT MAX(\"minute\") FROM \"ratelimit_minutes\"");
  if (!latest.ok()) return latest.error();
  std::int64_t l = 0;
  if (!latest->empty()) l = latest->rows[0][0].Int();
  auto r = db_.Exec("UPDATE \"ratelimit_incidents\" SET \"ended_at\" = " +
                        db::GreatestExpr(db_.GetDialect(), "\"started_at\"", "CAST(? AS BIGINT)") +
                        ", \"end_reason\" = 'shutdown' WHERE \"ended_at\" = 0",
                    {l});
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace ratelimit::history
