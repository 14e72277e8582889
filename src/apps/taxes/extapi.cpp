// The external endpoints through which programs holding one of the user's
// API keys add trades and transfers in bulk.

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/ext.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/types.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

std::uint64_t KeyOwner(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  return key != nullptr ? key->UserID : 0;
}

// Inserts the records one by one: a record refused by the owner's
// transaction-ID index is skipped; any other failure ends the request with
// the records stored before kept.
template <class In, class Build, class Insert>
void CreateAll(web::Ctx& c, const std::vector<In>& inputs, Build build, Insert insert, std::string_view failure,
               std::string_view event) {
  const std::uint64_t owner = KeyOwner(c);
  const global::Time now = global::Time::Now();
  types::ExtCreateResult res;
  for (const In& in : inputs) {
    auto rec = build(in, owner, now);
    if (!rec.ok()) {
      global::ReplyFail(c, internal::Log(), global::kCodeInternal, failure, rec.error());
      return;
    }
    if (auto err = insert(*rec); err) {
      if (err.Is(db::kUniqueViolation)) {
        ++res.Skipped;
        continue;
      }
      global::ReplyFail(c, internal::Log(), global::kCodeInternal, failure, err);
      return;
    }
    ++res.Created;
  }
  if (res.Created > 0) (void)ws::UserMsg{.UserIDs = {owner}, .Event = std::string(event)}.Send();
  global::ReplyOK(c, res);
}

}  // namespace

void TaxesApp::ExtCreateTrades(web::Ctx& c) {
  types::ExtCreateTradesRequest req;
  if (!global::ReadJSON(c, req)) return;
  db::DB h = store_.WithContext(c.Context());
  CreateAll(
      c, req.Trades,
      [](const types::ExtTradeInput& in, std::uint64_t owner, const global::Time& now) {
        return in.ToTrade(owner, now);
      },
      [&h](types::Trade& t) { return types::InsertTrade(h, t); }, "Failed to create trade", "taxes-trades-updated");
}

void TaxesApp::ExtCreateTransfers(web::Ctx& c) {
  types::ExtCreateTransfersRequest req;
  if (!global::ReadJSON(c, req)) return;
  db::DB h = store_.WithContext(c.Context());
  CreateAll(
      c, req.Transfers,
      [](const types::ExtTransferInput& in, std::uint64_t owner,
         const global::Time& now) -> global::Result<types::Transfer> { return in.ToTransfer(owner, now); },
      [&h](types::Transfer& t) { return types::InsertTransfer(h, t); }, "Failed to create transfer",
      "taxes-transfers-updated");
}

global::Error TaxesApp::RegisterExtAPI() {
  static constexpr externalapi::Endpoint<TaxesApp> kEndpoints[] = {
      {.method = "POST",
       .path = "/trades/create",
       .scope = "taxes.trades.create",
       .description = "Submit one or more trades",
       .handler = &TaxesApp::ExtCreateTrades},
      {.method = "POST",
       .path = "/transfers/create",
       .scope = "taxes.transfers.create",
       .description = "Submit one or more transfers",
       .handler = &TaxesApp::ExtCreateTransfers},
  };
  return externalapi::Mount({.app_id = kAppID, .app_scope = "taxes", .limit = {.rps = 10, .burst = 20}}, *this,
                            kEndpoints);
}

}  // namespace taxes
