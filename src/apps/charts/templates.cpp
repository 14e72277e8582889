#include "apps/charts/templates.hpp"

#include <optional>
#include <vector>

#include "apps/charts/charts.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/package_log.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace charts {

void ChartTemplate::Describe(rec::Record<ChartTemplate>& r) {
  r.Name("charts.ChartTemplate").Table("charts_templates");
  r.Field("ID", &ChartTemplate::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChartTemplate::UserID).Json("userId").UniqueIndex("idx_charts_templates_user_name");
  r.Field("Name", &ChartTemplate::Name).Json("name").UniqueIndex("idx_charts_templates_user_name");
  r.Field("IsDefault", &ChartTemplate::IsDefault).Json("isDefault");
  r.Field("Config", &ChartTemplate::Config).Json("config").Type("text");
  r.Field("CreatedAt", &ChartTemplate::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChartTemplate::UpdatedAt).Json("updatedAt");
}

void ChartTemplateState::Describe(rec::Record<ChartTemplateState>& r) {
  r.Name("charts.ChartTemplateState").Table("charts_template_state");
  r.Field("UserID", &ChartTemplateState::UserID).Json("userId").PrimaryKey();
  r.Field("LastUsedTemplateID", &ChartTemplateState::LastUsedTemplateID).Json("lastUsedTemplateId");
  r.Field("UpdatedAt", &ChartTemplateState::UpdatedAt).Json("updatedAt");
}

namespace {

const logging::Logger& Log() { return logging::PackageLogger<"charts">(); }

struct Summary {
  std::uint64_t ID = 0;
  std::string Name;
  bool IsDefault = false;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<Summary>& r) {
    r.Name("charts.ChartTemplateSummary");
    r.Field("ID", &Summary::ID).Json("id");
    r.Field("Name", &Summary::Name).Json("name");
    r.Field("IsDefault", &Summary::IsDefault).Json("isDefault");
    r.Field("CreatedAt", &Summary::CreatedAt).Json("createdAt");
    r.Field("UpdatedAt", &Summary::UpdatedAt).Json("updatedAt");
  }
};

struct ListReply {
  std::vector<Summary> Templates;
  std::uint64_t LastUsedID = 0;
  static void Describe(rec::Record<ListReply>& r) {
    r.Name("charts.TemplateList");
    r.Field("Templates", &ListReply::Templates).Json("templates");
    r.Field("LastUsedID", &ListReply::LastUsedID).Json("lastUsedId");
  }
};

struct CreateBody {
  std::string Name;
  json::Raw Config;
  static void Describe(rec::Record<CreateBody>& r) {
    r.Name("charts.TemplateCreateBody");
    r.Field("Name", &CreateBody::Name).Json("name");
    r.Field("Config", &CreateBody::Config).Json("config");
  }
};

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("charts.TemplateIDBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

struct SaveBody {
  std::uint64_t ID = 0;
  json::Raw Config;
  static void Describe(rec::Record<SaveBody>& r) {
    r.Name("charts.TemplateSaveBody");
    r.Field("ID", &SaveBody::ID).Json("id").Rules("required");
    r.Field("Config", &SaveBody::Config).Json("config").Rules("required");
  }
};

struct RenameBody {
  std::uint64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<RenameBody>& r) {
    r.Name("charts.TemplateRenameBody");
    r.Field("ID", &RenameBody::ID).Json("id").Rules("required");
    r.Field("Name", &RenameBody::Name).Json("name");
  }
};

global::Time Now() { return global::Time::Now().UTC(); }
db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

// A refused input: answered with its sentence, not logged.
global::Error Refusal(std::string_view sentence) {
  return global::NewExtError(global::kCodeInvalidInput, global::Error::New(std::string(sentence)), sentence);
}

db::Owned<ChartTemplate> Templates(const db::DB& h, std::uint64_t uid) {
  return db::Owned<ChartTemplate>(h, uid, {.missing = "Template not found."});
}

// Answers a failed call on the user's templates: a refusal (1018, 1009) as
// it stands, unlogged; another answer made on the way as it stands, logged;
// anything else 1000 `failure`, the cause logged.
void ReplyTemplateError(web::Ctx& c, const global::Error& err, std::string_view failure) {
  const global::ExtError* e = global::AsExtError(err);
  if (e != nullptr && (e->Code == global::kCodeNotFound || e->Code == global::kCodeInvalidInput)) {
    global::ReplyWith(*e, c);
    return;
  }
  if (e != nullptr) {
    e->LogTo(Log());
    global::ReplyWith(*e, c);
    return;
  }
  global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
}

