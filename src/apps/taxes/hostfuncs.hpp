#pragma once
// The host functions of the taxes app's plugins, each bound when it is
// built to one user (and, for reports, one run or one plugin), so a plugin
// reaches no other user's data and no other plugin's keys. Every one follows
// the call convention of apps/taxes/plugin/hostcall.hpp.
//
// Report plugins: get_records (the user's converted history, paged),
// get_settings, submit_report_entry, report_progress, submit_report_summary,
// submit_report_monthly_summaries, kv_put / kv_get / kv_delete / kv_list
// and the report log_record, which also collects "warn" records. Import
// plugins: submit_trade and submit_transfer, which store one record each
// with status "imported" and skip a transaction id the user already has.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/taxes/plugin/hostcall.hpp"
#include "apps/taxes/plugin/warnings.hpp"
#include "db/db.hpp"

namespace taxes {

/// The browser event of a report run's progress.
inline constexpr std::string_view kReportProgress = "taxes-report-progress";
/// get_records' page size when the plugin asks for none or too many, and
/// the largest it may ask for.
inline constexpr std::int64_t kDefaultRecordsPageSize = 200;
inline constexpr std::int64_t kMaxRecordsPageSize = 1000;

HostFunction NewGetRecordsHostFunction(db::DB store, std::uint64_t user_id);
HostFunction NewGetSettingsHostFunction(std::uint64_t user_id, std::string app_id);
HostFunction NewSubmitReportEntryHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id);
HostFunction NewReportProgressHostFunction(std::uint64_t user_id, std::uint64_t run_id);
HostFunction NewSubmitReportSummaryHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id);
HostFunction NewSubmitReportMonthlySummariesHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id);
HostFunction NewKVPutHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);
HostFunction NewKVGetHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);
HostFunction NewKVDeleteHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);
HostFunction NewKVListHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);
/// The plugin host's log_record, plus one warning in `warnings` for each
/// record whose event type is exactly "warn".
HostFunction NewReportLoggingHostFunction(std::string plugin_id, std::shared_ptr<WarningCollector> warnings);

HostFunction NewSubmitTradeHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);
HostFunction NewSubmitTransferHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id);

}  // namespace taxes
