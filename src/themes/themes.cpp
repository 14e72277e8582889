#include "themes/themes.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "plugin_common/utils/parsing.hpp"
#include "session/session.hpp"
#include "themes/internal/log.hpp"
#include "web/routes.hpp"

namespace themes {

namespace {

using plugin_common::utils::TrimSpace;

// Body of POST /themes/set.
struct SetRequest {
  std::string ThemeID;

  static void Describe(rec::Record<SetRequest>& r) {
    r.Name("themes.setThemeRequest");
    r.Field("ThemeID", &SetRequest::ThemeID).Json("themeId").Rules("required");
  }
};

// Body of POST /themes/custom/delete.
struct DeleteRequest {
  std::uint64_t ID = 0;

  static void Describe(rec::Record<DeleteRequest>& r) {
    r.Name("themes.deleteThemeRequest");
    r.Field("ID", &DeleteRequest::ID).Json("id").Rules("required");
  }
};

// The two line forms a variables text may hold besides blank and comment
// lines; RE2, so a hostile text costs time linear in its length.
struct Patterns {
  re2::RE2 declaration{R"(^\s*--[a-zA-Z][a-zA-Z0-9-]*\s*:.*;)", Quiet()};
  re2::RE2 block_line{R"(^\s*(:host\s*\{|\})\s*$)", Quiet()};

