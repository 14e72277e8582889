// A user's price routes: listed in their order, created at the end of it,
// changed, removed, reordered in one transaction, and test-resolved.

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/price_path.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/owned.hpp"
#include "datasrc/manager.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::DeletedReply;
using internal::Log;

struct RouteIDsBody {
  std::vector<std::uint64_t> IDs;
  static void Describe(rec::Record<RouteIDsBody>& r) {
    r.Field("IDs", &RouteIDsBody::IDs).Json("ids").Rules("required,min=1");
  }
};

struct ResolveBody {
  std::string FromCurrency;
  std::string ToCurrency;
  static void Describe(rec::Record<ResolveBody>& r) {
    r.Field("FromCurrency", &ResolveBody::FromCurrency).Json("fromCurrency").Rules("required");
    r.Field("ToCurrency", &ResolveBody::ToCurrency).Json("toCurrency").Rules("required");
  }
};

void Notify(web::Ctx& c, std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = std::string(kPriceRoutesUpdated)}.Send();
}

// A route names a connection of its owner only: prices are read from it
// on the owner's behalf. Answers 1018 and returns false otherwise.
bool OwnsConnection(web::Ctx& c, std::uint64_t uid, std::uint64_t connection_id) {
  auto owned = datasrc::OwnedConnection(uid, connection_id);
  if (owned.ok()) return true;
  global::ReplyFail(c, Log(), global::kCodeNotFound, "Connection not found", owned.error());
  return false;
}

}  // namespace

void TaxesApp::ListPriceRoutes(web::Ctx& c) {
  auto routes = store_.WithContext(c.Context())
                    .Find<types::PriceRoute>("user_id = ?", {session::GetUserID(c)},
                                             {.order = std::string(kPriceRouteOrder)});
  if (!routes.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch price routes", routes.error());
  }
  global::ReplyOK(c, *routes);
}

void TaxesApp::CreatePriceRoute(web::Ctx& c) {
  types::PriceRoute route;
  if (!global::ReadJSON(c, route)) return;
  const std::uint64_t uid = session::GetUserID(c);
  if (!OwnsConnection(c, uid, route.ConnectionID)) return;
  db::DB h = store_.WithContext(c.Context());
  auto next = NextRouteSortOrder(h, uid);
  if (!next.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create price route", next.error());
  route.ID = 0;
  route.UserID = uid;
  route.SortOrder = *next;
  route.Created = route.Updated = global::Time::Now();
  if (auto err = h.Insert(route)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create price route", err);
  }
  Notify(c, uid);
  global::ReplyOK(c, route);
}

void TaxesApp::UpdatePriceRoute(web::Ctx& c) {
  types::PriceRoute body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::Owned<types::PriceRoute> routes(store_.WithContext(c.Context()), uid, {.missing = "Price route not found"},
                                      [&c](std::uint64_t owner) { Notify(c, owner); });
  bool read = false;
  bool answered = false;
  auto route = routes.Patch(body.ID, {"FromCurrency", "ToCurrency", "ConnectionID", "Pair", "Address", "Updated"},
                            [&](types::PriceRoute& r) -> global::Error {
                              read = true;
                              if (body.ConnectionID != r.ConnectionID && !OwnsConnection(c, uid, body.ConnectionID)) {
                                answered = true;
                                return global::Error::New("connection not the user's");
                              }
                              r.FromCurrency = body.FromCurrency;
                              r.ToCurrency = body.ToCurrency;
                              r.ConnectionID = body.ConnectionID;
                              r.Pair = body.Pair;
                              r.Address = body.Address;
                              r.Updated = global::Time::Now();
                              return {};
                            });
  if (answered) return;
  if (!route.ok()) {
    // A route the user does not have, or one that cannot be read, is "not found" (code 1000).
    const global::ExtError* e = global::AsExtError(route.error());
    const bool missing = !read || (e != nullptr && e->Code == global::kCodeNotFound);
    return global::ReplyFail(c, Log(), global::kCodeInternal,
                             missing ? "Price route not found" : "Failed to update price route", route.error());
  }
  global::ReplyOK(c, *route);
}

void TaxesApp::DeletePriceRoutes(web::Ctx& c) {
  RouteIDsBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto n = store_.WithContext(c.Context()).DeleteWhere<types::PriceRoute>("user_id = ? AND id IN (?)", {uid, body.IDs});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete price routes", n.error());
  Notify(c, uid);
  global::ReplyOK(c, DeletedReply{.Deleted = *n});
}

void TaxesApp::ReorderPriceRoutes(web::Ctx& c) {
  RouteIDsBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto err = store_.WithContext(c.Context()).Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < body.IDs.size(); ++i) {
      auto r = tx.Exec("UPDATE taxes_price_route SET sort_order = ? WHERE id = ? AND user_id = ?",
                       {static_cast<std::int64_t>(i), body.IDs[i], uid});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder price routes", err);
  Notify(c, uid);
  global::ReplyOK(c);
}

void TaxesApp::ResolvePriceRoute(web::Ctx& c) {
  ResolveBody body;
  if (!global::ReadJSON(c, body)) return;
  auto path = ResolvePricePathForUser(store_.WithContext(c.Context()), session::GetUserID(c), body.FromCurrency,
                                      body.ToCurrency, "");
  if (!path.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve price path", path.error());
  }
  global::ReplyOK(c, *path);
}

}  // namespace taxes
