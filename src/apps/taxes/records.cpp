// Trades and transfers one by one: the filtered, ordered and paged lists,
// reading, creating, replacing and deleting records of the signed-in user.
// Both kinds share one set of handlers, told apart by their traits.

#include <charconv>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/queries.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/owned.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::DeletedReply;
using internal::Log;

struct IDsBody {
  std::vector<std::uint64_t> IDs;
  static void Describe(rec::Record<IDsBody>& r) { r.Field("IDs", &IDsBody::IDs).Json("ids").Rules("required,min=1"); }
};

template <class T>
struct Kind;

template <>
struct Kind<types::Trade> {
  static constexpr std::string_view kEvent = kTradesUpdated;
  static const internal::ListTable& Table(db::Dialect d) { return internal::TradeTable(d); }
  static global::Error Insert(const db::DB& h, types::Trade& t) { return types::InsertTrade(h, t); }
  static constexpr const char* kFetchFailed = "Failed to fetch trades";
  static constexpr const char* kInvalidID = "Invalid trade ID";
  static constexpr const char* kNotFound = "Trade not found";
  static constexpr const char* kExists = "A trade with this transaction ID already exists";
  static constexpr const char* kCreateFailed = "Failed to create trade";
  static constexpr const char* kIDRequired = "Trade ID is required";
  static constexpr const char* kUpdateFailed = "Failed to update trade";
  static constexpr const char* kDeleteFailed = "Failed to delete trades";
};

template <>
struct Kind<types::Transfer> {
  static constexpr std::string_view kEvent = kTransfersUpdated;
  static const internal::ListTable& Table(db::Dialect d) { return internal::TransferTable(d); }
  static global::Error Insert(const db::DB& h, types::Transfer& t) { return types::InsertTransfer(h, t); }
  static constexpr const char* kFetchFailed = "Failed to fetch transfers";
  static constexpr const char* kInvalidID = "Invalid transfer ID";
  static constexpr const char* kNotFound = "Transfer not found";
  static constexpr const char* kExists = "A transfer with this transaction ID already exists";
  static constexpr const char* kCreateFailed = "Failed to create transfer";
  static constexpr const char* kIDRequired = "Transfer ID is required";
  static constexpr const char* kUpdateFailed = "Failed to update transfer";
  static constexpr const char* kDeleteFailed = "Failed to delete transfers";
};

void Notify(web::Ctx* c, std::uint64_t uid, std::string_view event) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = c, .Event = std::string(event)}.Send();
}

// The user's records of T; another user's answers as a missing one.
template <class T>
db::Owned<T> Records(const db::DB& h, std::uint64_t uid) {
  return db::Owned<T>(h, uid, {.missing = Kind<T>::kNotFound});
}

template <class T>
void List(web::Ctx& c, const db::DB& store) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto plan = internal::PlanList(Kind<T>::Table(store.GetDialect()), store.GetDialect(), std::move(req), uid);
  if (!plan.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to build query", plan.error());
    return;
  }
  auto page = internal::RunList<T>(store.WithContext(c.Context()), *plan);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kFetchFailed, page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

template <class T>
void Get(web::Ctx& c, const db::DB& store) {
  std::string_view v = c.Param("id");
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || p != v.data() + v.size() || id == 0) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, global::Errorf("invalid id %q", v), Kind<T>::kInvalidID),
                      c);
    return;
  }
  auto r = Records<T>(store.WithContext(c.Context()), session::GetUserID(c)).Load(id);
  if (!r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kNotFound, r.error());
    return;
  }
  global::ReplyOK(c, *r);
}

template <class T>
void Create(web::Ctx& c, const db::DB& store) {
  T body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  body.ID = 0;
  body.UserID = uid;
  if (auto err = Kind<T>::Insert(store.WithContext(c.Context()), body)) {
    if (err.Is(db::kUniqueViolation)) {
      global::ReplyWith(global::NewExtError(global::kCodeAlreadyExists, err, Kind<T>::kExists), c);
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kCreateFailed, err);
    }
    return;
  }
  Notify(&c, uid, Kind<T>::kEvent);
  global::ReplyOK(c, body);
}

template <class T>
void Update(web::Ctx& c, const db::DB& store) {
  T body;
  if (!global::ReadJSON(c, body)) return;
  if (body.ID == 0) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Error::New("id is 0"), Kind<T>::kIDRequired),
                      c);
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store.WithContext(c.Context());
  // The body replaces the stored record whole, once it is known to be the user's.
  auto old = Records<T>(h, uid).Load(body.ID);
  if (!old.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, Kind<T>::kNotFound, old.error());
    return;
  }
  body.UserID = uid;
  if (body.Status.empty()) body.Status = std::string(types::kStatusManual);
  body.Updated = global::Time::Now();
  if (auto n = h.Update(body); !n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kUpdateFailed, n.error());
    return;
  }
  Notify(&c, uid, Kind<T>::kEvent);
  global::ReplyOK(c, body);
}

template <class T>
global::Result<std::int64_t> DeleteByIDs(const db::DB& h, web::Ctx* c, std::uint64_t uid,
                                         const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return std::int64_t{0};
  db::Args args{uid, db::Value(ids)};
  auto n = h.DeleteWhere<T>("user_id = ? AND id IN (?)", args);
  if (!n.ok()) return n.error();
  if (*n > 0) Notify(c, uid, Kind<T>::kEvent);
  return *n;
}

template <class T>
void Delete(web::Ctx& c, const db::DB& store) {
  IDsBody body;
  if (!global::ReadJSON(c, body)) return;
  auto n = DeleteByIDs<T>(store.WithContext(c.Context()), &c, session::GetUserID(c), body.IDs);
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kDeleteFailed, n.error());
    return;
  }
  global::ReplyOK(c, DeletedReply{.Deleted = *n});
}

}  // namespace

global::Result<std::int64_t> DeleteTradesByIDs(const db::DB& h, web::Ctx* c, std::uint64_t uid,
                                               const std::vector<std::uint64_t>& ids) {
  return DeleteByIDs<types::Trade>(h, c, uid, ids);
}

global::Result<std::int64_t> DeleteTransfersByIDs(const db::DB& h, web::Ctx* c, std::uint64_t uid,
                                                  const std::vector<std::uint64_t>& ids) {
  return DeleteByIDs<types::Transfer>(h, c, uid, ids);
}

void TaxesApp::ListTrades(web::Ctx& c) { List<types::Trade>(c, store_); }
void TaxesApp::GetTrade(web::Ctx& c) { Get<types::Trade>(c, store_); }
void TaxesApp::CreateTrade(web::Ctx& c) { Create<types::Trade>(c, store_); }
void TaxesApp::UpdateTrade(web::Ctx& c) { Update<types::Trade>(c, store_); }
void TaxesApp::DeleteTrade(web::Ctx& c) { Delete<types::Trade>(c, store_); }
void TaxesApp::ListTransfers(web::Ctx& c) { List<types::Transfer>(c, store_); }
void TaxesApp::GetTransfer(web::Ctx& c) { Get<types::Transfer>(c, store_); }
void TaxesApp::CreateTransfer(web::Ctx& c) { Create<types::Transfer>(c, store_); }
void TaxesApp::UpdateTransfer(web::Ctx& c) { Update<types::Transfer>(c, store_); }
void TaxesApp::DeleteTransfer(web::Ctx& c) { Delete<types::Transfer>(c, store_); }

}  // namespace taxes