void Refuse(web::Ctx& c, std::string_view sentence) { ReplyTemplateError(c, Refusal(sentence), {}); }

global::Error CheckSize(const json::Raw& config) {
  if (config.text.size() <= kMaxTemplateConfig) return {};
  return Refusal("Template config must be at most 64 KiB.");
}

bool SizeOK(web::Ctx& c, const json::Raw& config) {
  auto err = CheckSize(config);
  if (err) ReplyTemplateError(c, err, {});
  return !err;
}

std::optional<ChartTemplate> FindUserTemplate(web::Ctx& c, const db::DB& h, std::uint64_t uid, std::uint64_t id) {
  auto row = Templates(h, uid).Load(id);
  if (row.ok()) return std::move(row).value();
  ReplyTemplateError(c, row.error(), "Failed to load template");
  return std::nullopt;
}

// Refuses a name another of the user's templates has (1009), or 1000 when
// that cannot be told.
global::Error CheckNameFree(const db::DB& h, std::uint64_t uid, const std::string& name, std::uint64_t except) {
  auto n = except == 0 ? h.Count<ChartTemplate>("user_id = ? AND name = ?", {uid, name})
                       : h.Count<ChartTemplate>("user_id = ? AND name = ? AND id <> ?", {uid, name, except});
  if (!n.ok()) return global::NewExtError(global::kCodeInternal, n.error(), "Failed to check template name");
  if (*n > 0) return Refusal("A template with this name already exists.");
  return {};
}

// True when the name is free; otherwise the request was answered.
bool NameFree(web::Ctx& c, const db::DB& h, std::uint64_t uid, const std::string& name, std::uint64_t except) {
  auto err = CheckNameFree(h, uid, name, except);
  if (err) ReplyTemplateError(c, err, {});
  return !err;
}

global::Error EnsureDefault(const db::DB& h, std::uint64_t uid) {
  auto n = h.Count<ChartTemplate>("user_id = ?", {uid});
  if (!n.ok()) return n.error();
  if (*n > 0) return {};
  const global::Time now = Now();
  ChartTemplate first{.UserID = uid, .Name = "My default", .IsDefault = true, .Config = {"{}"}, .CreatedAt = now,
                      .UpdatedAt = now};
  auto err = h.Insert(first);
  if (!err) return {};
  // A parallel first list may have made it.
  auto again = h.Count<ChartTemplate>("user_id = ?", {uid});
  if (again.ok() && *again > 0) return {};
  return err;
}

void ListTemplates(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = Store(c);
  if (auto err = EnsureDefault(h, uid)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create default template", err);
  }
  auto rows = h.Find<ChartTemplate>("user_id = ?", {uid}, {.order = "is_default DESC, name ASC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list templates", rows.error());
  ListReply out;
  for (const ChartTemplate& t : *rows) {
    out.Templates.push_back(
        {.ID = t.ID, .Name = t.Name, .IsDefault = t.IsDefault, .CreatedAt = t.CreatedAt, .UpdatedAt = t.UpdatedAt});
  }
  auto state = h.First<ChartTemplateState>("user_id = ?", {uid});
  if (state.ok()) {
    out.LastUsedID = state->LastUsedTemplateID;
  } else if (!state.error().Is(global::errs::kNotFound)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load template state", state.error());
  }
  global::ReplyOK(c, out);
}

void CreateTemplate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  CreateBody body;
  if (!global::ReadJSON(c, body)) return;
  auto name = CheckName(body.Name, kMaxTemplateName);
  if (!name.ok()) return Refuse(c, name.error().Text());
  if (!SizeOK(c, body.Config)) return;
  db::DB h = Store(c);
  auto n = h.Count<ChartTemplate>("user_id = ?", {uid});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to count templates", n.error());
  if (*n >= kMaxTemplates) return Refuse(c, "A maximum of 50 templates is allowed.");
  if (!NameFree(c, h, uid, *name, 0)) return;
  const global::Time now = Now();
  ChartTemplate t{.UserID = uid, .Name = *name, .Config = body.Config.text.empty() ? json::Raw{"{}"} : body.Config,
                  .CreatedAt = now, .UpdatedAt = now};
  if (auto err = h.Insert(t)) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create template", err);
  global::ReplyOK(c, t);
}

