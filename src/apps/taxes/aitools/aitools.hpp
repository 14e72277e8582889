#pragma once
// The AI scope "taxes" and its tools: query_taxes_db (read-only SQL over
// the user's taxes data), update_taxes_records (chosen trades or transfers
// changed after the user confirms) and run_tax_script (a sandboxed script
// with the same read-only SQL).
//
// The taxes app's set-up registers the scope and the tools first, then
// hands over its store and query engine and completes the query tool's
// description. Until then the dynamic context is empty and the tools answer
// that the app is not set up.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "datasrc/aisql/aisql.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"

namespace taxes::aitools {

inline constexpr std::string_view kScopeKey = "taxes";

/// Registers the scope, then query_taxes_db, update_taxes_records and
/// run_tax_script. Calling it again replaces the registrations.
void Register();

/// The store the tools and the dynamic context read (the app's set-up).
void SetStore(db::DB store);
/// The query engine of the tools (the app's set-up).
void SetEngine(std::shared_ptr<aisql::Engine> engine);

struct State;
/// Installs a fresh state (no store, no engine: the tools answer that the
/// app is not set up) for the owner's lifetime.
global::Installed<State> InstallState();
/// Replaces the query tool's description with the full one, with the
/// dialect's line on extracting the year.
void CompleteQueryDescription(bool postgres);

/// Columns update_taxes_records may set, by table name ("trades",
/// "transfers").
const std::map<std::string, std::set<std::string>, std::less<>>& EditableColumns();

/// The tools' operations, for the registry and tests.
global::Result<std::string> QueryTaxesDB(const context::Context& c, std::uint64_t user_id, std::string_view input);
global::Result<std::string> UpdateTaxesRecords(const context::Context& c, std::uint64_t user_id,
                                               std::uint64_t conversation_id, std::string_view input);
global::Result<std::string> BuildDynamicContext(const context::Context& c, std::uint64_t user_id);

}  // namespace taxes::aitools
