#include "apps/charts/charts.hpp"

#include "appcore/maker.hpp"
#include "apps/charts/internal/log.hpp"
#include "apps/charts/settings.hpp"
#include "global/format.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/blocking.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace charts {

using internal::Log;

void Layout::Describe(rec::Record<Layout>& r) {
  r.Name("charts.Layout").Table("charts_layouts");
  r.Field("ID", &Layout::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Layout::UserID).Json("userId").Index();
  r.Field("Name", &Layout::Name).Json("name");
  r.Field("Position", &Layout::Position).Json("position");
  r.Field("Grid", &Layout::Grid).Json("grid").JsonColumn();
  r.Field("Panels", &Layout::Panels).Json("panels").JsonColumn();
  r.Field("LastOpenedAt", &Layout::LastOpenedAt).Json("lastOpenedAt");
  r.Field("CreatedAt", &Layout::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Layout::UpdatedAt).Json("updatedAt");
}

void LayoutSummary::Describe(rec::Record<LayoutSummary>& r) {
  // The list's columns of the layouts' table: grid and panels stay unread.
  r.Name("charts.LayoutSummary").Table("charts_layouts");
  r.Field("ID", &LayoutSummary::ID).Json("id");
  r.Field("Name", &LayoutSummary::Name).Json("name");
  r.Field("Position", &LayoutSummary::Position).Json("position");
  r.Field("LastOpenedAt", &LayoutSummary::LastOpenedAt).Json("lastOpenedAt");
  r.Field("UpdatedAt", &LayoutSummary::UpdatedAt).Json("updatedAt");
}

global::Result<std::string> CheckName(std::string_view name, std::size_t max) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  if (name.empty()) return global::Error::New("Name is required.");
  std::size_t points = 0;
  for (char ch : name) points += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  if (points > max) {
    return global::Errorf("Name must be at most %d characters.", max);
  }
  return std::string(name);
}

namespace {

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("charts.IDBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

struct NameBody {
  std::string Name;
  static void Describe(rec::Record<NameBody>& r) {
    r.Name("charts.NameBody");
    r.Field("Name", &NameBody::Name).Json("name");
  }
};

struct IDNameBody {
  std::uint64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<IDNameBody>& r) {
    r.Name("charts.IDNameBody");
    r.Field("ID", &IDNameBody::ID).Json("id").Rules("required");
    r.Field("Name", &IDNameBody::Name).Json("name");
  }
};

struct SaveBody {
  std::uint64_t ID = 0;
  std::optional<Object> Grid;
  std::optional<Object> Panels;
  static void Describe(rec::Record<SaveBody>& r) {
    r.Name("charts.SaveBody");
    r.Field("ID", &SaveBody::ID).Json("id").Rules("required");
    r.Field("Grid", &SaveBody::Grid).Json("grid").Rules("required");
    r.Field("Panels", &SaveBody::Panels).Json("panels").Rules("required");
  }
};

struct Saved {
  global::Time UpdatedAt;
  static void Describe(rec::Record<Saved>& r) {
    r.Name("charts.Saved");
    r.Field("UpdatedAt", &Saved::UpdatedAt).Json("updatedAt");
  }
};

global::Time Now() { return global::Time::Now().UTC(); }

// A refused input: answered with its sentence, not logged.
void ReplyInvalid(web::Ctx& c, const global::Error& err) {
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, err, err.Text()), c);
}

db::Owned<Layout> Layouts(const db::DB& h, std::uint64_t uid) {
  return db::Owned<Layout>(h, uid, {.missing = "Layout not found."});
}

// Answers a failed call on the user's layouts: a refusal (1018, 1009) as it
// stands, unlogged; anything else 1000 `failure`, the cause logged.
void ReplyLayoutError(web::Ctx& c, const global::Error& err, std::string_view failure) {
  if (const global::ExtError* e = global::AsExtError(err);
      e != nullptr && (e->Code == global::kCodeNotFound || e->Code == global::kCodeInvalidInput)) {
    global::ReplyWith(*e, c);
    return;
  }
  global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
}

