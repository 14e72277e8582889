// The full sync of a vault and the cheap revision poll of external clients.

#include <charconv>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/vault.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

using internal::Log;

struct SyncBody {
  std::uint64_t VaultID = 0;
  static void Describe(rec::Record<SyncBody>& r) {
    r.Name("vault.syncRequest");
    r.Field("VaultID", &SyncBody::VaultID).Json("vaultId").Rules("required");
  }
};

struct RevisionDateReply {
  global::Time RevisionDate;
  static void Describe(rec::Record<RevisionDateReply>& r) {
    r.Name("vault.revisionDateResponse");
    r.Field("RevisionDate", &RevisionDateReply::RevisionDate).Json("revisionDate");
  }
};

}  // namespace

void VaultApp::SyncVault(web::Ctx& c) {
  SyncBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto res = internal::SyncVault(db::MainDB().WithContext(c.Context()), uid, body.VaultID);
  if (!res.ok()) {
    const global::Error& err = res.error();
    if (err.Is(internal::kErrMembershipRevoked)) {
      global::ReplyFail(c, Log(), global::kCodeAccessWithdrawn, "You no longer have access to this vault.", err);
    } else if (err.Is(internal::kErrVaultNotOwned)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.", err);
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to sync vault.", err);
    }
    return;
  }
  global::ReplyOK(c, *res);
}

void VaultApp::VaultRevisionDate(web::Ctx& c) {
  const std::string raw(c.Query("vaultId"));
  if (raw.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "vaultId query parameter is required.");
    return;
  }
  std::uint64_t vault_id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), vault_id);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "vaultId must be a number.");
    return;
  }
  auto res = internal::VaultRevisionDate(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), vault_id);
  if (!res.ok()) {
    if (res.error().Is(internal::kErrVaultNotOwned)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.", res.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get revision date.", res.error());
    }
    return;
  }
  global::ReplyOK(c, RevisionDateReply{.RevisionDate = *res});
}

}  // namespace vault
