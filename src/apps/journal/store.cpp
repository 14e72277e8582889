#include "apps/journal/store.hpp"

#include <filesystem>

#include "apps/journal/types/records.hpp"
#include "db/backup.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/package_log.hpp"

namespace journal {

const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged(kAppID).WithAppID(std::string(kAppID));
  return kLog;
}

void CreateTables(const db::DB& h) {
  for (const rec::RecordInfo* m : types::Models()) db::EnsureTableInfo(*m, &h);
}

void CreateIndexes(const db::DB& h) {
  for (std::string_view sql : {types::kExecutionTxIndexSQL, types::kSyncAccountLabelIndexSQL}) {
    // A missing index leaves duplicate detection to the handlers' lookups,
    // not the app without its records.
    if (auto r = h.Exec(sql); !r.ok()) Log().Warnf("failed to create journal index: %v", r.error());
  }
}

global::Result<db::DB> OpenStore() {
  auto h = db::OpenAppStore(kAppID, "journal", "journal.db");
  if (!h.ok()) return global::Errorf("failed to initialize journal database: %w", h.error());
  db::RegisterCallbacks(*h, "journal");
  CreateTables(*h);
  if (h->GetDialect() == db::Dialect::kPostgres) {
    const std::string legacy = (std::filesystem::path(files::AppDataDir(kAppID)) / "journal.db").string();
    auto imported = db::ImportLegacySQLiteFile(*h, legacy, "journal", types::Models());
    if (!imported.ok()) return global::Errorf("import legacy journal.db: %w", imported.error());
    if (*imported) Log().Infof("legacy journal.db imported into postgres journal schema");
  }
  CreateIndexes(*h);
  return *h;
}

}  // namespace journal