// The user's layout with that ID; nothing when the request was answered.
std::optional<Layout> FindUserLayout(web::Ctx& c, const db::DB& h, std::uint64_t uid, std::uint64_t id) {
  auto row = Layouts(h, uid).Load(id);
  if (row.ok()) return std::move(row).value();
  ReplyLayoutError(c, row.error(), "Failed to load layout");
  return std::nullopt;
}

std::optional<std::int64_t> NextPosition(web::Ctx& c, const db::DB& h, std::uint64_t uid) {
  auto rows = h.Query("SELECT COALESCE(MAX(position), -1) FROM charts_layouts WHERE user_id = ?", {uid});
  if (!rows.ok() || rows->size() != 1) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to determine layout position",
                      rows.ok() ? global::Error::New("no row") : rows.error());
    return std::nullopt;
  }
  return rows->rows[0][0].Int() + 1;
}

void Notice(std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kLayoutsUpdatedEvent)}.Send();
}

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

// Reads a body with a layout name and checks the name; false when the
// request was answered.
template <class Body>
bool ReadNamed(web::Ctx& c, Body& body, std::string& name) {
  if (!global::ReadJSON(c, body)) return false;
  auto checked = CheckName(body.Name, kMaxLayoutName);
  if (!checked.ok()) {
    ReplyInvalid(c, checked.error());
    return false;
  }
  name = std::move(checked).value();
  return true;
}

// Stores `l` as the user's last layout and answers with it.
void InsertLast(web::Ctx& c, const db::DB& h, LayoutCache& cache, Layout l, const char* failure) {
  auto pos = NextPosition(c, h, l.UserID);
  if (!pos) return;
  l.Position = *pos;
  l.CreatedAt = l.UpdatedAt = Now();
  auto err = h.Insert(l);
  cache.Drop(l.UserID);
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
  Notice(l.UserID);
  global::ReplyOK(c, l);
}

}  // namespace

std::string ChartsApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void ChartsApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

global::Error ChartsApp::Setup(apps::SetupContext& s) {
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  cfg.EnsureSettings(SettingDefinitions());
  db::DB main = db::MainDB();
  db::EnsureTable<Layout>(&main);
  static constexpr web::Route<ChartsApp> kRoutes[] = {
      // Quick: a kept list is answered on the I/O thread; only a list that
      // must be read goes to the pool.
      {"GET", "/layouts", &ChartsApp::ListLayouts, web::kQuick},
      {"POST", "/layouts/open", &ChartsApp::OpenLayout},
      {"POST", "/layouts/create", &ChartsApp::CreateLayout},
      {"POST", "/layouts/save", &ChartsApp::SaveLayout, {.max_body = 4 << 20}},
      {"POST", "/layouts/rename", &ChartsApp::RenameLayout},
      {"POST", "/layouts/duplicate", &ChartsApp::DuplicateLayout},
      {"POST", "/layouts/delete", &ChartsApp::DeleteLayout},
  };
  if (auto err = web::Mount(s.api, *this, kRoutes)) Log().Errorf("failed to mount the layout routes: %v", err);
  return {};
}

void ChartsApp::ListLayouts(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  if (LayoutCache::List kept = layouts_.Get(uid)) return global::ReplyOK(c, *kept);
  std::uint64_t stamp = layouts_.Stamp();
  global::Result<std::vector<LayoutSummary>> rows = global::Error::New("not read");
  const char* failure = "Failed to list layouts";
  bool ran = web::RunBlocking(c, [&] {
    db::DB h = Store(c);
    // One read in the usual case; the first layout only when it finds none.
    rows = h.Find<LayoutSummary>("user_id = ?", {uid}, {.order = "position ASC, id ASC"});
    if (!rows.ok() || !rows->empty()) return;
    const global::Time now = Now();
    Layout first{.UserID = uid, .Name = "Main", .Position = 0, .CreatedAt = now, .UpdatedAt = now};
    auto err = h.Insert(first);
    layouts_.Drop(uid);
    stamp = layouts_.Stamp();  // the list read next already holds "Main"
    if (err) {
      failure = "Failed to create default layout";
      rows = err;
      return;
    }
    rows = h.Find<LayoutSummary>("user_id = ?", {uid}, {.order = "position ASC, id ASC"});
  });
  if (!ran) return c.StopWithStatus(503);
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, failure, rows.error());
  auto list = std::make_shared<const std::vector<LayoutSummary>>(std::move(rows).value());
  layouts_.Put(uid, list, stamp);
  global::ReplyOK(c, *list);
}

