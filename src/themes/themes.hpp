#pragma once
// The themes a user can pick: the built-in themes that the edition names
// (their CSS ships with the web client) and the user's own custom themes,
// stored in the table `themes` as a block of CSS custom-property
// declarations that the client lays over the built-in dark baseline.
//
// Start-up calls `RegisterRoutes` on the signed-in /api group:
//
//   GET  /themes/styling-reference   the styling reference, text/plain
//   GET  /themes                     the user's theme list
//   POST /themes/set                 {"themeId"}: the user's active theme
//   POST /themes/custom/save         a theme record: insert (id 0) or update
//   POST /themes/custom/delete       {"id"}: delete one of the user's themes
//
// Saves and deletes answer with the whole list: the built-in themes in
// edition order, then the user's stored themes by ID.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "edition/edition.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "themes/keys.hpp"
#include "web/app.hpp"

namespace themes {

/// One theme: a row of `themes`, and the theme record of every reply. A
/// built-in theme has ID and UserID 0, BuildIn true and no variables.
struct Theme {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  /// Unique per user among custom themes.
  std::string ThemeID;
  std::string Name;
  std::string Description;
  std::string Author;
  std::string Version;
  bool BuildIn = false;
  /// The custom-property declarations of a custom theme.
  std::string Variables;

  static void Describe(rec::Record<Theme>& r);
};

/// The refusal of a save whose variables are not custom-property
/// declarations (code 1009).
inline constexpr std::string_view kInvalidVariablesText =
    "Variables must contain only CSS custom property declarations (--name: value;)";
/// The refusal of a save whose theme ID another theme of the user has
/// (code 1009).
inline constexpr std::string_view kDuplicateThemeText = "A theme with this name already exists for your account.";

/// One built-in theme per entry of the edition's theme list, in that order.
std::vector<Theme> BuiltInThemes(const edition::Edition& ed);

/// The built-in themes of this build's edition, made once on first use.
/// Thread-safe; the reference lives for the whole run.
const std::vector<Theme>& BuiltIns();

/// True for a text that is empty after trimming, or whose every line is
/// blank, a comment line (starting with "/*", "*" or "//" after trimming),
/// a ":host {" or "}" line, or starts like "--name:" and holds a ";" after
/// the colon. Thread-safe.
bool ValidateVariables(std::string_view variables);

/// The theme list of a user: `builtins`, then the user's stored themes by
/// ID. A read failure is an ExtError of code 1000 "Failed to load theme
/// data".
global::Result<std::vector<Theme>> LoadThemeData(const db::DB& h, std::uint64_t user_id,
                                                 const std::vector<Theme>& builtins = BuiltIns());

/// Stores `theme` as a custom theme of `user_id` (BuildIn forced false, the
/// owner forced to the user): ID 0 inserts a row and sets `theme.ID`; any
/// other ID replaces every field of the user's row with that ID and writes
/// nothing when the user has no such row. Refusals, ExtErrors of code 1009
/// that write nothing: variables that ValidateVariables refuses
/// (kInvalidVariablesText); another stored theme of the user with the same
/// theme ID (kDuplicateThemeText). A database failure is an ExtError of
/// code 1000 "Failed to create theme" or "Failed to update theme".
global::Error SaveCustomTheme(const db::DB& h, std::uint64_t user_id, Theme& theme);

/// Deletes the user's stored theme with that ID; an ID that matches nothing
/// deletes nothing and is no error. A database failure is an ExtError of
/// code 1000 "Failed to delete theme".
global::Error DeleteCustomTheme(const db::DB& h, std::uint64_t user_id, std::uint64_t id);

/// Stores `theme_id` as the user's active theme; whether such a theme
/// exists is not checked.
global::Error SetActiveTheme(std::uint64_t user_id, std::string_view theme_id);

/// The styling reference: Markdown that documents the web client's custom
/// properties. Lives for the whole run.
std::string_view StylingReference();

/// Creates or updates the table `themes` on the main database (a failure
/// ends the process) and mounts the five routes on `api`.
global::Error RegisterRoutes(web::RouteGroup& api);

}  // namespace themes
