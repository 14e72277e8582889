#pragma once
// The form upload that stores the room's pictures; their size guard, limit
// and directories come from pictures.hpp.

#include <string>
#include <string_view>

#include "web/ctx.hpp"

namespace chat::profiles {

/// Stores the files of the request's multipart form in the app's data
/// directory `dir`, each under a new name when its sniffed type is one of
/// the core's "avatar.allowedFileTypes" (the client's name and type are not
/// used). Returns the name of the last one stored, or empty when it has
/// answered the request: 413 for a body over the limit, 400 for no file,
/// `dir_failure` (code 1025) when the directory cannot be made, the type
/// and read refusals otherwise.
std::string StoreFormPicture(web::Ctx& c, std::string_view dir, const char* dir_failure);

}  // namespace chat::profiles
