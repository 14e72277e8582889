#pragma once
// The parts of an upload form that the session and the external media
// routes read the same way.

#include <string>

#include "db/db.hpp"
#include "web/ctx.hpp"

namespace chat {
class MediaStore;
}

namespace chat::media {

struct Env;

/// The name the blocked-extension test reads: the part's own, unless it is
/// empty or the browser's stand-in "blob"; then the form's "fileName".
std::string ExtensionTestName(const web::MultipartForm& form, const web::FormFile& file);

/// The one-shot upload's form and file part, once the server's media
/// directory exists and the file's name passes the server's blocked
/// extensions (`env`'s test). Null after a refusal, which is answered.
struct OneShotParts {
  const web::MultipartForm* form = nullptr;
  const web::FormFile* file = nullptr;
};
OneShotParts OneShotFilePart(web::Ctx& c, const db::DB& h, const MediaStore& media, const std::string& server,
                             const Env& env);

}  // namespace chat::media