  static re2::RE2::Options Quiet() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
};

const Patterns& CompiledPatterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

bool IsCommentLine(std::string_view trimmed) {
  return trimmed.starts_with("/*") || trimmed.starts_with("*") || trimmed.starts_with("//");
}

// No row has a key beyond the signed 64-bit range: such an ID matches
// nothing (and no statement could carry it).
bool StorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

// Answers a service failure: refusals (1009) as they are, unlogged; database
// failures logged at error level.
void ReplyFailure(web::Ctx& c, const global::Error& err) {
  if (const global::ExtError* e = global::AsExtError(err); e != nullptr && e->Code == global::kCodeInvalidInput) {
    global::ReplyWith(*e, c);
    return;
  }
  global::ReplyError(c, Log(), err);
}

void ReplyList(web::Ctx& c, const db::DB& h, std::uint64_t user_id) {
  auto list = LoadThemeData(h, user_id);
  if (!list.ok()) {
    ReplyFailure(c, list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

void ReferenceRoute(web::Ctx& c) { c.Send(std::string(StylingReference()), "text/plain; charset=utf-8"); }

void ListRoute(web::Ctx& c) { ReplyList(c, db::MainDB().WithContext(c.Context()), session::GetUserID(c)); }

void SetRoute(web::Ctx& c) {
  SetRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (auto err = SetActiveTheme(session::GetUserID(c), body.ThemeID)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set theme", err);
    return;
  }
  global::ReplyOK(c);
}

void SaveRoute(web::Ctx& c) {
  Theme body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (auto err = SaveCustomTheme(h, user_id, body)) {
    ReplyFailure(c, err);
    return;
  }
  ReplyList(c, h, user_id);
}

void DeleteRoute(web::Ctx& c) {
  DeleteRequest body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t user_id = session::GetUserID(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (auto err = DeleteCustomTheme(h, user_id, body.ID)) {
    ReplyFailure(c, err);
    return;
  }
  ReplyList(c, h, user_id);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/themes/styling-reference", &ReferenceRoute},
    {"GET", "/themes", &ListRoute},
    {"POST", "/themes/set", &SetRoute},
    {"POST", "/themes/custom/save", &SaveRoute},
    {"POST", "/themes/custom/delete", &DeleteRoute},
};

}  // namespace

void Theme::Describe(rec::Record<Theme>& r) {
  r.Name("themes.Theme").Table("themes");
  r.Field("ID", &Theme::ID).Json("id").PrimaryKey();
  r.Field("UserID", &Theme::UserID).Json("userId").Index();
  r.Field("ThemeID", &Theme::ThemeID).Json("themeId").Index();
  r.Field("Name", &Theme::Name).Json("name").Rules("required");
  r.Field("Description", &Theme::Description).Json("description");
  r.Field("Author", &Theme::Author).Json("author");
  r.Field("Version", &Theme::Version).Json("version");
  r.Field("BuildIn", &Theme::BuildIn).Json("buildIn");
  r.Field("Variables", &Theme::Variables).Json("variables").Type("text");
}

std::vector<Theme> BuiltInThemes(const edition::Edition& ed) {
  std::vector<Theme> out;
  out.reserve(ed.Themes.size());
  for (const auto& t : ed.Themes) {
    out.push_back({.ThemeID = t.ThemeID,
                   .Name = t.Name,
                   .Description = t.Description,
                   .Author = t.Author,
                   .Version = t.Version,
                   .BuildIn = true});
  }
  return out;
}

const std::vector<Theme>& BuiltIns() {
  static const std::vector<Theme> kBuiltIns = BuiltInThemes(edition::Current());
  return kBuiltIns;
}

bool ValidateVariables(std::string_view variables) {
  if (TrimSpace(variables).empty()) return true;
  const Patterns& p = CompiledPatterns();
  std::size_t start = 0;
  while (start <= variables.size()) {
    const std::size_t end = std::min(variables.find('\n', start), variables.size());
    const std::string_view line = variables.substr(start, end - start);
    start = end + 1;
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || IsCommentLine(trimmed)) continue;
    const re2::StringPiece piece(line.data(), line.size());
    if (re2::RE2::PartialMatch(piece, p.block_line) || re2::RE2::PartialMatch(piece, p.declaration)) continue;
    return false;
  }
  return true;
}

global::Result<std::vector<Theme>> LoadThemeData(const db::DB& h, std::uint64_t user_id,
                                                 const std::vector<Theme>& builtins) {
  auto stored = h.Find<Theme>("user_id = ?", {user_id}, {.order = db::Quote("id")});
  if (!stored.ok()) {
    return global::NewExtError(global::kCodeInternal, global::Errorf("load themes: %w", stored.error()),
                               "Failed to load theme data")
        .ToError();
  }
  std::vector<Theme> out = builtins;
  out.reserve(out.size() + stored->size());
  for (auto& t : *stored) out.push_back(std::move(t));
  return out;
}

global::Error SaveCustomTheme(const db::DB& h, std::uint64_t user_id, Theme& theme) {
  theme.BuildIn = false;
  theme.UserID = user_id;
  if (!ValidateVariables(theme.Variables)) {
    return global::NewExtError(global::kCodeInvalidInput, global::Error::New("variables refused"),
                               kInvalidVariablesText);
  }
  const bool create = theme.ID == 0;
  // An ID beyond every key names no row of this user: nothing to write.
  if (!create && !StorableID(theme.ID)) return {};
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    // The check and the write form one step per user: two saves of one
    // theme ID at once must not both find it free.
    if (auto err = tx.LockInTransaction("themes", user_id)) return err;
    auto taken = tx.Count<Theme>("user_id = ? AND theme_id = ? AND id <> ?", {user_id, theme.ThemeID, theme.ID});
    if (!taken.ok()) return taken.error();
    if (*taken > 0) {
      return global::NewExtError(global::kCodeInvalidInput,
                                 global::Errorf("theme ID %q is taken", theme.ThemeID), kDuplicateThemeText);
    }
    if (create) {
      return tx.Insert(theme);
    }
    // The owner is part of the condition: another user's row never changes.
    auto changed = tx.Exec("UPDATE " + db::Quote("themes") + " SET " + db::Quote("theme_id") + " = ?, " +
                               db::Quote("name") + " = ?, " + db::Quote("description") + " = ?, " +
                               db::Quote("author") + " = ?, " + db::Quote("version") + " = ?, " +
                               db::Quote("build_in") + " = ?, " + db::Quote("variables") + " = ? WHERE " +
                               db::Quote("id") + " = ? AND " + db::Quote("user_id") + " = ?",
                           {theme.ThemeID, theme.Name, theme.Description, theme.Author, theme.Version, false,
                            theme.Variables, theme.ID, user_id});
    return changed.ok() ? global::Error{} : changed.error();
  });
  if (!err) return {};
  if (global::AsExtError(err) != nullptr) return err;
  if (!create) {
    return global::NewExtError(global::kCodeInternal, global::Errorf("update theme: %w", err),
                               "Failed to update theme");
  }
  theme.ID = 0;  // the insert did not stick
  return global::NewExtError(global::kCodeInternal, global::Errorf("create theme: %w", err), "Failed to create theme");
}

global::Error DeleteCustomTheme(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  if (!StorableID(id)) return {};
  auto n = h.DeleteWhere<Theme>("id = ? AND user_id = ? AND build_in = ?", {id, user_id, false});
  if (!n.ok()) {
    return global::NewExtError(global::kCodeInternal, global::Errorf("delete theme: %w", n.error()),
                               "Failed to delete theme");
  }
  return {};
}

global::Error SetActiveTheme(std::uint64_t user_id, std::string_view theme_id) {
  return conf::Instance(conf::kCoreAppID).Set(user_id, kActiveTheme, std::string(theme_id));
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  db::EnsureTable<Theme>();
  // Compiled now rather than by the first save.
  (void)CompiledPatterns();
  (void)BuiltIns();
  return web::Mount(api, kRoutes);
}

}  // namespace themes
