#pragma once
// The one form of a request path that routing, every middleware, static
// files and logs read.
//
//   NormalizePath("//api/./x/../user%2Dadmin/")  ->  "/api/user-admin/"
//   NormalizePath("/api%2Fuser")                  ->  error (encoded '/')
//
// Guards compare paths as text ("/api/user/admin" as a prefix), so the
// router must never match a path that the guards saw in another spelling.
// Normalising once, before anything reads the path, makes the two agree.

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace web {

/// Turns the path part of a request target (no query) into its one form:
/// percent-escapes decoded, repeated slashes collapsed, "." and ".."
/// segments resolved (".." never climbs above "/"), a trailing slash kept.
/// Refuses, with a short reason that never repeats the input: a path that
/// does not start with '/', a malformed escape, an encoded '/', and control
/// characters (NUL included), raw or encoded. Case is kept.
global::Result<std::string> NormalizePath(std::string_view raw);

}  // namespace web
