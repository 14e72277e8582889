// The four routes of a user's market list. Every handler works on the
// session user's rows only and answers a change with the whole list.

#include "db/store.hpp"
#include "global/readjson.hpp"
#include "markets/internal/log.hpp"
#include "markets/markets.hpp"
#include "session/session.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace markets {

namespace {

struct DeleteRequest {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteRequest>& r) {
    r.Name("markets.deleteRequest");
    r.Field("ID", &DeleteRequest::ID).Json("id").Rules("required");
  }
};

void ReplyMarketData(web::Ctx& c, const db::DB& h, std::uint64_t user_id) {
  auto data = LoadMarketData(h, user_id);
  if (!data.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load market data", data.error());
  global::ReplyOK(c, *data);
}

void List(web::Ctx& c) {
  ReplyMarketData(c, db::MainDB().WithContext(c.Context()), session::GetUserID(c));
}

void Categories(web::Ctx& c) {
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto rows = h.Query(R"(SELECT DISTINCT "category" FROM "markets" WHERE "user_id" = ? ORDER BY "category")",
                      {session::GetUserID(c)});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch categories", rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) out.push_back(row[0].IsNull() ? std::string() : row[0].Text());
  global::ReplyOK(c, out);
}

void Save(web::Ctx& c) {
  Market body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (body.ID == 0) {
    // The owner is the session user, whatever the body says.
    body.UserID = user_id;
    if (auto err = h.Insert(body))
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create market", err);
  } else {
    auto stored = h.First<Market>("id = ? AND user_id = ?", {body.ID, user_id});
    if (!stored.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Market not found", stored.error());
    // Only the label, venue and category change; the rest of the market
    // stays as stored.
    stored->Instrument.Label = body.Instrument.Label;
    stored->Exchange = body.Exchange;
    stored->Category = body.Category;
    auto updated = h.Update(*stored);
    if (!updated.ok())
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update market", updated.error());
  }
  ReplyMarketData(c, h, user_id);
}

void Delete(web::Ctx& c) {
  DeleteRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  // An ID that names none of the user's rows deletes nothing and succeeds.
  auto deleted = h.DeleteWhere<Market>("id = ? AND user_id = ?", {body.ID, user_id});
  if (!deleted.ok())
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete market", deleted.error());
  ReplyMarketData(c, h, user_id);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/markets", &List},
    {"GET", "/markets/categories", &Categories},
    {"POST", "/markets/save", &Save},
    {"POST", "/markets/delete", &Delete},
};

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

}  // namespace markets