void GetTemplate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = FindUserTemplate(c, Store(c), uid, body.ID);
  if (t) global::ReplyOK(c, *t);
}

void SaveTemplate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  SaveBody body;
  if (!global::ReadJSON(c, body)) return;
  bool read = false;
  auto t = Templates(Store(c), uid).Patch(body.ID, {"Config", "UpdatedAt"}, [&](ChartTemplate& t) -> global::Error {
    read = true;
    if (auto err = CheckSize(body.Config)) return err;
    t.Config = std::move(body.Config);
    t.UpdatedAt = Now();
    return {};
  });
  if (!t.ok()) return ReplyTemplateError(c, t.error(), read ? "Failed to save template" : "Failed to load template");
  global::ReplyOK(c, *t);
}

void RenameTemplate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  RenameBody body;
  if (!global::ReadJSON(c, body)) return;
  auto name = CheckName(body.Name, kMaxTemplateName);
  if (!name.ok()) return Refuse(c, name.error().Text());
  db::DB h = Store(c);
  bool read = false;
  auto t = Templates(h, uid).Patch(body.ID, {"Name", "UpdatedAt"}, [&](ChartTemplate& t) -> global::Error {
    read = true;
    if (*name != t.Name) {
      if (auto err = CheckNameFree(h, uid, *name, t.ID)) return err;
    }
    t.Name = *name;
    t.UpdatedAt = Now();
    return {};
  });
  if (!t.ok()) return ReplyTemplateError(c, t.error(), read ? "Failed to rename template" : "Failed to load template");
  global::ReplyOK(c, *t);
}

void MarkTemplateDefault(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  auto t = FindUserTemplate(c, h, uid, body.ID);
  if (!t) return;
  const global::Time now = Now();
  if (auto n = h.Exec("UPDATE charts_templates SET is_default = ?, updated_at = ? WHERE user_id = ? AND is_default = ?",
                      {false, now, uid, true});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear default template", n.error());
  }
  if (auto n = h.Exec("UPDATE charts_templates SET is_default = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                      {true, now, t->ID, uid});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set default template", n.error());
  }
  global::ReplyOK(c);
}

void MarkTemplateUsed(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  auto t = FindUserTemplate(c, h, uid, body.ID);
  if (!t) return;
  const global::Time now = Now();
  auto n = h.Exec("UPDATE charts_template_state SET last_used_template_id = ?, updated_at = ? WHERE user_id = ?",
                  {t->ID, now, uid});
  global::Error err = n.ok() ? global::Error() : n.error();
  if (!err && *n == 0) {
    ChartTemplateState st{.UserID = uid, .LastUsedTemplateID = t->ID, .UpdatedAt = now};
    err = h.Insert(st);
  }
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to record last-used template", err);
  global::ReplyOK(c);
}

void DeleteTemplate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = Store(c);
  std::string_view failure = "Failed to load template";
  auto t = Templates(h, uid).Delete(body.ID, [&](const db::DB&, const ChartTemplate&) -> global::Error {
    failure = "Failed to delete template";
    return {};
  });
  if (!t.ok()) return ReplyTemplateError(c, t.error(), failure);
  if (auto n = h.Exec("UPDATE charts_template_state SET last_used_template_id = 0 WHERE user_id = ? AND "
                      "last_used_template_id = ?",
                      {uid, t->ID});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear last-used template", n.error());
  }
  global::ReplyOK(c);
}

}  // namespace

global::Error RegisterTemplateRoutes(web::RouteGroup& api) {
  db::DB main = db::MainDB();
  db::EnsureTable<ChartTemplate>(&main);
  db::EnsureTable<ChartTemplateState>(&main);
  // Room for the largest config as JSON text, and the rest of the body.
  constexpr web::RouteOptions kConfigBody{.max_body = kMaxTemplateConfig + 4096};
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/templates", &ListTemplates},
      {"POST", "/templates/create", &CreateTemplate, kConfigBody},
      {"POST", "/templates/get", &GetTemplate},
      {"POST", "/templates/save", &SaveTemplate, kConfigBody},
      {"POST", "/templates/rename", &RenameTemplate},
      {"POST", "/templates/default", &MarkTemplateDefault},
      {"POST", "/templates/used", &MarkTemplateUsed},
      {"POST", "/templates/delete", &DeleteTemplate},
  };
  web::RouteGroup group = api.Group("/charts");
  return web::Mount(group, kRoutes);
}

}  // namespace charts
