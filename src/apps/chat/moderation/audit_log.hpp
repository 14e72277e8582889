#pragma once
// The per-server audit trail: recording an action and reading it newest
// first with a text filter, an action filter and keyset paging.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace chat::moderation {

/// The actions the filter accepts.
const std::vector<std::string_view>& AuditActions();

/// Appends one entry; the handles are looked up now, so an entry keeps the
/// names its actors had. A failure is logged, never returned.
void RecordAudit(const db::DB& h, std::string_view server_id, std::string_view action, std::uint64_t actor_user_id,
                 std::string_view actor_pubkey, std::string_view target_pubkey, const json::Value& details);

struct AuditFilter {
  std::string q;
  std::vector<std::string> actions;
  std::uint64_t before = 0;
  int limit = 50;
};

/// The filter of a request's query: limit 1 to 200 (else 50), q trimmed,
/// actions outside the catalogue dropped, before an entry id.
AuditFilter ParseAuditFilter(std::string_view limit, std::string_view q, std::string_view actions,
                             std::string_view before);

struct AuditLogEntry {
  std::uint64_t ID = 0;
  std::string Action, ActorPubkey, ActorHandle, TargetPubkey, TargetHandle, Details, CreatedAt;
  static void Describe(rec::Record<AuditLogEntry>& r);
};

struct AuditLogResponse {
  std::vector<AuditLogEntry> Entries;
  bool HasMore = false;
  static void Describe(rec::Record<AuditLogResponse>& r);
};

global::Result<AuditLogResponse> AuditLogRows(const db::DB& h, std::string_view server_id, const AuditFilter& f);

}  // namespace chat::moderation