void ChartsApp::OpenLayout(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  bool read = false;
  auto l = Layouts(Store(c), uid).Patch(body.ID, {"LastOpenedAt"}, [&](Layout& l) {
    read = true;
    l.LastOpenedAt = Now();
  });
  if (read) layouts_.Drop(uid);
  if (!l.ok()) {
    return ReplyLayoutError(c, l.error(), read ? "Failed to update last opened time" : "Failed to load layout");
  }
  global::ReplyOK(c, *l);
}

void ChartsApp::CreateLayout(web::Ctx& c) {
  NameBody body;
  std::string name;
  if (!ReadNamed(c, body, name)) return;
  InsertLast(c, Store(c), layouts_, Layout{.UserID = session::GetUserID(c), .Name = std::move(name)},
             "Failed to create layout");
}

void ChartsApp::SaveLayout(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  SaveBody body;
  if (!global::ReadJSON(c, body)) return;
  bool read = false;
  auto l = Layouts(Store(c), uid).Patch(body.ID, {"Grid", "Panels", "UpdatedAt"}, [&](Layout& l) {
    read = true;
    l.Grid = std::move(*body.Grid);
    l.Panels = std::move(*body.Panels);
    l.UpdatedAt = Now();
  });
  if (read) layouts_.Drop(uid);
  if (!l.ok()) return ReplyLayoutError(c, l.error(), read ? "Failed to save layout" : "Failed to load layout");
  global::ReplyOK(c, Saved{.UpdatedAt = l->UpdatedAt});
}

void ChartsApp::RenameLayout(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDNameBody body;
  std::string name;
  if (!ReadNamed(c, body, name)) return;
  bool read = false;
  auto l = Layouts(Store(c), uid).Patch(body.ID, {"Name", "UpdatedAt"}, [&](Layout& l) {
    read = true;
    l.Name = std::move(name);
    l.UpdatedAt = Now();
  });
  if (read) layouts_.Drop(uid);
  if (!l.ok()) return ReplyLayoutError(c, l.error(), read ? "Failed to rename layout" : "Failed to load layout");
  Notice(uid);
  global::ReplyOK(c, *l);
}

void ChartsApp::DuplicateLayout(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDNameBody body;
  std::string name;
  if (!ReadNamed(c, body, name)) return;
  db::DB h = Store(c);
  auto src = FindUserLayout(c, h, uid, body.ID);
  if (!src) return;
  InsertLast(c, h, layouts_, Layout{.UserID = uid, .Name = std::move(name), .Grid = src->Grid, .Panels = src->Panels},
             "Failed to duplicate layout");
}

void ChartsApp::DeleteLayout(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  std::string_view failure = "Failed to load layout";
  bool deleting = false;
  auto l = Layouts(Store(c), uid).Delete(body.ID, [&](const db::DB& tx, const Layout&) -> global::Error {
    failure = "Failed to count layouts";
    auto n = tx.Count<Layout>("user_id = ?", {uid});
    if (!n.ok()) return n.error();
    if (*n < 2) {
      const global::Error last = global::Error::New("The last layout can't be deleted.");
      return global::NewExtError(global::kCodeInvalidInput, last, last.Text());
    }
    failure = "Failed to delete layout";
    deleting = true;
    return {};
  });
  if (deleting) layouts_.Drop(uid);
  if (!l.ok()) return ReplyLayoutError(c, l.error(), failure);
  Notice(uid);
  global::ReplyOK(c);
}

}  // namespace charts
